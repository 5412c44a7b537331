/*
 * Builds the JSON description of one song that the sync client sends. It holds a song object with
 * identity, title, creation date and optional artwork, plus one version object for each version
 * kind whose file exists and gets a source key. Each version object is paired with its local file
 * so the file can be uploaded later. Stitch markers for non-master versions come from the newest
 * revision manifest and a mix plan, and give each slice its share of the output and its bar
 * number. The file also maps a failed sync to the status text shown to the user, and tells whether
 * the failure means the key was refused.
 */
#include "ZibSongDescription.h"

#include "ZibJsonWriter.h"

#include "CaptureStateFiles.h"
#include "ManifestStore.h"
#include "MixPlanner.h"
#include "SongAssets.h"
#include "TextFiles.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace fs = std::filesystem;

namespace tolv::sync
{
namespace
{

// A decimal limit of 1,000,000 bytes, not 1 MiB.
constexpr std::size_t maximumArtworkBytes = 1000000;

std::uint64_t fileSizeOrZero (const fs::path& file)
{
    std::error_code error;
    const auto size = fs::file_size (file, error);
    // A missing or unreadable file yields 0, which then appears as canonicalBytes.
    return error ? 0 : size;
}

juce::var markerArray (const std::vector<StitchMarker>& markers)
{
    juce::Array<juce::var> array;
    for (const auto& marker : markers)
    {
        auto object = juce::DynamicObject::Ptr (new juce::DynamicObject());
        object->setProperty ("proportion", marker.proportion);
        // Cast to int64 so the JSON writer emits an integer rather than a double.
        object->setProperty ("barNumber", static_cast<juce::int64> (marker.barNumber));
        array.add (juce::var (object.get()));
    }
    return array;
}

/** Adds the version object of one file and pairs it with its file; nothing when the file is
    missing or cannot be examined.
*/
void appendVersion (juce::Array<juce::var>& versions, std::vector<LocalVersion>& localVersions,
                    juce::AudioFormatManager& formats, const std::string& cloudId, const std::string& kind,
                    const fs::path& file, double tempo, const std::vector<StitchMarker>& markers)
{
    if (file.empty() || ! tolv::studio::isRegularFileQuietly (file))
        return;

    // An empty key means the version cannot be identified, so it is skipped and no pair is
    // recorded.
    auto key = sourceKey (cloudId, kind, file);
    if (key.empty())
        return;

    auto version = juce::DynamicObject::Ptr (new juce::DynamicObject());
    version->setProperty ("kind", juce::String (kind));
    version->setProperty ("sourceKey", juce::String (key));
    version->setProperty ("captureState", "COMPLETE");
    // The byte count is sent as a decimal string, not as a JSON number.
    version->setProperty ("canonicalBytes", juce::String (fileSizeOrZero (file)));

    // Duration and sample rate are added only when a reader opens the file and reports at least
    // one sample and a positive rate; otherwise both members are left out.
    if (const std::unique_ptr<juce::AudioFormatReader> reader { formats.createReaderFor (juce::File (file.string())) };
        reader != nullptr && reader->lengthInSamples >= 1 && reader->sampleRate > 0)
    {
        version->setProperty ("durationFrames", juce::String (reader->lengthInSamples));
        // Rounded to a whole rate; for example, 44100.4 becomes 44100.
        version->setProperty ("sampleRate", static_cast<int> (std::round (reader->sampleRate)));
    }

    if (tempo > 0)
        version->setProperty ("bpm", tempo);

    if (! markers.empty())
        version->setProperty ("stitchMarkers", markerArray (markers));

    versions.add (juce::var (version.get()));
    // localVersions gains its entry in step with versions, so both lists keep the same order.
    localVersions.push_back ({ std::move (key), file });
}

/** The artwork as a data URL, read whole and at most 1,000,000 bytes long; empty otherwise. */
std::string artworkDataUrl (const fs::path& file)
{
    if (file.empty() || ! tolv::studio::isRegularFileQuietly (file))
        return {};

    // Reading one byte beyond the limit tells a file that grew meanwhile from one that fits.
    std::ifstream in (file, std::ios::binary);
    // Worked example: a 1,000,000-byte file reads 1,000,000 bytes and is accepted, while a
    // 1,000,001-byte file fills the buffer and is refused.
    std::vector<char> bytes (maximumArtworkBytes + 1);
    in.read (bytes.data(), static_cast<std::streamsize> (bytes.size()));
    const auto count = static_cast<std::size_t> (in.gcount());
    // A short read that stops at end of file sets fail together with eof and is normal. Any other
    // failure discards the artwork.
    if (in.bad() || (in.fail() && ! in.eof()) || count > maximumArtworkBytes)
        return {};

    const auto extension = juce::String (file.extension().string()).toLowerCase();
    // Any extension other than png or webp is labelled as JPEG.
    const auto* mime = extension == ".png" ? "image/png" : extension == ".webp" ? "image/webp" : "image/jpeg";
    return "data:" + std::string (mime) + ";base64," + juce::Base64::toBase64 (bytes.data(), count).toStdString();
}

} // namespace

std::vector<StitchMarker> stitchMarkers (const tolv::studio::CaptureManifest& manifest,
                                         const tolv::studio::MixPlan& plan)
{
    // With no slices or no output length there is nothing to place, and the division below would
    // be by zero.
    if (plan.slices.empty() || plan.totalFrames == 0)
        return {};

    std::vector<std::int64_t> barLengths;
    // Only spans of kind 0 contribute lengths; each length is end minus start on the timeline.
    for (const auto& segment : manifest.segments)
        for (const auto& span : segment.spans)
            if (span.kind == 0)
                barLengths.push_back (span.timelineEnd - span.timelineStart);

    if (barLengths.empty())
        return {};

    std::sort (barLengths.begin(), barLengths.end());
    // For an even count this takes the upper middle value; for example, {4, 6, 8, 10} gives index
    // 2, which is 8.
    const auto median = static_cast<double> (barLengths[barLengths.size() / 2]);
    // A median under one frame would make the bar numbers meaningless, so no markers are produced.
    if (median < 1)
        return {};

    std::vector<StitchMarker> markers;
    for (const auto& slice : plan.slices)
        markers.push_back ({ std::min (1.0, static_cast<double> (slice.outputStartFrame) / static_cast<double> (plan.totalFrames)),
                             static_cast<std::int64_t> (std::floor (static_cast<double> (slice.timelineStart) / median)) + 1 });
    return markers;
}

std::vector<StitchMarker> stitchMarkers (const fs::path& songFolder, bool fullMix)
{
    // Any exception while loading or planning yields no markers, so the version is still described
    // without them.
    try
    {
        const auto manifestFile = tolv::studio::newestRevisionManifest (songFolder);
        if (! manifestFile)
            return {};

        const auto manifest = tolv::studio::ManifestStore::load (*manifestFile);
        return stitchMarkers (manifest, fullMix ? tolv::studio::MixPlanner::strongestSinglePassFullMix (manifest)
                                                : tolv::studio::MixPlanner::latestEdits (manifest));
    }
    catch (...)
    {
        return {};
    }
}

fs::path versionFile (const fs::path& songFolder, const std::string& kind)
{
    // Master has no fallback path; only the newest master file counts.
    if (kind == "master")
        return tolv::studio::newestMaster (songFolder);

    const bool fullMix = kind == "full-mix";
    auto chosen = fullMix ? tolv::studio::newestMix (songFolder) : tolv::studio::newestEdit (songFolder);
    // When no newest file is found, the fixed path for that kind is used instead; its existence is
    // checked by the callers.
    if (chosen.empty())
        chosen = fullMix ? tolv::studio::latestFullMixPath (songFolder) : tolv::studio::latestEditsPath (songFolder);
    return chosen;
}

bool songHasVersionFile (const fs::path& songFolder)
{
    // True as soon as any one kind resolves to a regular file.
    return std::any_of (std::begin (versionKinds), std::end (versionKinds), [&] (const char* kind) {
        const auto file = versionFile (songFolder, kind);
        return ! file.empty() && tolv::studio::isRegularFileQuietly (file);
    });
}

juce::String SongDescription::toJson() const
{
    return toJsonText (juce::var (description.get()), JsonLayout::oneLine);
}

void SongDescription::leaveOutArtwork()
{
    // song is the same object that description holds, so the removal also shows in toJson().
    song->removeProperty ("artworkUrl");
}

std::optional<SongDescription> describeSong (const fs::path& songFolder, const std::string& cloudId)
{
    const auto tempo = tolv::studio::loadTimingMetadata (songFolder).bpm;

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();

    SongDescription result;
    juce::Array<juce::var> versions;
    for (const auto* kind : versionKinds)
    {
        // Master versions never carry stitch markers; the other kinds choose the full-mix or the
        // latest-edits plan by kind.
        const auto markers = std::string (kind) == "master" ? std::vector<StitchMarker> {}
                                                            : stitchMarkers (songFolder, std::string (kind) == "full-mix");
        appendVersion (versions, result.localVersions, formats, cloudId, kind, versionFile (songFolder, kind), tempo, markers);
    }

    // A song with no usable version is not described at all.
    if (versions.isEmpty())
        return std::nullopt;

    result.title = songTitle (songFolder);
    result.song = new juce::DynamicObject();
    result.song->setProperty ("id", juce::String (cloudId));
    result.song->setProperty ("baseName", juce::String (result.title));
    result.song->setProperty ("title", juce::String (result.title));
    result.song->setProperty ("creationDate", juce::String (songCreationDate (songFolder)));

    if (const auto artwork = artworkDataUrl (tolv::studio::newestArtwork (songFolder)); ! artwork.empty())
    {
        result.song->setProperty ("artworkUrl", juce::String (artwork));
        // The hash covers the whole data URL text, including its MIME prefix.
        result.artworkHash = sha256 (artwork);
    }

    result.description = new juce::DynamicObject();
    // The description holds the same song object, not a copy.
    result.description->setProperty ("song", juce::var (result.song.get()));
    result.description->setProperty ("versions", versions);
    return result;
}

juce::String songSyncFailureStatus (const SongSyncFailure& failure)
{
    const auto code = failure.statusCode;
    // The order of checks decides the text. A refused key comes first, so a 401 during an upload
    // falls through to the later checks.
    if (songSyncRejectsKey (failure))
        return "Connection key rejected";
    // A 409 counts as an ownership clash only when the reply names that reason; other 409s fall
    // through.
    if (code == 409 && failure.responseText.contains ("song_owned_by_another_account"))
        return "Connected / library belongs to another ORBALIN account";
    if (code == 413)
        return "ORBALIN storage limit reached";
    if (code == 429)
        return "ORBALIN busy / will retry";
    // An upload failure is reported before the 5xx check, so a storage failure reads as an audio
    // upload problem.
    if (failure.uploadFailed)
        return "Audio upload failed / will retry";
    if (code >= 500)
        return "ORBALIN sync service error / will retry";
    // A non-empty completionText means the upload happened but its confirmation did not go
    // through.
    if (failure.completionText.isNotEmpty())
        return "Upload confirmation pending / will retry";
    // Any other non-zero status in a reply counts as a rejection; everything left over, including
    // no reply, counts as unavailable.
    if (failure.syncGotReply && code != 0)
        return "ORBALIN sync rejected / will retry";
    return "ORBALIN unavailable / will retry";
}

bool songSyncRejectsKey (const SongSyncFailure& failure) noexcept
{
    // A 401 counts as a refused key only when it did not come from the upload.
    return failure.statusCode == 401 && ! failure.uploadFailed;
}

} // namespace tolv::sync
