// The capture service's worker loop: storage checks, discovery, every endpoint's packets routed
// to its pass tracker, the snapshot the service publishes, and the wait between rounds.

#include "CaptureWorker.h"

#include "SongAssets.h"
#include "SongFolders.h"
#include "UserOwnership.h"

namespace tolv::studio
{

namespace fs = std::filesystem;
using velmoran::bridge::SharedCaptureReader;
using Clock = std::chrono::steady_clock;

namespace
{

constexpr auto kStoragePeriod = std::chrono::seconds (2);
constexpr auto kDiscoveryPeriod = std::chrono::seconds (2);
// The ring drainer keeps every ring from filling and attaches new ones, so the wait only
// bounds how soon a stop or a silence is noticed.
constexpr auto kCapturingWait = std::chrono::milliseconds (10);
constexpr auto kIdleWait = std::chrono::milliseconds (100);
constexpr auto kNoEndpointWait = std::chrono::seconds (2);

/** A song that cannot be set up because its folder cannot be made or written: the library's
    permissions, or a drive that went read-only. */
std::string setUpProblemText (const velmoran::bridge::CaptureEndpoint& endpoint, const std::exception& error)
{
    const auto* fileError = dynamic_cast<const fs::filesystem_error*> (&error);
    if (fileError == nullptr)
        return error.what();

    return trackerLabel (endpoint) + " cannot be captured: DRAVLIN could not create or write its song folder. "
           "Allow writing to the library folder or choose another one. (" + fileError->code().message() + ")";
}

/** Makes the tracker's song the one the snapshot shows as current. */
void showAsCurrent (CaptureServiceSnapshot& snapshot, const PassTracker& tracker)
{
    snapshot.currentSongLabel = tracker.label();
    snapshot.currentSongDirectory = tracker.songDirectory();
    snapshot.fullMixFile = latestFullMixPath (tracker.songDirectory());
    snapshot.latestEditsFile = latestEditsPath (tracker.songDirectory());
    snapshot.timing = tracker.timing();
}

} // namespace

std::string mixesFollowAgainText (const fs::path& songDirectory)
{
    return songDirectory.filename().string() + ": the mixes play every stored pass again";
}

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

    library.problem();    // notes the volume the library lies on
    learnOwnersIn (service.libraryRoot);    // before any song folder of it is judged

    // Found now rather than when the first new song plays, whose pass would be lost.
    lookAtSongFolderCreation();

    guarded ("Service error", [this]
    {
        service.makeAssetFolders();

        const auto reclaimed = service.storage.cleanup ({}).bytesReclaimed;
        if (reclaimed > 0)
            service.emit (ActivityKind::Info, "Storage cleaned", std::to_string (reclaimed) + " bytes reclaimed");

        service.storageStatus = service.storage.inspect();
        service.storageFull = ! service.storageStatus.captureAllowed (0);
        service.pauseReason = service.storageStatus.pauseReason (0);
    });

    guarded ("Service error", [this] { listOutdatedSongs(); });
    return true;
}

void CaptureWorker::iterate()
{
    const auto now = Clock::now();
    const bool libraryThere = lookAtLibrary (now);

    if (libraryThere && now >= nextStorageCheck)
        guarded ("Service error", [&] { checkStorage (now); });

    // No endpoint is set up while the library is gone: a song folder made now would make the
    // library again, on whatever disk lies under its place.
    if (libraryThere && now >= nextDiscovery)
        guarded ("Service error", [&] { discover (now); });

    for (const auto& channel : channelNames())
        onEndpoint (channel, [&] (LiveEndpoint& endpoint) { pump (endpoint); });

    if (service.resetRequested.exchange (false, std::memory_order_relaxed))
        guarded ("Reset failed", [this] { resetLatestEdits(); });

    if (catchUpDue())
        guarded ("Service error", [this] { catchUpNextSong(); });

    guarded ("Service error", [this] { publishSnapshot(); });
}

/** A library that went away is said once, and capture is held (pump) until it is back. Its
    return clears the problem and looks at storage and endpoints at once; an endpoint whose song
    folder did not come back with it is set up again. */
bool CaptureWorker::lookAtLibrary (Clock::time_point now)
{
    const auto problem = library.problem();
    const bool missing = ! problem.empty();

    if (missing == libraryMissing)
        return ! missing;

    libraryMissing = missing;

    if (missing)
    {
        reportProblem ("Library not available", problem);
        return false;
    }

    for (const auto& channel : channelNames())
    {
        std::error_code error;
        if (! fs::is_directory (endpoints.at (channel)->tracker->songDirectory(), error))
            erase (channel);
    }

    clearErrorAfterStoredPass();
    service.emit (ActivityKind::Resumed, "Library available", "Capture can resume");
    nextStorageCheck = now;
    nextDiscovery = now;
    return true;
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

/** A write that did not fit holds capture, and the catch-up, until one of its size fits again;
    the window shows the reason meanwhile. */
void CaptureWorker::holdForStorage (std::uint64_t requiredBytes, std::string reason)
{
    service.requiredBytes = std::max (service.requiredBytes, requiredBytes);
    service.storageFull = true;
    service.pauseReason = std::move (reason);
    service.storageStatus = service.storage.inspect();
    service.wakeCondition.notify_all();
}

void CaptureWorker::discover (Clock::time_point now)
{
    if (! songFolderProblem.empty())
        lookAtSongFolderCreation();

    // Taken before the registry is read: an endpoint attached ahead that the registry no longer
    // lists has gone, and one attached after this look is left for the next discovery.
    const auto attachedAhead = drainer.attachedAhead();
    std::vector<velmoran::bridge::CaptureEndpoint> live;
    try
    {
        live = SharedCaptureReader::discover();
    }
    catch (const velmoran::bridge::RegistryHeldByAnotherUser& error)
    {
        reportRegistryBlocked (error.what());
        nextDiscovery = now + kDiscoveryPeriod;
        return;
    }

    if (! registryBlocked.empty())
    {
        registryBlocked.clear();
        clearErrorAfterStoredPass();
    }

    std::unordered_set<std::string> newSeen;
    for (const auto& endpoint : live)
        newSeen.insert (endpoint.channelName);

    seenChannels = std::move (newSeen);
    std::erase_if (setUpFailures, [this] (const auto& entry) { return ! seenChannels.contains (entry.first); });
    std::erase_if (heldElsewhere, [this] (const auto& entry) { return ! seenChannels.contains (entry.first); });

    // Endpoints that went away end first: a plug-in that renamed its song announces a new
    // endpoint whose set-up renames the song folder, and the old endpoint's pass must be
    // stored in that folder before it moves.
    for (const auto& channel : channelNames())
        if (! seenChannels.contains (channel))
            endGoneEndpoint (channel);

    // So does a plug-in that connected and went while the worker was busy: what it published
    // is in its ring, drained from its announcement on, and is stored like any other pass.
    for (const auto& endpoint : attachedAhead)
    {
        if (seenChannels.contains (endpoint.channelName))
            continue;

        try
        {
            setUpEndpoint (endpoint);
            endGoneEndpoint (endpoint.channelName);
        }
        catch (const std::exception& error)
        {
            reportServiceError (error.what());
        }
    }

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
            heldElsewhere.erase (endpoint.channelName);
        }
        catch (const velmoran::bridge::RingHeldElsewhere&)
        {
            reportHeldElsewhere (endpoint);
        }
        catch (const ManifestDamaged& damaged)
        {
            // The song's own problem, said once: its passes wait for the manifest to be restored.
            setUpFailures.erase (endpoint.channelName);
            noteSongProblem (damaged.problem());
        }
        catch (const std::exception& error)
        {
            reportSetUpFailure (endpoint.channelName, setUpProblemText (endpoint, error));
        }
    }

    forgetProblemsOfVanishedSongs();
    nextDiscovery = now + kDiscoveryPeriod;
}

//==============================================================================
void CaptureWorker::pump (LiveEndpoint& endpoint)
{
    auto& tracker = *endpoint.tracker;
    const bool held = service.paused.load (std::memory_order_relaxed) || service.storageFull;
    tracker.setSuspended (held || libraryMissing, libraryMissing ? "Library folder not available" : "Capture paused");

    while (endpoint.ring->next (*packet))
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

    for (const auto& [song, problem] : songProblems)
        next.songProblems.push_back (problem);

    for (const auto& [channel, why] : heldElsewhere)
        next.heldElsewhere.push_back (why);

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
        showAsCurrent (next, *shown);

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
    resume, reset) or plug-ins announced endpoints, which are then discovered at once. While songs
    wait for their catch-up, it only looks whether any of that happened. */
void CaptureWorker::wait()
{
    auto period = std::chrono::duration_cast<Clock::duration> (kNoEndpointWait);
    if (catchUpDue())
        period = Clock::duration::zero();
    else if (! endpoints.empty())
        period = anyCapturing() ? std::chrono::duration_cast<Clock::duration> (kCapturingWait)
                                : std::chrono::duration_cast<Clock::duration> (kIdleWait);

    std::unique_lock lock (service.wakeMutex);
    service.wakeCondition.wait_for (lock, stopToken, period, [this] { return service.wakeRequested || endpointsAnnounced; });

    if (endpointsAnnounced)
        nextDiscovery = Clock::now();

    service.wakeRequested = false;
    endpointsAnnounced = false;
}

/** Called on the drainer's thread. */
void CaptureWorker::announceEndpoints()
{
    {
        const std::lock_guard lock (service.wakeMutex);
        endpointsAnnounced = true;
    }

    service.wakeCondition.notify_all();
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
    service.published.heldElsewhere.clear();
}

void CaptureWorker::reportServiceError (const std::string& message)
{
    reportProblem ("Service error", message);
}

void CaptureWorker::reportProblem (const std::string& title, const std::string& message)
{
    {
        const std::lock_guard lock (service.stateMutex);
        service.published.errorMessage = message;
    }

    service.emit (ActivityKind::Problem, title, message);
}

/** A stored pass, or the library back in its place, shows that capture works again, so the
    service's problem goes; an endpoint that still cannot be set up keeps its own, and so does a
    library that still takes no new song folder. */
void CaptureWorker::clearErrorAfterStoredPass()
{
    const std::lock_guard lock (service.stateMutex);
    service.published.errorMessage = ! setUpFailures.empty() ? setUpFailures.begin()->second : songFolderProblem;
}

/** Whether the library can take a new song folder: looked at when the worker starts and, while
    it cannot, at every discovery, so that its problem goes as soon as the library can again. */
void CaptureWorker::lookAtSongFolderCreation()
{
    const auto reason = songFolderCreationProblem (service.libraryRoot);
    const bool couldNot = ! songFolderProblem.empty();

    songFolderProblem = reason.empty() ? std::string()
                                       : "DRAVLIN cannot create song folders in " + service.libraryRoot.string()
                                             + ", so new songs will not be captured. Allow writing to this folder or "
                                               "choose another one. (" + reason + ")";

    if (! songFolderProblem.empty() && ! couldNot)
        reportProblem ("Library not writable", songFolderProblem);
    else if (songFolderProblem.empty() && couldNot)
    {
        clearErrorAfterStoredPass();
        service.emit (ActivityKind::Resumed, "Library writable", "New songs can be captured");
    }
}

/** The song of a stored pass is the one just captured, also when the pass was read in one go
    (played whole while the worker was busy) and so never seen capturing by a snapshot: the window
    shows it, and a Latest Edits reset acts on it. A song that captures meanwhile still wins at the
    next snapshot. */
void CaptureWorker::noteStoredPass (const PassTracker& tracker)
{
    clearErrorAfterStoredPass();

    const std::lock_guard lock (service.stateMutex);
    showAsCurrent (service.published, tracker);
}

/** A song's problem is logged when it appears or changes, and once more when it is over. */
void CaptureWorker::noteSongProblem (SongProblem problem)
{
    const auto found = songProblems.find (problem.songDirectory);

    if (problem.message.empty())
    {
        if (found == songProblems.end())
            return;

        songProblems.erase (found);
        service.emit (ActivityKind::MixUpdated, "Mixes rebuilt", mixesFollowAgainText (problem.songDirectory));
        return;
    }

    if (found != songProblems.end() && found->second.message == problem.message)
        return;

    service.emit (ActivityKind::Problem, problem.title, problem.message);
    songProblems.insert_or_assign (problem.songDirectory, std::move (problem));
}

/** A song deleted or renamed by hand takes its problem with it. */
void CaptureWorker::forgetProblemsOfVanishedSongs()
{
    std::erase_if (songProblems, [] (const auto& entry)
    {
        std::error_code error;
        return fs::symlink_status (entry.first, error).type() == fs::file_type::not_found;
    });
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

/** Nothing can be captured while another user's object holds the registry's name: said once, not
    at every discovery, and shown until the registry can be opened again. */
void CaptureWorker::reportRegistryBlocked (const std::string& message)
{
    if (message == registryBlocked)
        return;

    registryBlocked = message;
    reportProblem ("Capture blocked", message);
}

/** A ring that another studio of the user reads is left to it (a second reader would split every
    pass between the two). Said once while the endpoint stays, and shown as long as it stays; tried
    again at every discovery, so the ring is taken over once the other studio lets it go. */
void CaptureWorker::reportHeldElsewhere (const velmoran::bridge::CaptureEndpoint& endpoint)
{
    const auto why = trackerLabel (endpoint) + " is captured by another DRAVLIN studio running for you: "
                     "its passes go to that studio's library, not to this one";
    if (heldElsewhere.emplace (endpoint.channelName, why).second)
        service.emit (ActivityKind::Info, "Bridge held by another studio", why);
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
