#include "PassTracker.h"

#include "FileSync.h"
#include "MixRenderer.h"
#include "SongAssets.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <stdexcept>
#include <unordered_set>

namespace tolv::studio
{

namespace fs = std::filesystem;
using velmoran::bridge::SharedCapturePacket;

namespace
{

constexpr double kCrossfadeMs = 5.0;
constexpr auto kStreamEndTimeout = std::chrono::seconds (1);
constexpr double kLowestSampleRate = 1.0;
constexpr double kHighestSampleRate = 768000.0;
constexpr double kTempoTolerance = 1e-4;
constexpr std::uint64_t kBytesPerFrame = 2 * sizeof (float);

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

bool plansDiffer (const MixPlan& newer, const MixPlan& older)
{
    return newer.slices != older.slices || newer.totalFrames != older.totalFrames
        || newer.captureOrdinal != older.captureOrdinal;
}

/** A new plan without slices never counts as a change: there is nothing to render. */
bool planChanged (const MixPlan& newer, const MixPlan& older)
{
    return ! newer.slices.empty() && plansDiffer (newer, older);
}

std::uint64_t regularFileSizeOrZero (const fs::path& path) noexcept
{
    std::error_code error;
    if (! fs::is_regular_file (path, error))
        return 0;

    const auto size = fs::file_size (path, error);
    return error ? 0 : size;
}

void renderMix (const MixPlan& plan, const fs::path& songDirectory, const fs::path& output, std::uint32_t rate)
{
    MixRenderer::render (plan, songDirectory, output, rate, kCrossfadeMs);
}

/** Saves the song's current revision, which must stay its newest revision manifest. */
void saveCurrentRevision (const fs::path& manifestPath, const CaptureManifest& manifest)
{
    ManifestStore::saveAtomically (manifestPath, manifest);
    makeNewestRevision (manifestPath);
}

std::string completeBarsText (std::size_t count)
{
    return std::to_string (count) + (count == 1 ? " complete bar" : " complete bars");
}

} // namespace

std::uint64_t renderedMixBytes (std::uint64_t frames) noexcept
{
    constexpr std::uint64_t largestFrames = (~std::uint64_t (0) - FloatWaveWriter::headerBytes) / kBytesPerFrame;
    return frames > largestFrames ? ~std::uint64_t (0) : FloatWaveWriter::headerBytes + kBytesPerFrame * frames;
}

CaptureManifest manifestForPlans (const CaptureManifest& manifest, const MixPlan& fullMix, const MixPlan* edits)
{
    std::unordered_set<std::string> used;
    const auto collect = [&used] (const MixPlan& plan)
    {
        for (const auto& slice : plan.slices)
            used.insert (idHex (slice.segmentId));
    };

    collect (fullMix);
    if (edits != nullptr)
        collect (*edits);

    auto reduced = manifest;
    std::erase_if (reduced.segments, [&used] (const ImmutableSourceSegment& segment)
                   { return ! used.contains (idHex (segment.segmentId)); });
    return reduced;
}

ImmutableSourceSegment recordOfPass (const CaptureCandidate& candidate, const SegmentFile& file, std::uint64_t frameCount,
                                     std::uint32_t audioCrc32, std::uint64_t highestOrdinal)
{
    if (highestOrdinal == std::numeric_limits<std::uint64_t>::max())
        throw std::overflow_error ("Capture ordinal limit reached");

    ImmutableSourceSegment record;
    record.segmentId = file.id;
    record.relativePath = file.relativePath;
    record.sampleRate = file.sampleRate;
    record.channelCount = 2;
    record.frameCount = frameCount;
    record.audioCrc32 = audioCrc32;
    record.captureOrdinal = highestOrdinal + 1;
    record.fullMixEligible = candidate.fullMixEligible;
    record.editsEligible = candidate.editsEligible;
    record.reserved4End = candidate.reserved4End;

    for (const auto& span : candidate.eligibleSpans)
    {
        if (span.start < file.startSample)
            throw std::runtime_error ("Accepted timeline precedes its source segment");

        record.spans.push_back ({ span.start, span.end, static_cast<std::uint64_t> (span.start - file.startSample), span.kind });
    }

    return record;
}

//==============================================================================
PassTracker::PassTracker (Song song, Services servicesToUse)
    : services (std::move (servicesToUse)), identity (std::move (song)), lastPacketTime (Clock::now())
{
    captureOrdinal = loadCaptureOrdinal (identity.directory);
    storedTiming = loadTimingMetadata (identity.directory);

    if (fs::create_directories (identity.directory / "segments"))
        syncFolder (identity.directory);

    reloadCurrentRevision();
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

    recordTiming (packet.transport);

    const bool gap = sequenceKnown && packet.sequence != expectedSequence;
    expectedSequence = packet.sequence + 1;
    sequenceKnown = true;

    const bool playing = (packet.transport.flags & velmoran::bridge::TransportFlags::Playing) != 0;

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

void PassTracker::setSuspended (bool shouldSuspend)
{
    if (shouldSuspend == suspended)
        return;

    if (shouldSuspend)
    {
        finish ("Capture paused", CaptureEndReason::Cancelled);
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

    const auto bytes = (writer->frameCount() + packet.frameCount) * kBytesPerFrame;
    return bytes > services.segmentDataLimit;
}

/** Within the last eighth below the limit, the segment is closed on the first bar line that
    a packet crosses: it keeps every complete bar so far, and the new segment starts on that
    bar line with the rest of the packet, so the bar that follows is complete in it. */
void PassTracker::continueInNewSegmentAtBarLine (const SharedCapturePacket& packet)
{
    const auto limit = services.segmentDataLimit;
    if (! engine.hasOpenRun() || writer->frameCount() * kBytesPerFrame < limit - limit / 8)
        return;

    const auto start = packet.transport.timeInSamples;
    const auto end = start + static_cast<std::int64_t> (packet.frameCount);
    const auto bars = engine.completeBarsSoFar().eligibleSpans;
    if (bars.empty() || bars.back().end <= start || bars.back().end > end)
        return;

    const auto barLine = bars.back().end;
    finalizeCandidate (engine.finish (CaptureEndReason::StreamEnded), "Segment size limit reached");

    if (barLine == end)
        return;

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

void PassTracker::recordTiming (const velmoran::bridge::TransportFrame& transport)
{
    const TimingMetadata seen { transport.bpm, transport.numerator, transport.denominator };

    if (isUsable (seen) && timingDiffers (storedTiming, seen))
    {
        storedTiming = seen;
        saveTimingMetadata (identity.directory, seen);
    }
}

//==============================================================================
void PassTracker::finalizeCandidate (const CaptureCandidate& candidate, const std::string& text)
{
    if (writer == nullptr)
        return;

    if (candidate.eligibleSpans.empty())
    {
        discardWriter();
        emit (ActivityKind::Discarded, "Pass discarded", "No complete bar \xC2\xB7 " + text);
        return;
    }

    store (candidate);
}

void PassTracker::store (const CaptureCandidate& candidate)
{
    // Other endpoints of the same song may have stored passes or started a revision since
    // this tracker last looked: always build on the song's newest revision and ordinal.
    reloadCurrentRevision();
    startNewRevisionOnRateChange();

    const auto record = recordOfPass (candidate, segment, writer->frameCount(), writer->audioCrc32(), captureOrdinal);
    const auto& song = identity.directory;

    const auto oldFull = MixPlanner::strongestSinglePassFullMix (manifest);
    const auto oldEdits = MixPlanner::latestEdits (manifest);

    // The marker vouches that the mixes on disk are the renders of these plans: then a mix is
    // rendered again only where the pass changes it.
    const bool mixesFollowPlans = renderRulesAreCurrent (song);

    auto next = manifest;
    next.segments.push_back (record);
    const auto newFull = MixPlanner::strongestSinglePassFullMix (next);
    const auto newEdits = MixPlanner::latestEdits (next);

    const bool fullChanged = planChanged (newFull, oldFull);
    const bool editsChanged = planChanged (newEdits, oldEdits);

    std::uint64_t required = 0;
    if (fullChanged)
        required = saturatingAdd (renderedMixBytes (newFull.totalFrames), regularFileSizeOrZero (latestFullMixPath (song)));
    if (editsChanged)
        required = saturatingAdd (required, renderedMixBytes (newEdits.totalFrames));

    if (! services.storage->ensureCapacity (required, services.openSegmentFiles(), nullptr))
    {
        discardWriter();
        auto reason = services.storage->inspect().pauseReason (required);
        services.onStorageFull (required, reason);
        emit (ActivityKind::Problem, "Storage full", std::move (reason));
        return;
    }

    writer->commit();
    writer.reset();
    reached (CommitPoint::SegmentCommitted);

    if (fullChanged)
    {
        archiveReplacedFullMix (oldFull);
        reached (CommitPoint::FullMixArchived);
    }

    forgetRenderRules (song);
    reached (CommitPoint::RenderRulesDropped);

    manifest = std::move (next);
    saveCurrentRevision (manifestPath, manifest);
    reached (CommitPoint::SegmentRecorded);

    captureOrdinal = record.captureOrdinal;
    saveCaptureOrdinal (song, captureOrdinal);
    reached (CommitPoint::OrdinalSaved);

    if (fullChanged)
    {
        renderChanges (mixesFollowPlans ? oldFull : MixPlan(), newFull, latestFullMixPath (song), segment.sampleRate);
        reached (CommitPoint::FullMixRendered);
        emit (ActivityKind::MixUpdated, "Full Mix updated", identity.label);
    }

    if (editsChanged)
    {
        renderChanges (mixesFollowPlans ? oldEdits : MixPlan(), newEdits, latestEditsPath (song), segment.sampleRate);
        reached (CommitPoint::EditsRendered);
        emit (ActivityKind::MixUpdated, "Latest Edits updated", identity.label);
    }

    manifest = manifestForPlans (manifest, newFull, &newEdits);
    saveCurrentRevision (manifestPath, manifest);
    reached (CommitPoint::RevisionPruned);

    markSongHasAudio (song);
    reached (CommitPoint::AudioMarked);

    // Only this song changed; a library over its limits is cleaned by the periodic check.
    services.storage->cleanupSong (song, services.openSegmentFiles());
    reached (CommitPoint::StorageCleaned);

    if (! renderRulesAreCurrent (song))
        markRenderRulesCurrent (song);
    reached (CommitPoint::RenderRulesMarked);

    const auto bars = std::count_if (candidate.eligibleSpans.begin(), candidate.eligibleSpans.end(),
                                     [] (const EligibleSpan& span) { return span.kind == 0; });
    emit (ActivityKind::Info, "Pass accepted", completeBarsText (static_cast<std::size_t> (bars)));
}

/** The mix file that the render replaces stays open until the worker's releaser closes it, so
    the new mix is in place without waiting for the old one's space to be given back. */
void PassTracker::renderChanges (const MixPlan& previous, const MixPlan& plan, const fs::path& output, std::uint32_t rate) const
{
    FileDescriptor replaced;
    MixRenderer::rerender (previous, plan, identity.directory, output, rate, kCrossfadeMs, &replaced);

    if (services.releaseReplacedFile)
        services.releaseReplacedFile (std::move (replaced));
}

void PassTracker::reached (CommitPoint point) const
{
    if (services.afterCommitPoint)
        services.afterCommitPoint (point);
}

void PassTracker::discardWriter()
{
    writer->abort();
    writer.reset();
}

//==============================================================================
void PassTracker::beginNewRevision()
{
    manifest.segments.clear();
    manifest.projectId = identity.projectId;
    manifest.revisionId = randomId<16>();
    manifestPath = revisionManifestPath (identity.directory, manifest.revisionId);
    saveCurrentRevision (manifestPath, manifest);
}

void PassTracker::reloadCurrentRevision()
{
    const auto newest = newestRevisionManifest (identity.directory);

    if (! newest)
    {
        beginNewRevision();
        return;
    }

    auto loaded = ManifestStore::load (*newest);
    if (loaded.projectId != identity.projectId)
        throw std::runtime_error ("Stored capture manifest belongs to another project");

    manifest = std::move (loaded);
    manifestPath = *newest;
    captureOrdinal = std::max (captureOrdinal, loadCaptureOrdinal (identity.directory));

    for (const auto& stored : manifest.segments)
        captureOrdinal = std::max (captureOrdinal, stored.captureOrdinal);
}

/** A mix can only join segments of one sample rate, so a pass at another rate than the
    revision's segments opens a new revision, exactly as a rate change inside a pass does. */
void PassTracker::startNewRevisionOnRateChange()
{
    const bool otherRate = std::any_of (manifest.segments.begin(), manifest.segments.end(),
                                        [this] (const ImmutableSourceSegment& s) { return s.sampleRate != segment.sampleRate; });
    if (otherRate)
        beginNewRevision();
}

/** The Full Mix about to be replaced is copied into the history first. The first Full Mix
    of a new revision replaces the previous revision's, so that one is archived under the
    plan of the newest earlier revision that has a Full Mix. */
void PassTracker::archiveReplacedFullMix (const MixPlan& oldFull) const
{
    const auto& song = identity.directory;

    if (! oldFull.slices.empty())
    {
        services.storage->archiveCurrentFullMix (song, manifestForPlans (manifest, oldFull, nullptr), oldFull.captureOrdinal);
        return;
    }

    for (const auto& path : revisionManifestsNewestFirst (song))
    {
        if (path == manifestPath)
            continue;

        CaptureManifest previous;
        try
        {
            previous = ManifestStore::load (path);
        }
        catch (const std::exception&)
        {
            continue;
        }

        const auto previousFull = MixPlanner::strongestSinglePassFullMix (previous);
        if (! previousFull.slices.empty())
        {
            services.storage->archiveCurrentFullMix (song, manifestForPlans (previous, previousFull, nullptr),
                                                     previousFull.captureOrdinal);
            return;
        }
    }
}

/** Mixes made by older render rules, or left behind by a pass whose storing stopped half-way,
    are rendered again from the manifest. */
void PassTracker::renderOutdatedMixes()
{
    const auto& song = identity.directory;
    if (renderRulesAreCurrent (song) || manifest.segments.empty())
        return;

    const auto full = MixPlanner::strongestSinglePassFullMix (manifest);
    const auto edits = MixPlanner::latestEdits (manifest);
    if (full.slices.empty() || edits.slices.empty())
        return;

    const auto rate = full.slices.front().sampleRate;
    renderMix (full, song, latestFullMixPath (song), rate);
    renderMix (edits, song, latestEditsPath (song), rate);
    markRenderRulesCurrent (song);
    emit (ActivityKind::MixUpdated, "Mixes rebuilt", "Updated capture rules");
}

//==============================================================================
void resetLatestEditsForManifest (const StorageSafety& storage,
                                  const fs::path& songDirectory,
                                  const fs::path& manifestPath,
                                  const std::vector<fs::path>& protectedFiles)
{
    auto manifest = ManifestStore::load (manifestPath);
    const auto full = MixPlanner::strongestSinglePassFullMix (manifest);

    if (full.slices.empty())
        throw std::runtime_error ("No protected Full Mix is available to restore");

    const auto required = renderedMixBytes (full.totalFrames);
    if (! storage.ensureCapacity (required, protectedFiles, nullptr))
        throw std::runtime_error (storage.inspect().pauseReason (required));

    forgetRenderRules (songDirectory);
    manifest = manifestForPlans (manifest, full, nullptr);
    saveCurrentRevision (manifestPath, manifest);

    renderMix (full, songDirectory, latestEditsPath (songDirectory), full.slices.front().sampleRate);
    storage.cleanup (protectedFiles);
    markRenderRulesCurrent (songDirectory);
}

} // namespace tolv::studio
