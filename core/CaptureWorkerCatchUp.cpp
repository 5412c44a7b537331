// The capture worker's catch-up at start: songs whose mixes lag their stored passes (a studio
// stopped between a pass's manifest and its mixes) or were made by older render rules are
// rendered again without waiting for their plug-ins, one song at a time while no pass is open.

#include "CaptureWorker.h"

#include "SongFolders.h"

#include <algorithm>

namespace tolv::studio
{

namespace fs = std::filesystem;

/** Only the markers are read here, so a library of thousands of songs is listed in moments; what
    a song needs is found when its turn comes. */
void CaptureWorker::listOutdatedSongs()
{
    // Another user's song in a shared library is theirs to render.
    for (const auto& entry : listSongs (service.libraryRoot))
        if (! renderRulesAreCurrent (entry.directory) && isOwnToWriteInto (entry.directory))
            outdatedSongs.push_back (entry.directory);
}

/** Capture goes first: a song is rendered only while no pass is open, so a pass waits at most for
    the one song that was being rendered when it began, and its ring is drained meanwhile. Songs
    wait while the library is gone, and while storage is full, to be rendered once it is back. */
bool CaptureWorker::catchUpDue() const
{
    return ! outdatedSongs.empty() && ! libraryMissing && ! service.storageFull
        && std::none_of (endpoints.begin(), endpoints.end(), [] (const auto& entry) { return entry.second->tracker->hasOpenPass(); });
}

void CaptureWorker::catchUpNextSong()
{
    const auto folder = outdatedSongs.front();
    outdatedSongs.pop_front();

    // One renamed or removed since the listing is passed over. A song whose plug-in is connected
    // is here only when its set-up found no room for the renders.
    std::error_code error;
    if (! fs::is_directory (folder, error))
        return;

    const auto newest = newestRevisionManifestQuietly (folder);
    if (! newest)
        return;

    CaptureManifest revision;
    try
    {
        revision = loadRevision (folder, *newest);
    }
    catch (const ManifestDamaged& damaged)
    {
        noteSongProblem (damaged.problem());
        return;
    }

    const PassTracker::Song song { {}, folder.filename().string(), folder };
    auto outcome = MixRebuild::NotNeeded;
    try
    {
        outcome = rebuildOutdatedMixes (song, revision, mixes, [this] (SongProblem problem) { noteSongProblem (std::move (problem)); },
                                        [this] (std::uint64_t required) { return roomToCatchUp (required); }, catchUpStop());
    }
    catch (const RenderStopped&)
    {
        // The worker is ending: the song's marker is still missing, so the next start renders it.
        return;
    }

    // The song waits for room, first in line.
    if (outcome == MixRebuild::NoRoom)
        outdatedSongs.push_front (folder);
    if (outcome != MixRebuild::Rebuilt)
        return;

    if (songProblems.contains (folder))
        noteSongProblem ({ folder, {}, {} });
    else
        service.emit (ActivityKind::MixUpdated, "Mixes rebuilt", mixesFollowAgainText (folder));
}

/** The catch-up asks the storage guard as a pass does, and a song that does not fit holds
    capture as a pass would. */
bool CaptureWorker::roomToCatchUp (std::uint64_t requiredBytes)
{
    // Capture is held already, and the window says why.
    if (service.storageFull)
        return false;

    if (service.storage.ensureCapacity (requiredBytes, openSegmentFiles(), nullptr))
        return true;

    auto reason = service.storage.inspect().pauseReason (requiredBytes);
    service.emit (ActivityKind::Problem, "Storage full", reason);
    holdForStorage (requiredBytes, std::move (reason));
    return false;
}

/** A stop must not wait for a render of an hour-long song: the render ends between blocks, its
    song left for the next start, and what it leaves is removed by the process's releaser. */
RenderStop CaptureWorker::catchUpStop() const
{
    return RenderStop ([this]
    {
        if (service.whileCatchingUp)
            service.whileCatchingUp (stopToken);
        return stopToken.stop_requested();
    }, &FileReleaser::processWide());
}

} // namespace tolv::studio
