#pragma once

// How one song folder is described to the cloud service: its identity, title, creation date and
// artwork, and its three versions (master, full mix, latest edits) with size, length, tempo and
// the stitch markers of the mixes. Also the status texts of a song sync that failed.

#include "ZibSyncStateFiles.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolv::studio
{
struct CaptureManifest;
struct MixPlan;
}

namespace tolv::sync
{

/** Where a mix's slice begins: as a fraction of the rendered mix and as the song's bar number. */
struct StitchMarker
{
    double proportion = 0.0;
    std::int64_t barNumber = 0;

    bool operator== (const StitchMarker&) const = default;
};

/** The stitch-marker rule: one marker per slice of the plan, the bar length being the median of
    all complete bars of the manifest. Empty without slices, frames or bars of at least one sample.
*/
std::vector<StitchMarker> stitchMarkers (const tolv::studio::CaptureManifest& manifest,
                                         const tolv::studio::MixPlan& plan);

/** The markers of the song's Latest Full Mix (fullMix) or Latest Edits, from its newest revision
    manifest; the main window draws its bar markers from the same function. Empty when anything on
    the way cannot be read. Never throws.
*/
std::vector<StitchMarker> stitchMarkers (const std::filesystem::path& songFolder, bool fullMix);

/** The version kinds, in the order they are described. */
inline constexpr const char* versionKinds[] { "master", "full-mix", "latest-edits" };

/** The file of one version kind: the chosen file of its asset folder, or the rendered mix. */
std::filesystem::path versionFile (const std::filesystem::path& songFolder, const std::string& kind);

/** Whether any version kind names a regular file. */
bool songHasVersionFile (const std::filesystem::path& songFolder);

/** The description of one song: {"song": {...}, "versions": [...]}. */
struct SongDescription
{
    juce::DynamicObject::Ptr song;
    juce::DynamicObject::Ptr description;
    std::vector<LocalVersion> localVersions;
    std::string title;
    std::string artworkHash; // sha256 of the artwork data URL; empty without artwork

    /** The description as one line of JSON. */
    juce::String toJson() const;

    /** Drops the artwork from the song object: the service already has it. */
    void leaveOutArtwork();
};

/** Describes the song under its cloud id; nothing when it has no version file. */
std::optional<SongDescription> describeSong (const std::filesystem::path& songFolder, const std::string& cloudId);

/** What went wrong in a song sync, for its status text. */
struct SongSyncFailure
{
    int statusCode = 0;           // the sync's, else the failed upload's or completion's
    bool syncGotReply = false;    // the sync request reached the service
    bool uploadFailed = false;
    juce::String responseText;    // the sync's reply, or the failed completion's when it had one
    juce::String completionText;  // the reply of the last completion sent
};

/** The status text of a failed song sync. */
juce::String songSyncFailureStatus (const SongSyncFailure& failure);

/** Only the service's own 401 rejects the key; the storage address of an upload carries none. */
bool songSyncRejectsKey (const SongSyncFailure& failure) noexcept;

} // namespace tolv::sync
