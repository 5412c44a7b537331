#include "CaptureServiceImpl.h"

#include "EndpointWatch.h"
#include "FileReleaser.h"
#include "PassTracker.h"
#include "RingDrainer.h"
#include "SongAssets.h"
#include "SongFolders.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace tolv::studio
{

namespace fs = std::filesystem;
using velmoran::bridge::CaptureEndpoint;
using velmoran::bridge::EndpointTermination;
using velmoran::bridge::SharedCapturePacket;
using velmoran::bridge::SharedCaptureReader;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr auto kStoragePeriod = std::chrono::seconds (2);
constexpr auto kDiscoveryPeriod = std::chrono::seconds (2);
// The ring drainer keeps every ring from filling, so the wait only bounds how soon a stop or
// a silence is noticed; it follows the endpoint watch.
constexpr auto kCapturingWait = std::chrono::milliseconds (10);
constexpr auto kIdleWait = std::chrono::milliseconds (100);
constexpr auto kNoEndpointWait = std::chrono::seconds (2);

// How often a waiting worker looks for new endpoints. The smallest ring (128 blocks of 64
// frames at 192 kHz) holds about 40 ms, at 48 kHz 170 ms: a new endpoint's ring must be read
// well within that, or the first bars of a pass that starts right away are lost.
constexpr auto kEndpointWatchPeriod = std::chrono::milliseconds (10);

std::string trackerLabel (const CaptureEndpoint& endpoint)
{
    if (endpoint.displayName.empty())
        return idHex (endpoint.projectId).substr (0, 8);

    if (endpoint.creationDate.empty())
        return endpoint.displayName;

    return endpoint.displayName + " (" + endpoint.creationDate + ")";
}

/** One live endpoint: its ring, drained ahead of the worker, and the tracker of its song. */
struct LiveEndpoint
{
    explicit LiveEndpoint (const CaptureEndpoint& endpoint) : ring (SharedCaptureReader (endpoint)) {}

    const CaptureEndpoint& endpoint() const noexcept { return ring.reader().endpoint(); }

    DrainedRing ring;
    std::unique_ptr<PassTracker> tracker;
};

//==============================================================================
/** One run of the capture worker: it routes every endpoint's packets and every event that
    ends a pass to the endpoint's pass tracker, from start-up to the storing of every open
    pass at stop. */
class CaptureWorker
{
public:
    CaptureWorker (CaptureService::Impl& serviceToUse, std::stop_token token)
        : service (serviceToUse), stopToken (std::move (token))
    {
    }

    void run();

private:
    using EndpointMap = std::unordered_map<std::string, std::unique_ptr<LiveEndpoint>>;

    bool startUp();
    void iterate();
    void checkStorage (Clock::time_point now);
    void discover (Clock::time_point now);
    void setUpEndpoint (const CaptureEndpoint& endpoint);
    PassTracker::Services trackerServices();
    void finishPeersOf (const CaptureEndpoint& endpoint);
    void relocatePeersOf (const PassTracker& tracker);
    void endGoneEndpoint (const std::string& channel);
    void cleanUpEmptySong (const fs::path& songDirectory, bool identityChanged);
    void pump (LiveEndpoint& endpoint);
    void resetLatestEdits();
    void publishSnapshot();
    void wait();
    bool newEndpointsAnnounced() noexcept;
    void finishAll();

    /** Runs one step of the loop; a failure ends the step, is logged with the title, and
        the loop goes on. */
    template <typename Step>
    void guarded (const char* title, Step&& step);

    /** Work on one endpoint; a failure drops it with its unfinished pass. */
    template <typename Step>
    void onEndpoint (const std::string& channel, Step&& step);

    void reportServiceError (const std::string& message);
    void reportSetUpFailure (const std::string& channel, const std::string& message);
    std::vector<std::string> channelNames() const;
    void erase (const std::string& channel);
    PassTracker* trackerFor (const fs::path& songDirectory);
    std::vector<fs::path> openSegmentFiles() const;
    bool anyCapturing() const;

    CaptureService::Impl& service;
    std::stop_token stopToken;
    EndpointMap endpoints;
    RingDrainer drainer;    // after the endpoints, so it stops before their rings go
    FileReleaser releaser;
    std::unordered_set<std::string> seenChannels;
    std::unordered_map<std::string, std::string> setUpFailures;    // channel → the error last logged for it
    std::optional<velmoran::bridge::EndpointWatch> endpointWatch;
    Clock::time_point nextStorageCheck {};
    Clock::time_point nextDiscovery {};
    std::unique_ptr<SharedCapturePacket> packet = std::make_unique<SharedCapturePacket>();
};

void CaptureWorker::run()
{
    if (! startUp())
        return;

    while (! stopToken.stop_requested())
    {
        iterate();
        wait();
    }

    finishAll();
}

bool CaptureWorker::startUp()
{
    {
        const std::lock_guard lock (service.stateMutex);
        service.published.running = true;
        service.published.errorMessage.clear();
    }

    std::error_code error;
    if (! fs::is_directory (service.libraryRoot, error))
    {
        const std::lock_guard lock (service.stateMutex);
        service.published.running = false;
        service.published.errorMessage = "Library folder is unavailable";
        return false;
    }

    guarded ("Service error", [this]
    {
        const auto reclaimed = service.storage.cleanup ({}).bytesReclaimed;
        if (reclaimed > 0)
            service.emit (ActivityKind::Info, "Storage cleaned", std::to_string (reclaimed) + " bytes reclaimed");

        service.storageStatus = service.storage.inspect();
        service.storageFull = ! service.storageStatus.captureAllowed (0);
        service.pauseReason = service.storageStatus.pauseReason (0);
    });

    // Without the watch, new endpoints are still found by the periodic discovery.
    guarded ("Service error", [this] { endpointWatch.emplace(); });
    return true;
}

void CaptureWorker::iterate()
{
    const auto now = Clock::now();

    if (now >= nextStorageCheck)
        guarded ("Service error", [&] { checkStorage (now); });

    if (now >= nextDiscovery)
        guarded ("Service error", [&] { discover (now); });

    for (const auto& channel : channelNames())
        onEndpoint (channel, [&] (LiveEndpoint& endpoint) { pump (endpoint); });

    if (service.resetRequested.exchange (false, std::memory_order_relaxed))
        guarded ("Reset failed", [this] { resetLatestEdits(); });

    guarded ("Service error", [this] { publishSnapshot(); });
}

//==============================================================================
void CaptureWorker::checkStorage (Clock::time_point now)
{
    const bool wasFull = service.storageFull;

    service.storageFull = ! service.storage.ensureCapacity (service.requiredBytes, openSegmentFiles(), nullptr);
    service.storageStatus = service.storage.inspect();
    service.pauseReason = service.storageFull ? service.storageStatus.pauseReason (service.requiredBytes) : std::string();

    if (! service.storageFull)
        service.requiredBytes = 0;

    if (service.storageFull != wasFull)
    {
        if (service.storageFull)
            service.emit (ActivityKind::Problem, "Storage full", service.pauseReason);
        else
            service.emit (ActivityKind::Resumed, "Storage available", "Capture can resume");
    }

    nextStorageCheck = now + kStoragePeriod;
}

void CaptureWorker::discover (Clock::time_point now)
{
    const auto live = SharedCaptureReader::discover();

    std::unordered_set<std::string> newSeen;
    for (const auto& endpoint : live)
        newSeen.insert (endpoint.channelName);

    seenChannels = std::move (newSeen);
    std::erase_if (setUpFailures, [this] (const auto& entry) { return ! seenChannels.contains (entry.first); });

    // Endpoints that went away end first: a plug-in that renamed its song announces a new
    // endpoint whose set-up renames the song folder, and the old endpoint's pass must be
    // stored in that folder before it moves.
    for (const auto& channel : channelNames())
        if (! seenChannels.contains (channel))
            endGoneEndpoint (channel);

    // One endpoint that cannot be set up (a damaged song folder, say) must not keep the
    // others from being captured: each is set up on its own.
    for (const auto& endpoint : live)
    {
        if (endpoints.contains (endpoint.channelName))
            continue;

        try
        {
            setUpEndpoint (endpoint);
            setUpFailures.erase (endpoint.channelName);
        }
        catch (const std::exception& error)
        {
            reportSetUpFailure (endpoint.channelName, error.what());
        }
    }

    nextDiscovery = now + kDiscoveryPeriod;
}

void CaptureWorker::setUpEndpoint (const CaptureEndpoint& announced)
{
    finishPeersOf (announced);

    // The ring is drained from the start: the song's set-up may render both mixes anew.
    auto endpoint = std::make_unique<LiveEndpoint> (announced);
    drainer.add (endpoint->ring);

    try
    {
        const auto label = trackerLabel (announced);
        auto folder = resolveSongDirectory (service.libraryRoot, announced.projectId, announced.displayName, announced.creationDate);
        endpoint->tracker = std::make_unique<PassTracker> (PassTracker::Song { announced.projectId, label, std::move (folder) },
                                                           trackerServices());
    }
    catch (...)
    {
        drainer.remove (endpoint->ring);
        throw;
    }

    auto& tracker = *endpoint->tracker;
    relocatePeersOf (tracker);
    endpoints.emplace (announced.channelName, std::move (endpoint));
    tracker.emit (ActivityKind::Connected, "Bridge connected", tracker.label());
}

PassTracker::Services CaptureWorker::trackerServices()
{
    PassTracker::Services services;
    services.onActivity = [this] (ActivityKind kind, std::string title, std::string detail)
    { service.emit (kind, std::move (title), std::move (detail)); };
    services.onStorageFull = [this] (std::uint64_t required, std::string reason)
    {
        service.requiredBytes = std::max (service.requiredBytes, required);
        service.storageFull = true;
        service.pauseReason = std::move (reason);
        service.storageStatus = service.storage.inspect();
        service.wakeCondition.notify_all();
    };
    services.openSegmentFiles = [this] { return openSegmentFiles(); };
    services.storage = &service.storage;
    services.releaseReplacedFile = [this] (FileDescriptor file) { releaser.release (std::move (file)); };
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
        identityChanged = endpoint.ring.reader().termination() == EndpointTermination::SongIdentityChanged;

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

//==============================================================================
void CaptureWorker::pump (LiveEndpoint& endpoint)
{
    auto& tracker = *endpoint.tracker;
    tracker.setSuspended (service.paused.load (std::memory_order_relaxed) || service.storageFull);

    while (endpoint.ring.next (*packet))
        tracker.consume (*packet, Clock::now());

    tracker.endIfStreamEnded (Clock::now());
}

void CaptureWorker::resetLatestEdits()
{
    fs::path song;
    {
        const std::lock_guard lock (service.stateMutex);
        song = service.published.currentSongDirectory;
    }

    if (auto* tracker = trackerFor (song))
    {
        tracker->resetLatestEdits();
        return;
    }

    if (song.empty())
        throw std::runtime_error ("No active song is available to reset");

    const auto manifest = newestRevisionManifestQuietly (song);
    if (! manifest)
        throw std::runtime_error ("No capture manifest is available to reset");

    resetLatestEditsForManifest (service.storage, song, *manifest, openSegmentFiles());
    service.emit (ActivityKind::MixUpdated, "Latest Edits reset", "Restored from Full Mix");
}

void CaptureWorker::publishSnapshot()
{
    CaptureServiceSnapshot next;
    next.libraryDirectory = service.libraryRoot;
    next.connectedBridgeCount = endpoints.size();
    next.paused = service.paused.load (std::memory_order_relaxed);
    next.storageFull = service.storageFull;
    next.pauseReason = service.pauseReason;
    next.storage = service.storageStatus;
    next.running = true;

    const PassTracker* shown = nullptr;
    for (const auto& [channel, endpoint] : endpoints)
    {
        const auto& tracker = *endpoint->tracker;
        next.liveSongDirectories.push_back (tracker.songDirectory());
        if (tracker.isCapturing() && ! tracker.isSuspended())
        {
            ++next.capturingCount;
            shown = &tracker;
        }
    }

    if (shown != nullptr)
    {
        next.currentSongLabel = shown->label();
        next.currentSongDirectory = shown->songDirectory();
        next.fullMixFile = latestFullMixPath (shown->songDirectory());
        next.latestEditsFile = latestEditsPath (shown->songDirectory());
        next.timing = shown->timing();
    }

    const std::lock_guard lock (service.stateMutex);
    next.errorMessage = service.published.errorMessage;

    if (next.currentSongLabel.empty())
    {
        next.currentSongDirectory = service.published.currentSongDirectory;
        next.currentSongLabel = service.published.currentSongLabel;
        next.fullMixFile = service.published.fullMixFile;
        next.latestEditsFile = service.published.latestEditsFile;
        next.timing = service.published.timing;
    }

    service.published = std::move (next);
}

/** Sleeps until the period is over, stop is requested, a caller asks for the worker (pause,
    resume, reset) or a plug-in announces a new endpoint, which is then discovered at once. */
void CaptureWorker::wait()
{
    auto period = std::chrono::duration_cast<Clock::duration> (kNoEndpointWait);
    if (! endpoints.empty())
        period = anyCapturing() ? std::chrono::duration_cast<Clock::duration> (kCapturingWait)
                                : std::chrono::duration_cast<Clock::duration> (kIdleWait);

    const auto deadline = Clock::now() + period;
    std::unique_lock lock (service.wakeMutex);

    for (;;)
    {
        const auto until = std::min (deadline, Clock::now() + kEndpointWatchPeriod);
        if (service.wakeCondition.wait_until (lock, stopToken, until, [this] { return service.wakeRequested; }))
        {
            service.wakeRequested = false;
            return;
        }

        if (stopToken.stop_requested())
            return;

        if (newEndpointsAnnounced())
        {
            nextDiscovery = Clock::now();
            return;
        }

        if (Clock::now() >= deadline)
            return;
    }
}

bool CaptureWorker::newEndpointsAnnounced() noexcept
{
    return endpointWatch.has_value() && endpointWatch->changed();
}

void CaptureWorker::finishAll()
{
    for (const auto& channel : channelNames())
        onEndpoint (channel, [this] (LiveEndpoint& endpoint)
        {
            // Audio the bridge published up to now belongs to the pass that is being stored.
            pump (endpoint);
            endpoint.tracker->finish ("TOLV Studio stopped", CaptureEndReason::StreamEnded);
        });

    const std::lock_guard lock (service.stateMutex);
    service.published.running = false;
    service.published.connectedBridgeCount = 0;
    service.published.capturingCount = 0;
}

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

void CaptureWorker::reportServiceError (const std::string& message)
{
    {
        const std::lock_guard lock (service.stateMutex);
        service.published.errorMessage = message;
    }

    service.emit (ActivityKind::Problem, "Service error", message);
}

/** An endpoint whose set-up fails is tried again at every discovery; its failure is logged
    once per distinct error, so that it cannot push every other entry out of the log. */
void CaptureWorker::reportSetUpFailure (const std::string& channel, const std::string& message)
{
    auto [entry, added] = setUpFailures.try_emplace (channel, message);
    if (! added && entry->second == message)
        return;

    entry->second = message;
    reportServiceError (message);
}

void CaptureWorker::erase (const std::string& channel)
{
    auto found = endpoints.find (channel);
    if (found == endpoints.end())
        return;

    drainer.remove (found->second->ring);
    endpoints.erase (found);
}

/** A copy of the endpoint keys in tracker order, for loops whose steps may erase endpoints. */
std::vector<std::string> CaptureWorker::channelNames() const
{
    std::vector<std::string> names;
    for (const auto& entry : endpoints)
        names.push_back (entry.first);

    return names;
}

PassTracker* CaptureWorker::trackerFor (const fs::path& songDirectory)
{
    for (auto& [channel, endpoint] : endpoints)
        if (endpoint->tracker->songDirectory() == songDirectory)
            return endpoint->tracker.get();

    return nullptr;
}

std::vector<fs::path> CaptureWorker::openSegmentFiles() const
{
    std::vector<fs::path> files;
    for (const auto& [channel, endpoint] : endpoints)
        if (auto file = endpoint->tracker->openSegmentFile(); ! file.empty())
            files.push_back (std::move (file));

    return files;
}

bool CaptureWorker::anyCapturing() const
{
    return std::any_of (endpoints.begin(), endpoints.end(), [] (const auto& entry)
                        { return entry.second->tracker->isCapturing() && ! entry.second->tracker->isSuspended(); });
}

} // namespace

void CaptureService::Impl::run (std::stop_token stopToken)
{
    // No exception may leave the worker thread: whatever escapes the loop's own levels ends
    // the worker with the service reported as stopped.
    try
    {
        CaptureWorker (*this, std::move (stopToken)).run();
    }
    catch (const std::exception& error)
    {
        try
        {
            {
                const std::lock_guard lock (stateMutex);
                published.running = false;
                published.errorMessage = error.what();
            }
            emit (ActivityKind::Problem, "Service error", error.what());
        }
        catch (...)
        {
        }
    }
    catch (...)
    {
    }
}

} // namespace tolv::studio
