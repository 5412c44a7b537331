#include "PassTracker.h"

#include "MixRenderer.h"
#include "SongAssets.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <unistd.h>
#include <unordered_set>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

constexpr double kCrossfadeMs = 5.0;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturatingAdd (std::uint64_t a, std::uint64_t b) noexcept
{
    return b > kMaxU64 - a ? kMaxU64 : a + b;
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

void fsyncPath (const fs::path& path, int flags)
{
    const int descriptor = ::open (path.c_str(), flags | O_CLOEXEC);
    const bool synced = descriptor >= 0 && ::fsync (descriptor) == 0;
    const int savedErrno = errno;

    if (descriptor >= 0)
        ::close (descriptor);

    if (! synced)
        throw std::runtime_error ("fsync " + path.string() + ": " + std::strerror (savedErrno));
}

/** A committed segment must be on disk before a manifest names it, or a power loss could
    leave a manifest that names missing or torn audio. */
void syncCommittedFile (const fs::path& file)
{
    fsyncPath (file, O_RDONLY);
    fsyncPath (file.parent_path(), O_RDONLY | O_DIRECTORY);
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
    constexpr std::uint64_t headerBytes = 56;
    constexpr std::uint64_t bytesPerFrame = 8;
    constexpr std::uint64_t largestFrames = (std::uint64_t (1) << 61) - 8;
    return frames > largestFrames ? kMaxU64 : headerBytes + bytesPerFrame * frames;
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

//==============================================================================
PassTracker::PassTracker (velmoran::bridge::SharedCaptureReader reader, Services servicesToUse)
    : ring (std::move (reader)), services (std::move (servicesToUse)),
      lastPacketTime (std::chrono::steady_clock::now())
{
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

    storeCandidate (candidate);
}

void PassTracker::storeCandidate (const CaptureCandidate& candidate)
{
    // Other endpoints of the same song may have stored passes or started a revision since
    // this tracker last looked: always build on the song's newest revision and ordinal.
    reloadCurrentRevision();
    startNewRevisionOnRateChange();

    const auto segment = buildSegment (candidate);

    const auto oldFull = MixPlanner::strongestSinglePassFullMix (manifest);
    const auto oldEdits = MixPlanner::latestEdits (manifest);

    auto next = manifest;
    next.segments.push_back (segment);
    const auto newFull = MixPlanner::strongestSinglePassFullMix (next);
    const auto newEdits = MixPlanner::latestEdits (next);

    const bool fullChanged = planChanged (newFull, oldFull);
    const bool editsChanged = planChanged (newEdits, oldEdits);

    std::uint64_t required = 0;
    if (fullChanged)
        required = saturatingAdd (saturatingAdd (required, renderedMixBytes (newFull.totalFrames)),
                                  regularFileSizeOrZero (latestFullMixPath (songDirectory)));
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
    syncCommittedFile (songDirectory / segmentPath);

    if (fullChanged)
        archiveReplacedFullMix (oldFull);

    forgetRenderRules (songDirectory);
    manifest = std::move (next);
    saveCurrentRevision (manifestPath, manifest);

    captureOrdinal = segment.captureOrdinal;
    saveCaptureOrdinal (songDirectory, captureOrdinal);

    if (fullChanged)
    {
        renderMix (newFull, songDirectory, latestFullMixPath (songDirectory), sampleRate);
        emit (ActivityKind::MixUpdated, "Full Mix updated", label);
    }

    if (editsChanged)
    {
        renderMix (newEdits, songDirectory, latestEditsPath (songDirectory), sampleRate);
        emit (ActivityKind::MixUpdated, "Latest Edits updated", label);
    }

    manifest = manifestForPlans (manifest, newFull, &newEdits);
    saveCurrentRevision (manifestPath, manifest);

    markSongHasAudio (songDirectory);
    services.storage->pruneFullMixHistory (songDirectory);
    services.storage->cleanup (services.openSegmentFiles());
    markRenderRulesCurrent();

    const auto bars = std::count_if (candidate.eligibleSpans.begin(), candidate.eligibleSpans.end(),
                                     [] (const EligibleSpan& span) { return span.kind == 0; });
    emit (ActivityKind::Info, "Pass accepted", completeBarsText (static_cast<std::size_t> (bars)));
}

ImmutableSourceSegment PassTracker::buildSegment (const CaptureCandidate& candidate) const
{
    if (captureOrdinal == kMaxU64)
        throw std::overflow_error ("Capture ordinal limit reached");

    ImmutableSourceSegment segment;
    segment.segmentId = segmentId;
    segment.relativePath = segmentPath;
    segment.sampleRate = sampleRate;
    segment.channelCount = 2;
    segment.frameCount = writer->frameCount();
    segment.audioCrc32 = writer->audioCrc32();
    segment.captureOrdinal = captureOrdinal + 1;
    segment.fullMixEligible = candidate.fullMixEligible;
    segment.editsEligible = candidate.editsEligible;
    segment.reserved4End = candidate.reserved4End;

    for (const auto& span : candidate.eligibleSpans)
    {
        if (span.start < segmentStartSample)
            throw std::runtime_error ("Accepted timeline precedes its source segment");

        segment.spans.push_back ({ span.start, span.end,
                                   static_cast<std::uint64_t> (span.start - segmentStartSample), span.kind });
    }

    return segment;
}

/** A mix can only join segments of one sample rate, so a pass at another rate than the
    revision's segments opens a new revision, exactly as a rate change inside a pass does. */
void PassTracker::startNewRevisionOnRateChange()
{
    const bool otherRate = std::any_of (manifest.segments.begin(), manifest.segments.end(),
                                        [this] (const ImmutableSourceSegment& s) { return s.sampleRate != sampleRate; });
    if (otherRate)
        beginNewRevision (manifest.projectId);
}

/** The Full Mix about to be replaced is copied into the history first. The first Full Mix
    of a new revision replaces the previous revision's, so that one is archived under the
    plan of the newest earlier revision that has a Full Mix. */
void PassTracker::archiveReplacedFullMix (const MixPlan& oldFull) const
{
    if (! oldFull.slices.empty())
    {
        services.storage->archiveCurrentFullMix (songDirectory, manifestForPlans (manifest, oldFull, nullptr),
                                                 oldFull.captureOrdinal);
        return;
    }

    for (const auto& path : revisionManifestsNewestFirst (songDirectory))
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
            services.storage->archiveCurrentFullMix (songDirectory, manifestForPlans (previous, previousFull, nullptr),
                                                     previousFull.captureOrdinal);
            return;
        }
    }
}

void PassTracker::beginNewRevision (const std::array<std::uint8_t, 16>& projectId)
{
    manifest.segments.clear();
    manifest.projectId = projectId;
    manifest.revisionId = randomId<16>();
    manifestPath = revisionManifestPath (songDirectory, manifest.revisionId);
    saveCurrentRevision (manifestPath, manifest);
}

void PassTracker::reloadCurrentRevision()
{
    const auto& projectId = endpoint().projectId;
    const auto newest = newestRevisionManifest (songDirectory);

    if (! newest)
    {
        beginNewRevision (projectId);
        return;
    }

    auto loaded = ManifestStore::load (*newest);
    if (loaded.projectId != projectId)
        throw std::runtime_error ("Stored capture manifest belongs to another project");

    manifest = std::move (loaded);
    manifestPath = *newest;
    captureOrdinal = std::max (captureOrdinal, loadCaptureOrdinal (songDirectory));

    for (const auto& segment : manifest.segments)
        captureOrdinal = std::max (captureOrdinal, segment.captureOrdinal);
}

void PassTracker::relocate (const fs::path& newSongDirectory)
{
    manifestPath = newSongDirectory / manifestPath.filename();
    songDirectory = newSongDirectory;
}

bool PassTracker::renderRulesAreCurrent() const
{
    return tolv::studio::renderRulesAreCurrent (songDirectory);
}

void PassTracker::markRenderRulesCurrent() const
{
    if (! renderRulesAreCurrent())
        tolv::studio::markRenderRulesCurrent (songDirectory);
}

void PassTracker::emit (ActivityKind kind, std::string title, std::string detail) const
{
    services.onActivity (kind, std::move (title), std::move (detail));
}

fs::path PassTracker::openSegmentFile() const
{
    return writer != nullptr ? writer->temporaryFile() : fs::path();
}

void PassTracker::discardWriter()
{
    writer->abort();
    writer.reset();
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
    tolv::studio::markRenderRulesCurrent (songDirectory);
}

} // namespace tolv::studio
