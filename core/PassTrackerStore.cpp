// Storing a pass: its segment committed and recorded, the mixes rendered, and the revisions of a
// song's manifests, in the order of the commit points that keep a library whole at every step.

#include "PassTracker.h"

#include "MixRenderer.h"
#include "SegmentCheck.h"
#include "SongAssets.h"
#include "TextFiles.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <unordered_set>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

constexpr double kCrossfadeMs = 5.0;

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

/** The bytes a new render of Latest Edits takes, and as many again for the copy that becomes
    its spare when it has none yet. */
std::uint64_t mixAndSpareBytes (const fs::path& mixFile, const MixPlan& plan)
{
    const auto bytes = renderedMixBytes (plan.totalFrames);
    return isRegularFileQuietly (spareMixPath (mixFile)) ? bytes : saturatingAdd (bytes, bytes);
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

/** Why a mix of the song stays as it was, naming the file at fault: a segment the plan plays,
    or else the mix itself. */
SongProblem mixProblem (const PassTracker::Song& song, const MixPlan& plan, const fs::path& output, const std::string& reason)
{
    if (const auto fault = firstFaultySegment (song.directory, plan))
    {
        const auto file = fault->relativePath.generic_string();
        if (fault->missing)
            return { song.directory, "Segment missing",
                     song.label + ": " + file + " is missing, so the mixes that play it stay as they were. "
                         "Put the file back or play those bars again. (" + reason + ")" };

        return { song.directory, "Segment damaged",
                 song.label + ": " + file + " is damaged, so the mixes that play it stay as they were. "
                     "Restore it from a backup or play those bars again. (" + reason + ")" };
    }

    return { song.directory, "Mix not updated",
             song.label + ": " + output.filename().string() + " could not be written and stays as it was. "
                 "Check that the song folder can be written. (" + reason + ")" };
}

/** Runs a render; a mix that cannot be rendered stays as it was, and the song's problem says why. */
template <typename Render>
bool renderedOrReported (const PassTracker::Song& song, const MixPlan& plan, const fs::path& output,
                         const std::function<void (SongProblem)>& onProblem, Render&& render)
{
    try
    {
        render();
        return true;
    }
    catch (const RenderStopped&)
    {
        throw;
    }
    catch (const std::exception& error)
    {
        if (onProblem)
            onProblem (mixProblem (song, plan, output, error.what()));
        return false;
    }
}

/** A revision manifest that cannot be read: the song's mixes cannot follow its passes, nor a pass
    of it be stored, until it can. */
SongProblem damagedManifestProblem (const fs::path& folder, const fs::path& manifest, const std::string& reason)
{
    return { folder, "Manifest damaged",
             folder.filename().string() + ": " + manifest.filename().string() + " is damaged, so the song's mixes stay as they were "
                 "and none of its passes is stored. Restore it from a backup. (" + reason + ")" };
}

} // namespace

CaptureManifest loadRevision (const fs::path& songDirectory, const fs::path& manifest)
{
    try
    {
        return ManifestStore::load (manifest);
    }
    catch (const std::exception& failure)
    {
        throw ManifestDamaged (damagedManifestProblem (songDirectory, manifest, failure.what()));
    }
}

std::uint64_t renderedMixBytes (std::uint64_t frames) noexcept
{
    constexpr std::uint64_t largestFrames = (~std::uint64_t (0) - FloatWaveWriter::headerBytes) / FloatWaveWriter::bytesPerFrame;
    return frames > largestFrames ? ~std::uint64_t (0) : FloatWaveWriter::headerBytes + FloatWaveWriter::bytesPerFrame * frames;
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
        required = saturatingAdd (required, mixAndSpareBytes (latestEditsPath (song), newEdits));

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

    // The pass is stored whatever happens to the mixes: one that cannot be rendered (a segment
    // it plays is damaged or gone, or the file cannot be written) stays as it was. Without the
    // marker neither mix on disk is known to follow its plan, so both are rendered whole.
    const auto needsRender = [mixesFollowPlans] (bool changed, const MixPlan& plan)
    { return changed || (! mixesFollowPlans && ! plan.slices.empty()); };
    bool mixesFollow = true;

    if (needsRender (fullChanged, newFull))
    {
        mixesFollow = renderOrKeep (mixesFollowPlans ? oldFull : MixPlan(), newFull, latestFullMixPath (song), segment.sampleRate, false);
        if (mixesFollow)
        {
            reached (CommitPoint::FullMixRendered);
            if (fullChanged)
                emit (ActivityKind::MixUpdated, "Full Mix updated", identity.label);
        }
    }

    if (needsRender (editsChanged, newEdits))
    {
        if (renderOrKeep (mixesFollowPlans ? oldEdits : MixPlan(), newEdits, latestEditsPath (song), segment.sampleRate, true))
        {
            reached (CommitPoint::EditsRendered);
            if (editsChanged)
                emit (ActivityKind::MixUpdated, "Latest Edits updated", identity.label);
        }
        else
        {
            mixesFollow = false;
        }
    }

    // A mix left as it was may still play segments that the new plans no longer use.
    if (mixesFollow)
    {
        manifest = manifestForPlans (manifest, newFull, &newEdits);
        saveCurrentRevision (manifestPath, manifest);
        reached (CommitPoint::RevisionPruned);
    }

    markSongHasAudio (song);
    reached (CommitPoint::AudioMarked);

    // Only this song changed; a library over its limits is cleaned by the periodic check.
    services.storage->cleanupSong (song, services.openSegmentFiles());
    reached (CommitPoint::StorageCleaned);

    if (mixesFollow)
    {
        if (! renderRulesAreCurrent (song))
            markRenderRulesCurrent (song);
        reached (CommitPoint::RenderRulesMarked);
        reportMixesCurrent();
    }

    const auto bars = std::count_if (candidate.eligibleSpans.begin(), candidate.eligibleSpans.end(),
                                     [] (const EligibleSpan& span) { return span.kind == 0; });
    emit (ActivityKind::Info, "Pass accepted", completeBarsText (static_cast<std::size_t> (bars)));

    if (services.onPassStored)
        services.onPassStored();
}

/** Latest Edits is written through its spare: only the frames the pass changes. The Full Mix is
    always one whole pass, so a new one changes all of it and a spare would save nothing: it is
    rendered anew the usual way. */
void PassTracker::renderChanges (const MixPlan& previous, const MixPlan& plan, const fs::path& output, std::uint32_t rate,
                                 bool throughSpare) const
{
    if (throughSpare)
        services.mixes->update (previous, plan, identity.directory, output, rate, kCrossfadeMs,
                                [this] { reached (CommitPoint::EditsSpareWritten); });
    else
        services.mixes->replace (previous, plan, identity.directory, output, rate, kCrossfadeMs);
}

bool PassTracker::renderOrKeep (const MixPlan& previous, const MixPlan& plan, const fs::path& output, std::uint32_t rate,
                                bool throughSpare) const
{
    return renderedOrReported (identity, plan, output, services.onSongProblem,
                               [&] { renderChanges (previous, plan, output, rate, throughSpare); });
}

void PassTracker::reportMixesCurrent() const
{
    if (services.onSongProblem)
        services.onSongProblem (SongProblem { identity.directory, {}, {} });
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

    auto loaded = loadRevision (identity.directory, *newest);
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

/** A song set up with mixes that its marker does not vouch for has them rendered again before
    its first pass. One that still cannot be rendered stays as it was: the song is captured all
    the same. */
void PassTracker::renderOutdatedMixes()
{
    auto outcome = MixRebuild::NotNeeded;
    try
    {
        outcome = rebuildOutdatedMixes (identity, manifest, *services.mixes, services.onSongProblem, services.roomForMixes,
                                        services.renderStop);
    }
    catch (const RenderStopped&)
    {
        // The song's marker is still missing, so its mixes are rendered at the next start.
        return;
    }

    if (outcome == MixRebuild::NoRoom && services.onMixesWaitForRoom)
        services.onMixesWaitForRoom (identity.directory);
    if (outcome == MixRebuild::Kept || outcome == MixRebuild::NoRoom)
        return;

    if (outcome == MixRebuild::Rebuilt)
        emit (ActivityKind::MixUpdated, "Mixes rebuilt", "Updated capture rules");

    reportMixesCurrent();
}

MixRebuild rebuildOutdatedMixes (const PassTracker::Song& song, const CaptureManifest& revision, MixUpdater& mixes,
                                 const std::function<void (SongProblem)>& onProblem, const RoomQuery& roomFor,
                                 const RenderStop& stop)
{
    if (renderRulesAreCurrent (song.directory) || revision.segments.empty())
        return MixRebuild::NotNeeded;

    const auto full = MixPlanner::strongestSinglePassFullMix (revision);
    const auto edits = MixPlanner::latestEdits (revision);
    if (full.slices.empty() || edits.slices.empty())
        return MixRebuild::NotNeeded;

    // Neither mix on disk is known to follow its plan, so nothing of them is reused: the new Full
    // Mix is written beside the one it replaces, and Latest Edits beside the one it replaces (kept
    // as its spare until the new one's copy takes that place).
    const auto fullMix = latestFullMixPath (song.directory);
    const auto editsMix = latestEditsPath (song.directory);
    const auto required = saturatingAdd (saturatingAdd (renderedMixBytes (full.totalFrames), regularFileSizeOrZero (fullMix)),
                                         saturatingAdd (renderedMixBytes (edits.totalFrames), renderedMixBytes (edits.totalFrames)));
    if (roomFor && ! roomFor (required))
        return MixRebuild::NoRoom;

    const auto rate = full.slices.front().sampleRate;
    const bool fullRendered = renderedOrReported (song, full, fullMix, onProblem,
                                                  [&] { mixes.replace (MixPlan(), full, song.directory, fullMix, rate, kCrossfadeMs, stop); });
    const bool editsRendered = renderedOrReported (song, edits, editsMix, onProblem, [&]
    { mixes.update (MixPlan(), edits, song.directory, editsMix, rate, kCrossfadeMs, {}, stop); });
    if (! fullRendered || ! editsRendered)
        return MixRebuild::Kept;

    markRenderRulesCurrent (song.directory);
    return MixRebuild::Rebuilt;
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
