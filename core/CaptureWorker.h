#pragma once

// The capture service's worker, shared by the files that make it up: CaptureWorker.cpp (its
// loop), CaptureWorkerEndpoints.cpp (endpoints coming and going). Private to the core.

#include "CaptureServiceImpl.h"
#include "FileReleaser.h"
#include "LibraryPresence.h"
#include "PassTracker.h"
#include "RingDrainer.h"

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace tolv::studio
{

/** How the worker names an endpoint's song to the user: its name and date, or its id's start. */
std::string trackerLabel (const velmoran::bridge::CaptureEndpoint& endpoint);

/** The activity detail that tells a song's mixes play every pass it stored again. */
std::string mixesFollowAgainText (const std::filesystem::path& songDirectory);

/** One live endpoint: its ring, drained ahead of the worker, and the tracker of its song. */
struct LiveEndpoint
{
    explicit LiveEndpoint (std::unique_ptr<DrainedRing> drained) : ring (std::move (drained)) {}

    const velmoran::bridge::CaptureEndpoint& endpoint() const noexcept { return ring->reader().endpoint(); }

    std::unique_ptr<DrainedRing> ring;
    std::unique_ptr<PassTracker> tracker;
};

//==============================================================================
/** One run of the capture worker: it routes every endpoint's packets and every event that
    ends a pass to the endpoint's pass tracker, from start-up to the storing of every open
    pass at stop. */
class CaptureWorker
{
public:
    using Clock = std::chrono::steady_clock;

    CaptureWorker (CaptureService::Impl& serviceToUse, std::stop_token token)
        : service (serviceToUse), stopToken (std::move (token))
    {
    }

    void run();

private:
    using EndpointMap = std::unordered_map<std::string, std::unique_ptr<LiveEndpoint>>;

    bool startUp();
    void iterate();
    bool lookAtLibrary (Clock::time_point now);
    void checkStorage (Clock::time_point now);
    void discover (Clock::time_point now);
    void setUpEndpoint (const velmoran::bridge::CaptureEndpoint& endpoint);
    std::filesystem::path songFolderOf (const velmoran::bridge::CaptureEndpoint& endpoint);
    PassTracker::Services trackerServices();
    void finishPeersOf (const velmoran::bridge::CaptureEndpoint& endpoint);
    void relocatePeersOf (const PassTracker& tracker);
    void endGoneEndpoint (const std::string& channel);
    void cleanUpEmptySong (const std::filesystem::path& songDirectory, bool identityChanged);
    void pump (LiveEndpoint& endpoint);
    void resetLatestEdits();
    void listOutdatedSongs();
    bool catchUpDue() const;
    void catchUpNextSong();
    bool roomToCatchUp (std::uint64_t requiredBytes);
    RenderStop catchUpStop() const;
    void holdForStorage (std::uint64_t requiredBytes, std::string reason);
    void publishSnapshot();
    void wait();
    void announceEndpoints();
    void finishAll();

    /** Runs one step of the loop; a failure ends the step, is logged with the title, and
        the loop goes on. */
    template <typename Step>
    void guarded (const char* title, Step&& step);

    /** Work on one endpoint; a failure drops it with its unfinished pass. */
    template <typename Step>
    void onEndpoint (const std::string& channel, Step&& step);

    void reportServiceError (const std::string& message);
    void reportProblem (const std::string& title, const std::string& message);
    void reportSetUpFailure (const std::string& channel, const std::string& message);
    void reportHeldElsewhere (const velmoran::bridge::CaptureEndpoint& endpoint);
    void reportRegistryBlocked (const std::string& message);
    void noteSongProblem (SongProblem problem);
    void forgetProblemsOfVanishedSongs();
    void clearErrorAfterStoredPass();
    void lookAtSongFolderCreation();
    void noteStoredPass (const PassTracker& tracker);
    std::vector<std::string> channelNames() const;
    void erase (const std::string& channel);
    PassTracker* trackerFor (const std::filesystem::path& songDirectory);
    std::vector<std::filesystem::path> openSegmentFiles() const;
    bool anyCapturing() const;

    CaptureService::Impl& service;
    std::stop_token stopToken;
    LibraryPresence library { service.libraryRoot };
    bool libraryMissing = false;    // capture is held until the library is back
    bool endpointsAnnounced = false;    // guarded by the service's wakeMutex
    EndpointMap endpoints;
    // After the endpoints, so it stops before their rings go. It reads every new endpoint's
    // ring from its announcement on, while the worker may be busy for seconds.
    RingDrainer drainer { [this] { announceEndpoints(); } };
    MixUpdater mixes { [] (FileToRemove file) { FileReleaser::processWide().remove (std::move (file)); } };
    std::unordered_set<std::string> seenChannels;
    std::unordered_map<std::string, std::string> setUpFailures;    // channel → the error last logged for it
    std::map<std::string, std::string> heldElsewhere;              // channel whose ring another studio reads → why
    std::string registryBlocked;                                   // why the registry cannot be opened, once said
    std::string songFolderProblem;                                 // why no new song folder can be made, while so
    std::map<std::filesystem::path, SongProblem> songProblems;     // kept until the song's mixes follow it again
    std::set<std::filesystem::path> reportedForeignFolders;        // song folders the user heard are left alone
    std::deque<std::filesystem::path> outdatedSongs;               // listed at start, brought up to date one at a time
    Clock::time_point nextStorageCheck {};
    Clock::time_point nextDiscovery {};
    std::unique_ptr<velmoran::bridge::SharedCapturePacket> packet = std::make_unique<velmoran::bridge::SharedCapturePacket>();
};

//==============================================================================
template <typename Step>
void CaptureWorker::guarded (const char* title, Step&& step)
{
    try
    {
        step();
    }
    catch (const std::exception& error)
    {
        if (std::string_view (title) == "Service error")
            reportServiceError (error.what());
        else
            service.emit (ActivityKind::Problem, title, error.what());
    }
    catch (...)
    {
        reportServiceError ("Unknown error");
    }
}

template <typename Step>
void CaptureWorker::onEndpoint (const std::string& channel, Step&& step)
{
    auto found = endpoints.find (channel);
    if (found == endpoints.end())
        return;

    try
    {
        step (*found->second);
    }
    catch (const std::exception& error)
    {
        erase (channel);
        service.emit (ActivityKind::Problem, "Capture error", error.what());
    }
    catch (...)
    {
        erase (channel);
        service.emit (ActivityKind::Problem, "Capture error", "Unknown error");
    }
}

} // namespace tolv::studio
