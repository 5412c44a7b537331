// The capture worker's endpoints: each one set up with the tracker of its song as a plug-in
// announces it, its peers of the same song kept apart, and its pass stored when it goes.

#include "CaptureWorker.h"

#include "SongAssets.h"
#include "SongFolders.h"

namespace tolv::studio
{

namespace fs = std::filesystem;
using velmoran::bridge::CaptureEndpoint;
using velmoran::bridge::EndpointTermination;

std::string trackerLabel (const CaptureEndpoint& endpoint)
{
    if (endpoint.displayName.empty())
        return idHex (endpoint.projectId).substr (0, 8);

    if (endpoint.creationDate.empty())
        return endpoint.displayName;

    return endpoint.displayName + " (" + endpoint.creationDate + ")";
}

void CaptureWorker::setUpEndpoint (const CaptureEndpoint& announced)
{
    finishPeersOf (announced);

    // The ring is drained from the start: the song's set-up may render both mixes anew.
    auto endpoint = std::make_unique<LiveEndpoint> (drainer.attach (announced));

    try
    {
        const auto label = trackerLabel (announced);
        auto services = trackerServices();
        services.findSongFolder = [this, announced] { return songFolderOf (announced); };
        services.onPassStored = [this, live = endpoint.get()] { noteStoredPass (*live->tracker); };
        const auto folder = songFolderOf (announced);
        // The song's set-up renders what is outdated, or hands it back to the catch-up.
        std::erase (outdatedSongs, folder);
        endpoint->tracker = std::make_unique<PassTracker> (PassTracker::Song { announced.projectId, label, folder }, std::move (services));
    }
    catch (...)
    {
        drainer.remove (*endpoint->ring);
        throw;
    }

    auto& tracker = *endpoint->tracker;
    relocatePeersOf (tracker);
    endpoints.emplace (announced.channelName, std::move (endpoint));
    tracker.emit (ActivityKind::Connected, "Bridge connected", tracker.label());
}

/** The folder the endpoint's song is stored in. A folder that holds the song but is not the user's
    own to write into (a link, or another user's in a library others can write) is left alone, and
    the user hears of it once. */
fs::path CaptureWorker::songFolderOf (const CaptureEndpoint& endpoint)
{
    std::vector<fs::path> passedOver;
    auto folder = resolveSongDirectory (service.libraryRoot, endpoint.projectId, endpoint.displayName, endpoint.creationDate,
                                        [&] (const fs::path& other) { passedOver.push_back (other); });

    for (const auto& other : passedOver)
        if (reportedForeignFolders.insert (other).second)
            service.emit (ActivityKind::Problem, "Song folder not used",
                          other.filename().string() + " holds this song but is a link or belongs to another user, so DRAVLIN "
                          "does not write into it; the song is stored in " + folder.filename().string() + " instead");

    return folder;
}

PassTracker::Services CaptureWorker::trackerServices()
{
    PassTracker::Services services;
    services.onActivity = [this] (ActivityKind kind, std::string title, std::string detail)
    { service.emit (kind, std::move (title), std::move (detail)); };
    services.onStorageFull = [this] (std::uint64_t required, std::string reason) { holdForStorage (required, std::move (reason)); };
    services.openSegmentFiles = [this] { return openSegmentFiles(); };
    services.onSongProblem = [this] (SongProblem problem) { noteSongProblem (std::move (problem)); };
    services.storage = &service.storage;
    services.mixes = &mixes;
    // A song's set-up renders its outdated mixes as the start-up catch-up does, and leaves them
    // to the catch-up when there is no room.
    services.roomForMixes = [this] (std::uint64_t required) { return roomToCatchUp (required); };
    services.onMixesWaitForRoom = [this] (const fs::path& folder) { outdatedSongs.push_front (folder); };
    services.renderStop = catchUpStop();

    if (service.whileStoring)
        services.afterCommitPoint = [this] (PassTracker::CommitPoint point)
        {
            if (point == PassTracker::CommitPoint::SegmentCommitted)
                service.whileStoring();
        };

    return services;
}

/** Another endpoint of the same song under another name (the plug-in's replacement endpoint
    after a rename) stores its open pass before the new endpoint's set-up can move the song
    folder under it. A duplicated track keeps the name, so its peers' passes go on. */
void CaptureWorker::finishPeersOf (const CaptureEndpoint& announced)
{
    std::vector<std::string> peers;
    for (const auto& [channel, peer] : endpoints)
        if (peer->endpoint().projectId == announced.projectId && peer->endpoint().displayName != announced.displayName
            && peer->tracker->hasOpenPass())
            peers.push_back (channel);

    for (const auto& channel : peers)
        onEndpoint (channel, [this] (LiveEndpoint& peer)
        {
            pump (peer);
            peer.tracker->finish ("Song folder changed", CaptureEndReason::StreamEnded);
        });
}

void CaptureWorker::relocatePeersOf (const PassTracker& tracker)
{
    for (auto& [channel, peer] : endpoints)
    {
        std::error_code error;
        if (peer->tracker->song().projectId == tracker.song().projectId
            && peer->tracker->songDirectory() != tracker.songDirectory() && ! fs::exists (peer->tracker->songDirectory(), error))
            peer->tracker->relocate (tracker.songDirectory());
    }
}

void CaptureWorker::endGoneEndpoint (const std::string& channel)
{
    auto found = endpoints.find (channel);
    if (found == endpoints.end())
        return;

    const auto songDirectory = found->second->tracker->songDirectory();
    bool identityChanged = false;

    onEndpoint (channel, [&] (LiveEndpoint& endpoint)
    {
        // Whatever the writer published before it ended is still in the ring.
        pump (endpoint);
        identityChanged = endpoint.ring->reader().termination() == EndpointTermination::SongIdentityChanged;

        if (identityChanged)
            endpoint.tracker->finish ("Song identity changed", CaptureEndReason::Cancelled);
        else
            endpoint.tracker->finish ("Bridge disconnected", CaptureEndReason::StreamEnded);
    });

    erase (channel);

    if (trackerFor (songDirectory) == nullptr)
        guarded ("Empty song cleanup failed", [&] { cleanUpEmptySong (songDirectory, identityChanged); });
}

void CaptureWorker::cleanUpEmptySong (const fs::path& songDirectory, bool identityChanged)
{
    if (identityChanged)
    {
        abandonSongIfNoAudio (songDirectory);
        return;
    }

    if (! deleteSongIfNoAudio (songDirectory))
        return;

    {
        const std::lock_guard lock (service.stateMutex);
        auto& shown = service.published;

        if (shown.currentSongDirectory == songDirectory)
        {
            shown.currentSongDirectory.clear();
            shown.fullMixFile.clear();
            shown.latestEditsFile.clear();
            shown.currentSongLabel.clear();
            shown.timing = { 0.0, 4, 4 };
        }
    }

    service.emit (ActivityKind::Info, "Empty song removed", songDirectory.filename().string());
}

void CaptureWorker::erase (const std::string& channel)
{
    auto found = endpoints.find (channel);
    if (found == endpoints.end())
        return;

    drainer.remove (*found->second->ring);
    endpoints.erase (found);
}

} // namespace tolv::studio
