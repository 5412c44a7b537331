// A pass as it is played: packets checked and fed to the bar engine, audio appended to the open
// segment, segments closed before the classic WAV limit. Storing a finished pass is in
// PassTrackerStore.cpp.

#include "PassTracker.h"

#include "FileSync.h"
#include "SongFolders.h"

#include <cmath>
#include <span>
#include <stdexcept>

namespace tolv::studio
{

namespace fs = std::filesystem;
using velmoran::bridge::SharedCapturePacket;

namespace
{

constexpr auto kStreamEndTimeout = std::chrono::seconds (1);
constexpr double kLowestSampleRate = 1.0;
constexpr double kHighestSampleRate = 768000.0;
constexpr double kTempoTolerance = 1e-4;

bool isUsable (const TimingMetadata& timing)
{
    return std::isfinite (timing.bpm) && timing.bpm > 0.0 && timing.numerator >= 1 && timing.denominator >= 1;
}

bool timingDiffers (const TimingMetadata& stored, const TimingMetadata& seen)
{
    return ! isUsable (stored) || std::abs (seen.bpm - stored.bpm) >= kTempoTolerance
        || seen.numerator != stored.numerator || seen.denominator != stored.denominator;
}

bool isValidPacket (const SharedCapturePacket& packet)
{
    return packet.magic == velmoran::bridge::packetMagic
        && packet.formatVersion == velmoran::bridge::captureFormatVersion
        && packet.channelCount == velmoran::bridge::captureChannelCount
        && packet.frameCount <= velmoran::bridge::framesPerPacket;
}

AudioBlockObservation observationOf (const SharedCapturePacket& packet)
{
    const auto& transport = packet.transport;
    return { packet.sequence,      transport.timeInSamples, packet.frameCount,
             transport.ppqPosition, transport.lastBarStartPpq, transport.bpm,
             transport.sampleRate,  transport.numerator,       transport.denominator };
}

} // namespace

//==============================================================================
PassTracker::PassTracker (Song song, Services servicesToUse)
    : services (std::move (servicesToUse)), identity (std::move (song)), lastPacketTime (Clock::now())
{
    takeUpSongFolder (identity.directory);
    renderOutdatedMixes();
}

//==============================================================================
void PassTracker::consume (const SharedCapturePacket& packet, Clock::time_point arrival)
{
    lastPacketTime = arrival;

    if (suspended)
        return;

    if (! isValidPacket (packet))
    {
        reject();
        return;
    }

    const bool playing = (packet.transport.flags & velmoran::bridge::TransportFlags::Playing) != 0;

    if (playing && packet.frameCount > 0 && writer == nullptr)
        keepToSongFolder();

    recordTiming (packet.transport);

    const bool gap = sequenceKnown && packet.sequence != expectedSequence;
    expectedSequence = packet.sequence + 1;
    sequenceKnown = true;

    if (playing && packet.frameCount > 0)
        playBlock (packet);
    else if (gap)
        finish ("Packet gap at stop", CaptureEndReason::Discontinuity);
    else
        finish ("Playback stopped", CaptureEndReason::PlaybackStopped);
}

void PassTracker::endIfStreamEnded (Clock::time_point now)
{
    if (! suspended && writer != nullptr && now - lastPacketTime > kStreamEndTimeout)
        finish ("Playback stream ended", CaptureEndReason::StreamEnded);
}

void PassTracker::setSuspended (bool shouldSuspend, const std::string& reason)
{
    if (shouldSuspend == suspended)
        return;

    if (shouldSuspend)
    {
        finish (reason, CaptureEndReason::Cancelled);
        suspended = true;
        return;
    }

    engine.reset();
    sequenceKnown = false;
    suspended = false;
}

void PassTracker::finish (const std::string& text, CaptureEndReason reason)
{
    capturing = false;

    if (engine.hasOpenRun())
        finalizeCandidate (engine.finish (reason), text);
    else if (writer != nullptr)
        discardWriter();

    sequenceKnown = false;
}

void PassTracker::resetLatestEdits()
{
    finish ("Latest Edits reset", CaptureEndReason::Cancelled);
    reloadCurrentRevision();
    resetLatestEditsForManifest (*services.storage, identity.directory, manifestPath, services.openSegmentFiles());
    manifest = ManifestStore::load (manifestPath);
    engine.reset();
    sequenceKnown = false;
    emit (ActivityKind::MixUpdated, "Latest Edits reset", "Restored from Full Mix");
}

void PassTracker::relocate (const fs::path& newSongDirectory)
{
    manifestPath = newSongDirectory / manifestPath.filename();
    identity.directory = newSongDirectory;
}

void PassTracker::emit (ActivityKind kind, std::string title, std::string detail) const
{
    services.onActivity (kind, std::move (title), std::move (detail));
}

fs::path PassTracker::openSegmentFile() const
{
    return writer != nullptr ? writer->temporaryFile() : fs::path();
}

//==============================================================================
void PassTracker::playBlock (const SharedCapturePacket& packet)
{
    capturing = true;

    if (closeSegmentBeforeLimit (packet))
        finalizeCandidate (engine.finish (CaptureEndReason::StreamEnded), "Segment size limit reached");

    observe (observationOf (packet), packet, 0);

    if (writer != nullptr)
        continueInNewSegmentAtBarLine (packet);
}

/** Feeds one block (a packet, or the part of one from firstFrame on) to the engine and its
    audio to the pass it belongs to. */
void PassTracker::observe (const AudioBlockObservation& block, const SharedCapturePacket& packet, std::uint32_t firstFrame)
{
    ObservationResult result;
    try
    {
        result = engine.observe (block);
    }
    catch (const std::invalid_argument&)
    {
        // Refused while no run is open: nothing of a pass is lost.
        reject();
        return;
    }

    if (result.closedRun)
    {
        // A block the engine refuses ends the open run as a discontinuity and joins no run:
        // the complete bars before it are kept, its own audio belongs to no segment.
        if (! engine.hasOpenRun())
        {
            finalizeCandidate (*result.closedRun, "Invalid Bridge packet");
            reject();
            return;
        }

        const bool timingChanged = result.closedRun->reason == CaptureEndReason::TimingChanged;
        finalizeCandidate (*result.closedRun, timingChanged ? "Timing revision changed" : "Capture discontinuity");

        if (timingChanged)
            beginNewRevision();
    }

    if (writer == nullptr)
        beginPass (packet, block.timeInSamples);

    append (packet, firstFrame);
}

void PassTracker::beginPass (const SharedCapturePacket& packet, std::int64_t startSample)
{
    const double rate = packet.transport.sampleRate;
    if (! (rate >= kLowestSampleRate && rate <= kHighestSampleRate))
        throw std::runtime_error ("Bridge supplied an invalid sample rate");

    segment.id = randomId<16>();
    segment.relativePath = fs::path ("segments") / (idHex (segment.id) + ".wav");
    segment.startSample = startSample;
    segment.sampleRate = static_cast<std::uint32_t> (rate);
    writer = std::make_unique<FloatWaveWriter> (identity.directory / segment.relativePath, segment.sampleRate, std::uint16_t (2));
}

void PassTracker::append (const SharedCapturePacket& packet, std::uint32_t firstFrame)
{
    const auto channels = std::size_t (velmoran::bridge::captureChannelCount);
    writer->appendInterleaved (std::span<const float> (packet.samples.data() + firstFrame * channels,
                                                       (packet.frameCount - firstFrame) * channels));
}

/** A segment cannot outgrow a classic WAV file. When the packet would not fit, the open one
    is closed with the bars it holds; normally it never comes to this, since the segment is
    closed on the last bar line before the limit (continueInNewSegmentAtBarLine). */
bool PassTracker::closeSegmentBeforeLimit (const SharedCapturePacket& packet)
{
    if (writer == nullptr || ! engine.hasOpenRun())
        return false;

    const auto bytes = (writer->frameCount() + packet.frameCount) * FloatWaveWriter::bytesPerFrame;
    return bytes > services.segmentDataLimit;
}

/** Within the last eighth below the limit, the segment is closed on the first bar line that
    falls inside a packet or on its first frame: it keeps every complete bar so far, and the new
    segment starts on that bar line with the rest of the packet, so the bar that follows is
    complete in it. A line on a packet's last frame waits for the next packet, so the closed
    segment always holds the first frames of the new one as well: that overlap is how the mix
    renderer tells one recording going on from a new take, and joins the two without a blend. */
void PassTracker::continueInNewSegmentAtBarLine (const SharedCapturePacket& packet)
{
    const auto limit = services.segmentDataLimit;
    if (! engine.hasOpenRun() || writer->frameCount() * FloatWaveWriter::bytesPerFrame < limit - limit / 8)
        return;

    const auto start = packet.transport.timeInSamples;
    const auto end = start + static_cast<std::int64_t> (packet.frameCount);
    const auto bars = engine.completeBarsSoFar().eligibleSpans;
    if (bars.empty() || bars.back().end < start || bars.back().end >= end)
        return;

    const auto barLine = bars.back().end;
    finalizeCandidate (engine.finish (CaptureEndReason::StreamEnded), "Segment size limit reached");

    // The rest of the packet opens the next run on the bar line, as if the host had split it there.
    auto rest = observationOf (packet);
    const auto offset = static_cast<std::uint32_t> (barLine - start);
    const auto samplesPerQuarter = rest.sampleRate * 60.0 / rest.bpm;
    rest.timeInSamples = barLine;
    rest.frameCount -= offset;
    rest.ppqPosition += static_cast<double> (offset) / samplesPerQuarter;
    rest.lastBarStartPpq = rest.ppqPosition;
    observe (rest, packet, offset);
}

/** Ends the pass (keeping its complete bars) because of a packet that cannot be captured. */
void PassTracker::reject()
{
    finish ("Invalid Bridge packet", CaptureEndReason::Discontinuity);
    emit (ActivityKind::Problem, "Capture interrupted", "Invalid Bridge packet");
}

/** A pass begins only in a folder that is still the song's own, since the folder may have been
    renamed or removed (or another user's put in its place) while the plug-in stayed connected:
    otherwise the pass's first packets would find no folder to write into and be lost. */
void PassTracker::keepToSongFolder()
{
    if (isOwnSongFolder (identity.directory, identity.projectId))
    {
        if (fs::create_directory (identity.directory / "segments"))
            syncFolder (identity.directory);
        return;
    }

    if (! services.findSongFolder)
        return;

    fs::path found;
    try
    {
        found = services.findSongFolder();
    }
    catch (const std::exception& error)
    {
        // The system's reason alone: the user reads it, not the call that failed.
        const auto* fileError = dynamic_cast<const fs::filesystem_error*> (&error);
        throw std::runtime_error ("The folder of " + identity.label + " is gone and no new one can be made in the library ("
                                  + (fileError != nullptr ? fileError->code().message() : std::string (error.what())) + ")");
    }

    takeUpSongFolder (found);
}

/** Reads the song's ordinal, timing and current revision from its folder (starting an empty
    revision when it has none) and makes sure the folder has somewhere to put segments. */
void PassTracker::takeUpSongFolder (const fs::path& folder)
{
    identity.directory = folder;
    captureOrdinal = loadCaptureOrdinal (folder);
    storedTiming = loadTimingMetadata (folder);

    if (fs::create_directory (folder / "segments"))
        syncFolder (folder);

    reloadCurrentRevision();
}

void PassTracker::recordTiming (const velmoran::bridge::TransportFrame& transport)
{
    const TimingMetadata seen { transport.bpm, transport.numerator, transport.denominator };

    if (isUsable (seen) && timingDiffers (storedTiming, seen))
    {
        storedTiming = seen;
        saveTimingMetadata (identity.directory, seen);
    }
}

} // namespace tolv::studio
