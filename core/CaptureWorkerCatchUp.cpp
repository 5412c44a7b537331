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
    wait while the library is gone, to be rendered once it is back. */
bool CaptureWorker::catchUpDue() const
{
    return ! outdatedSongs.empty() && ! libraryMissing
        && std::none_of (endpoints.begin(), endpoints.end(), [] (const auto& entry) { return entry.second->tracker->hasOpenPass(); });
}

void CaptureWorker::catchUpNextSong()
{
    const auto folder = outdatedSongs.front();
    outdatedSongs.pop_front();

    // A song whose plug-in is connected is its tracker's, whose set-up renders what is outdated.
    // One renamed or removed since the listing is passed over.
    std::error_code error;
    if (trackerFor (folder) != nullptr || ! fs::is_directory (folder, error))
        return;

    const auto newest = newestRevisionManifestQuietly (folder);
    if (! newest)
        return;

    const PassTracker::Song song { {}, folder.filename().string(), folder };
    const auto outcome = rebuildOutdatedMixes (song, ManifestStore::load (*newest), mixes,
                                               [this] (SongProblem problem) { noteSongProblem (std::move (problem)); });
    if (outcome != MixRebuild::Rebuilt)
        return;

    if (songProblems.contains (folder))
        noteSongProblem ({ folder, {}, {} });
    else
        service.emit (ActivityKind::MixUpdated, "Mixes rebuilt", mixesFollowAgainText (folder));
}

} // namespace tolv::studio
