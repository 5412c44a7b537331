// The three takes of the selected song: which file each shows, the selection rules, reloading
// a take when its file changes, its bar markers, its waveform images and the transport's
// state as the window shows it.

#include "StudioComponent.h"

#include "SongAssets.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace fs = std::filesystem;

namespace
{

/** Whole seconds as minutes and two-digit seconds: 0:05, 12:03. */
juce::String formatTime (double seconds)
{
    // Negative and fractional seconds are floored to whole seconds no lower than 0, so 125.7
    // becomes 125 and is shown as "2:05", while -3 is shown as "0:00".
    const auto whole = static_cast<std::int64_t> (std::max (0.0, std::floor (seconds)));
    return juce::String (whole / 60) + ":" + juce::String (whole % 60).paddedLeft ('0', 2);
}

/** What tells a take's file changed. The size as well as the time: a file read while it was
    being copied in may be finished within the same tick of the file system's clock. */
struct FileStamp
{
    // Both members take part in the defaulted comparison, so a file counts as changed when either
    // its write time or its size differs.
    fs::file_time_type time;
    std::uintmax_t size = 0;

    bool operator== (const FileStamp&) const = default;
};

// Yields nothing for an empty path, for anything that is not a regular file, and whenever the time
// or size cannot be read. Errors land in the error code rather than throwing, so a file that
// vanishes mid-poll is simply treated as absent.
std::optional<FileStamp> fileStamp (const fs::path& file)
{
    std::error_code error;
    if (file.empty() || ! fs::is_regular_file (file, error))
        return std::nullopt;
    const auto time = fs::last_write_time (file, error);
    if (error)
        return std::nullopt;
    const auto size = fs::file_size (file, error);
    return error ? std::nullopt : std::optional<FileStamp> ({ time, size });
}

/** The waveform cache knows a file by its path and this stamp: the framework's own source
    hashes the time in whole milliseconds only. */
class StampedFileSource final : public juce::FileInputSource
{
public:
    // Passing false keeps the file time out of the base hash, so the stamp enters only through
    // stampHash, at the full resolution of the file system's clock and together with the size.
    StampedFileSource (const juce::File& audioFile, const FileStamp& stamp)
        : juce::FileInputSource (audioFile, false),
          stampHash (static_cast<juce::int64> (stamp.time.time_since_epoch().count()) * 31 + static_cast<juce::int64> (stamp.size))
    {
    }

    // XOR with the path-based hash gives a new cache key whenever the time or size changes, so a
    // re-rendered file at the same path never gets the old thumbnail back.
    juce::int64 hashCode() const override { return juce::FileInputSource::hashCode() ^ stampHash; }

private:
    juce::int64 stampHash;
};

// The opacity of the unplayed part of the waveform, which the full-colour image covers as playback
// advances.
constexpr float dimAlpha = 0.34f;
// The loudest bar is scaled to this fraction of the available height, and no bar exceeds it.
constexpr float loudestLevel = 0.88f;

// The thumbnail keeps levels in steps of 1/128 and widens a flat stretch by one step, so a
// silent file reports peaks of exactly one step: anything up to that is silence, drawn flat
// rather than scaled up to full height.
constexpr float silentPeak = 1.0f / 128.0f;

} // namespace

// The latest edit and any value outside the three cases fall through to the final return, so every
// input yields a colour.
juce::Colour StudioComponent::waveformColour (Take take)
{
    switch (take)
    {
        case Take::master:     return Palette::masterColour;
        case Take::fullMix:    return Palette::fullMixColour;
        case Take::latestEdit: break;
    }
    return Palette::latestEditColour;
}

juce::String StudioComponent::takeName (Take take)
{
    switch (take)
    {
        case Take::master:     return "Master";
        case Take::fullMix:    return "Latest Full Mix";
        case Take::latestEdit: break;
    }
    return "Latest Edit";
}

// Looks up by the take's index, so the order of versionKinds has to follow the order of Take.
juce::String StudioComponent::versionKind (Take take)
{
    return tolv::sync::versionKinds[index (take)];
}

// An empty path means no song is selected, and callers treat it as "no file".
fs::path StudioComponent::pathForTake (Take take) const
{
    if (selectedSong.empty())
        return {};
    return tolv::sync::versionFile (selectedSong, versionKind (take).toStdString());
}

// Builds one bit per take whose file is a regular file; a stat error counts as the file being
// absent.
void StudioComponent::refreshTakeChoices()
{
    std::int32_t mask = 0;
    for (auto take : allTakes)
    {
        const auto file = pathForTake (take);
        std::error_code error;
        if (! file.empty() && fs::is_regular_file (file, error))
            mask |= 1 << static_cast<int> (take);
    }
    availableTakes = mask;

    // The current choice stands as long as its file exists.
    if ((availableTakes & (1 << static_cast<int> (selectedTake))) != 0)
        return;

    // Otherwise the first take with a file is chosen in the order master, full mix, latest edit.
    // With no files at all the latest edit is chosen anyway.
    if ((availableTakes & 1) != 0)
        selectedTake = Take::master;
    else if ((availableTakes & 2) != 0)
        selectedTake = Take::fullMix;
    else
        selectedTake = Take::latestEdit;
}

bool StudioComponent::takeIsLoaded (Take take) const noexcept
{
    return deviceOpen && transportLoaded && playingTake == take;
}

bool StudioComponent::takeIsPlaying() const
{
    return takeIsLoaded (selectedTake) && transport.isPlaying();
}

void StudioComponent::refreshTakeMetadata (Take take, const fs::path& file)
{
    auto& takeState = takes[index (take)];
    // The thumbnail is created on first use and the window listens to it, which is how finished
    // waveform scans reach the window.
    if (takeState.thumbnail == nullptr)
    {
        takeState.thumbnail = std::make_unique<juce::AudioThumbnail> (1024, formatManager, thumbnailCache);
        takeState.thumbnail->addChangeListener (this);
    }

    // A take that plays keeps its file until it stops, even when a new render replaced it.
    const bool loaded = transportLoaded && playingTake == take;

    if (const auto stamp = fileStamp (file))
    {
        // An unchanged path and stamp means there is nothing to reload, and a loaded take is left
        // alone whatever its file did.
        if ((file == takeState.path && *stamp == FileStamp { takeState.modificationTime, takeState.fileSize }) || loaded)
            return;

        const juce::File audioFile (file.string());
        const std::unique_ptr<juce::AudioFormatReader> reader (formatManager.createReaderFor (audioFile));
        // A file no reader accepts leaves the previous state in place, so the next poll tries
        // again.
        if (reader == nullptr)
            return;

        takeState.path = file;
        takeState.modificationTime = stamp->time;
        takeState.fileSize = stamp->size;
        // For example, 441000 samples at 44100 Hz give 10 s; a zero rate gives a length of 0.
        takeState.lengthSeconds = reader->sampleRate > 0.0 ? static_cast<double> (reader->lengthInSamples) / reader->sampleRate : 0.0;
        // A shorter new render pulls the saved position back inside it.
        takeState.positionSeconds = std::clamp (takeState.positionSeconds, 0.0, takeState.lengthSeconds);
        // Invalidating the dim image and setting the dirty flag makes the next drawWaveform
        // rebuild both images.
        takeState.dimImage = {};
        takeState.imagesDirty = true;
        takeState.thumbnail->setSource (new StampedFileSource (audioFile, *stamp));
        refreshTakeStitches (take);
        return;
    }

    // Clearing again would tell the window that the waveform changed, 4 times a second.
    if (loaded || takeState.path.empty())
        return;

    // The file is gone, so the row is reset to empty; the early return above keeps this from
    // happening on every poll.
    takeState.path.clear();
    takeState.modificationTime = {};
    takeState.fileSize = 0;
    takeState.lengthSeconds = 0.0;
    takeState.positionSeconds = 0.0;
    takeState.stitches.clear();
    takeState.dimImage = {};
    takeState.imagesDirty = true;
    takeState.thumbnail->clear();
}

void StudioComponent::refreshTakeStitches (Take take)
{
    auto& stitches = takes[index (take)].stitches;
    stitches.clear();
    // The master take never shows markers, and without a song there is nothing to mark.
    if (take == Take::master || selectedSong.empty())
        return;

    // The sync service describes the mixes' markers with the same rule.
    stitches = tolv::sync::stitchMarkers (selectedSong, take == Take::fullMix);
}

// Both images are transparent and at least 1x1 so they stay valid. An early return leaves them
// blank, but still clears the dirty flag.
void StudioComponent::rebuildWaveformImage (Take take, juce::Rectangle<int> area)
{
    auto& takeState = takes[index (take)];
    const auto w = std::max (0, area.getWidth());
    const auto h = std::max (0, area.getHeight() - 8);
    takeState.dimImage = juce::Image (juce::Image::ARGB, std::max (w, 1), std::max (h, 1), true);
    takeState.fullImage = juce::Image (juce::Image::ARGB, std::max (w, 1), std::max (h, 1), true);
    takeState.imagesDirty = false;

    auto* thumbnail = takeState.thumbnail.get();
    if (w == 0 || h == 0 || thumbnail == nullptr || takeState.lengthSeconds <= 0.0 || thumbnail->getNumChannels() < 1)
        return;

    // One peak per pixel column over that column's slice of the take; for example 10 s over 500 px
    // gives 0.02 s per column. Only the first two channels are read.
    std::vector<float> peaks (static_cast<std::size_t> (w), 0.0f);
    const auto channels = std::min (thumbnail->getNumChannels(), 2);
    for (int i = 0; i < w; ++i)
    {
        const auto start = takeState.lengthSeconds * i / w;
        const auto end = takeState.lengthSeconds * (i + 1) / w;
        float peak = 0.0f;
        for (int channel = 0; channel < channels; ++channel)
        {
            float low = 0.0f, high = 0.0f;
            thumbnail->getApproximateMinMax (start, end, channel, low, high);
            peak = std::max ({ peak, std::abs (low), std::abs (high) });
        }
        peaks[static_cast<std::size_t> (i)] = std::min (peak, 1.0f);
    }

    // Normalises the loudest column to loudestLevel: a loudest peak of 0.44 gives a gain of 2. A
    // file at or below silentPeak keeps a gain of 1.
    const auto loudest = *std::max_element (peaks.begin(), peaks.end());
    const auto gain = loudest > silentPeak ? loudestLevel / loudest : 1.0f;
    const auto colour = waveformColour (take);
    juce::Graphics dim (takeState.dimImage);
    juce::Graphics full (takeState.fullImage);
    dim.setColour (colour.withAlpha (dimAlpha));
    full.setColour (colour);

    const auto half = static_cast<float> (h) / 2.0f;
    // Bars 2 px wide start every 4 px, and each takes the highest scaled peak of its four columns.
    for (int i = 0; i < w; i += 4)
    {
        float level = 0.0f;
        for (int k = i; k < std::min (i + 4, w); ++k)
            level = std::max (level, std::min (peaks[static_cast<std::size_t> (k)] * gain, loudestLevel));

        // With h = 60, half is 30, and a level of 0.88 gives 2 x 28 x 0.88 = 49.28 px, centred on
        // the midline. No bar is drawn shorter than 2 px.
        const auto barHeight = std::max (2.0f, 2.0f * (half - 2.0f) * level);
        const juce::Rectangle<float> bar (static_cast<float> (i), half - barHeight / 2.0f, 2.0f, barHeight);
        dim.fillRect (bar);
        full.fillRect (bar);
    }
}

void StudioComponent::drawWaveform (juce::Graphics& g, Take take, juce::Rectangle<int> area)
{
    auto& takeState = takes[index (take)];
    const auto x = area.getX();
    const auto y = area.getY();
    const auto w = std::max (0, area.getWidth());
    const auto h = std::max (0, area.getHeight() - 8);

    // Images are rebuilt when marked dirty, when missing, or when the area's size no longer
    // matches them.
    if (takeState.imagesDirty || ! takeState.dimImage.isValid() || takeState.dimImage.getWidth() != std::max (w, 1)
        || takeState.dimImage.getHeight() != std::max (h, 1))
        rebuildWaveformImage (take, area);

    if (takeState.dimImage.isValid())
    {
        // Images are drawn at the context's current opacity: whatever was drawn last must not dim them.
        g.setOpacity (1.0f);
        g.drawImageAt (takeState.dimImage, x, y + 4);

        const auto fraction = takeState.lengthSeconds > 0.0 ? std::clamp (takeState.positionSeconds / takeState.lengthSeconds, 0.0, 1.0) : 0.0;
        // The played width in pixels: 700 px at a quarter of the way through gives 175.
        const auto played = static_cast<int> (std::round (w * fraction));
        if (played >= 1 && takeState.fullImage.isValid())
        {
            // The saved state restores the clip after the block, so the markers drawn below are
            // not confined to the played part.
            juce::Graphics::ScopedSaveState saved (g);
            g.reduceClipRegion (x, y + 4, played, h);
            g.drawImageAt (takeState.fullImage, x, y + 4);
        }
    }

    const auto colour = waveformColour (take);
    const auto left = static_cast<float> (x);
    const auto right = static_cast<float> (x + w);
    for (const auto& stitch : takeState.stitches)
    {
        // Turns the marker's proportion of the take into an x position within the area.
        const auto m = static_cast<float> (stitch.proportion) * static_cast<float> (w) + left;
        g.setColour (colour.withAlpha (0.72f));
        for (auto d = y + 6; d < y + h + 3; d += 6)
            g.fillRect (m, static_cast<float> (d), 1.0f, 3.0f);

        // The 42 px label sits just right of the marker, unless it would pass the right edge. Then
        // it flips to the left: with left 40 and w 700, a marker at 720 gives 764, which is not
        // below 740, so the box goes at 677.
        const auto boxX = m + 44.0f < right ? m + 1.0f : m - 43.0f;
        const juce::Rectangle<float> box (boxX, static_cast<float> (y + 5), 42.0f, 13.0f);
        g.setColour (Palette::panel.withAlpha (0.92f));
        g.fillRect (box);
        g.setColour (colour);
        g.setFont (juce::Font (8.5f, juce::Font::bold));
        g.drawText ("BAR " + juce::String (stitch.barNumber), box.toNearestInt(), juce::Justification::centred, true);
    }
}

juce::String StudioComponent::takeTimeText (Take take) const
{
    const auto& takeState = takes[index (take)];
    return formatTime (takeState.positionSeconds) + " / " + formatTime (takeState.lengthSeconds);
}

void StudioComponent::selectTake (Take take)
{
    if (take == selectedTake)
        return;

    // Stopping first keeps the old take's position and releases the audio device before the
    // selection changes.
    stopPlayback (false, true);
    selectedTake = take;
    refresh();
}

// The playing take's position is saved before the transport stops, either reset to 0 or clamped
// into the take's length. The transport is detached before the device closes and before its reader
// source is destroyed, and both flags are cleared either way.
void StudioComponent::stopPlayback (bool resetPosition, bool refreshAfterwards)
{
    if (transportLoaded)
    {
        auto& playing = takes[index (playingTake)];
        playing.positionSeconds = resetPosition ? 0.0 : std::clamp (transport.getCurrentPosition(), 0.0, playing.lengthSeconds);
    }

    transport.stop();
    transport.setSource (nullptr);

    if (deviceOpen)
    {
        deviceManager.removeAudioCallback (&sourcePlayer);
        sourcePlayer.setSource (nullptr);
        deviceManager.closeAudioDevice();
    }

    readerSource.reset();
    transportLoaded = false;
    deviceOpen = false;

    if (refreshAfterwards)
        refresh();
}

void StudioComponent::trackPlaybackPosition()
{
    if (! (deviceOpen && transportLoaded))
        return;

    auto& playing = takes[index (playingTake)];
    playing.positionSeconds = std::clamp (transport.getCurrentPosition(), 0.0, playing.lengthSeconds);
    // dontSendNotification keeps the slider's listeners from being called for a move the transport
    // made itself.
    timelines[index (playingTake)].setValue (playing.lengthSeconds > 0.0 ? playing.positionSeconds / playing.lengthSeconds : 0.0,
                                             juce::dontSendNotification);
}

void StudioComponent::updatePlaybackVisual()
{
    if (! (deviceOpen && transportLoaded && transport.isPlaying()))
        return;

    trackPlaybackPosition();
    // This runs on every display frame while playing, so only the playing take's timeline is
    // repainted.
    repaint (timelines[index (playingTake)].getBounds());
}

void StudioComponent::setCursorShown (juce::Slider& timeline, bool shown)
{
    auto& timelineProperties = timeline.getProperties();
    // A missing property reads as false. The timeline is repainted only when the flag actually
    // changes.
    if (static_cast<bool> (timelineProperties.getWithDefault ("showPlaybackCursor", false)) == shown)
        return;

    timelineProperties.set ("showPlaybackCursor", shown);
    timeline.repaint();
}
