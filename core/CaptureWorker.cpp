#include "CaptureServiceImpl.h"

#include "MixRenderer.h"
#include "PassTracker.h"
#include "SongAssets.h"
#include "SongFolders.h"

#include <cmath>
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
constexpr auto kStreamEndTimeout = std::chrono::seconds (1);
constexpr auto kCapturingWait = std::chrono::milliseconds (2);
constexpr auto kIdleWait = std::chrono::milliseconds (100);
constexpr auto kNoEndpointWait = std::chrono::seconds (2);
constexpr double kLowestSampleRate = 1.0;
constexpr double kHighestSampleRate = 768000.0;
constexpr double kTempoTolerance = 1e-4;
constexpr double kCrossfadeMs = 5.0;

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

std::string trackerLabel (const CaptureEndpoint& endpoint)
{
    if (endpoint.displayName.empty())
        return idHex (endpoint.projectId).substr (0, 8);

    if (endpoint.creationDate.empty())
        return endpoint.displayName;

    return endpoint.displayName + " (" + endpoint.creationDate + ")";
}

AudioBlockObservation observationOf (const SharedCapturePacket& packet)
{
    const auto& transport = packet.transport;
    return { packet.sequence,      transport.timeInSamples, packet.frameCount,
             transport.ppqPosition, transport.lastBarStartPpq, transport.bpm,
             transport.sampleRate,  transport.numerator,       transport.denominator };
}

//==============================================================================
/** One run of the capture worker: the pass trackers of the live endpoints and the loop that
    drives them, from start-up to the storing of every open pass at stop. */
class CaptureWorker
{
public:
    CaptureWorker (CaptureService::Impl& serviceToUse, std::stop_token token)
        : service (serviceToUse), stopToken (std::move (token))
    {
    }

    void run();

private:
    using TrackerMap = std::unordered_map<std::string, std::unique_ptr<PassTracker>>;

    bool startUp();
    void iterate();
    void checkStorage (Clock::time_point now);
    void discover (Clock::time_point now);
    void setUpTracker (const CaptureEndpoint& endpoint);
    void finishPeersOf (const CaptureEndpoint& endpoint);
    void relocatePeersOf (const PassTracker& tracker);
    void renderOutdatedMixes (PassTracker& tracker);
    void endGoneTracker (const std::string& channel);
    void cleanUpEmptySong (const fs::path& songDirectory, bool identityChanged);
    void pump (PassTracker& tracker);
    void updateSuspension (PassTracker& tracker);
    void handlePacket (PassTracker& tracker);
    void recordTiming (PassTracker& tracker);
    void capturePlayingPacket (PassTracker& tracker);
    void rejectPacket (PassTracker& tracker);
    void openSegment (PassTracker& tracker);
    void resetLatestEdits();
    void publishSnapshot();
    void wait();
    void finishAll();

    /** Runs one step of the loop; a failure ends the step, is logged with the title, and
        the loop goes on. */
    template <typename Step>
    void guarded (const char* title, Step&& step);

    /** Work on one tracker; a failure drops the tracker with its unfinished pass. */
    template <typename Step>
    void onTracker (const std::string& channel, Step&& step);

    void reportServiceError (const std::string& message);
    std::vector<std::string> channelNames() const;
    void erase (const std::string& channel);
    PassTracker* trackerFor (const fs::path& songDirectory);
    std::vector<fs::path> openSegmentFiles() const;
    bool anyCapturing() const;

    CaptureService::Impl& service;
    std::stop_token stopToken;
    TrackerMap trackers;
    RingDrainer drainer;    // after the trackers, so it stops before their rings go
    std::unordered_set<std::string> seenChannels;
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
        onTracker (channel, [&] (PassTracker& tracker) { pump (tracker); });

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
    const auto endpoints = SharedCaptureReader::discover();

    std::unordered_set<std::string> newSeen;
    for (const auto& endpoint : endpoints)
        newSeen.insert (endpoint.channelName);

    seenChannels = std::move (newSeen);

    // Endpoints that went away end first: a plug-in that renamed its song announces a new
    // endpoint whose set-up renames the song folder, and the old endpoint's pass must be
    // stored in that folder before it moves.
    for (const auto& channel : channelNames())
        if (! seenChannels.contains (channel))
            endGoneTracker (channel);

    // One endpoint that cannot be set up (a damaged song folder, say) must not keep the
    // others from being captured: each is set up on its own.
    for (const auto& endpoint : endpoints)
        if (! trackers.contains (endpoint.channelName))
            guarded ("Service error", [&] { setUpTracker (endpoint); });

    nextDiscovery = now + kDiscoveryPeriod;
}

void CaptureWorker::setUpTracker (const CaptureEndpoint& endpoint)
{
    finishPeersOf (endpoint);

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

    auto tracker = std::make_unique<PassTracker> (SharedCaptureReader (endpoint), std::move (services));
    tracker->label = trackerLabel (endpoint);
    tracker->songDirectory = resolveSongDirectory (service.libraryRoot, endpoint.projectId,
                                                   endpoint.displayName, endpoint.creationDate);
    tracker->captureOrdinal = loadCaptureOrdinal (tracker->songDirectory);
    tracker->timing = loadTimingMetadata (tracker->songDirectory);
    fs::create_directories (tracker->songDirectory / "segments");
    tracker->reloadCurrentRevision();
    renderOutdatedMixes (*tracker);
    relocatePeersOf (*tracker);

    tracker->emit (ActivityKind::Connected, "Bridge connected", tracker->label);

    auto& inserted = *trackers.emplace (endpoint.channelName, std::move (tracker)).first->second;
    drainer.add (inserted.ring);
}

/** Another endpoint of the same song under another name (the plug-in's replacement endpoint
    after a rename) stores its open pass before the new endpoint's set-up can move the song
    folder under it. A duplicated track keeps the name, so its peers' passes go on. */
void CaptureWorker::finishPeersOf (const CaptureEndpoint& endpoint)
{
    std::vector<std::string> peers;
    for (const auto& [channel, peer] : trackers)
        if (peer->endpoint().projectId == endpoint.projectId && peer->endpoint().displayName != endpoint.displayName
            && peer->writer != nullptr)
            peers.push_back (channel);

    for (const auto& channel : peers)
        onTracker (channel, [this] (PassTracker& tracker)
        {
            pump (tracker);
            tracker.finish ("Song folder changed", CaptureEndReason::StreamEnded);
        });
}

void CaptureWorker::relocatePeersOf (const PassTracker& tracker)
{
    for (auto& [channel, peer] : trackers)
    {
        std::error_code error;
        if (peer->endpoint().projectId == tracker.endpoint().projectId
            && peer->songDirectory != tracker.songDirectory && ! fs::exists (peer->songDirectory, error))
            peer->relocate (tracker.songDirectory);
    }
}

void CaptureWorker::renderOutdatedMixes (PassTracker& tracker)
{
    if (tracker.renderRulesAreCurrent() || tracker.manifest.segments.empty())
        return;

    const auto full = MixPlanner::strongestSinglePassFullMix (tracker.manifest);
    const auto edits = MixPlanner::latestEdits (tracker.manifest);
    if (full.slices.empty() || edits.slices.empty())
        return;

    const auto rate = full.slices.front().sampleRate;
    MixRenderer::render (full, tracker.songDirectory, latestFullMixPath (tracker.songDirectory), rate, kCrossfadeMs);
    MixRenderer::render (edits, tracker.songDirectory, latestEditsPath (tracker.songDirectory), rate, kCrossfadeMs);
    tracker.markRenderRulesCurrent();
    tracker.emit (ActivityKind::MixUpdated, "Mixes rebuilt", "Updated capture rules");
}

void CaptureWorker::endGoneTracker (const std::string& channel)
{
    auto found = trackers.find (channel);
    if (found == trackers.end())
        return;

    const auto songDirectory = found->second->songDirectory;
    bool identityChanged = false;

    onTracker (channel, [&] (PassTracker& tracker)
    {
        // Whatever the writer published before it ended is still in the ring.
        pump (tracker);
        identityChanged = tracker.ring.reader().termination() == EndpointTermination::SongIdentityChanged;

        if (identityChanged)
            tracker.finish ("Song identity changed", CaptureEndReason::Cancelled);
        else
            tracker.finish ("Bridge disconnected", CaptureEndReason::StreamEnded);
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
void CaptureWorker::pump (PassTracker& tracker)
{
    updateSuspension (tracker);

    while (tracker.ring.next (*packet))
        handlePacket (tracker);

    if (! tracker.suspended && tracker.writer != nullptr && Clock::now() - tracker.lastPacketTime > kStreamEndTimeout)
        tracker.finish ("Playback stream ended", CaptureEndReason::StreamEnded);
}

void CaptureWorker::updateSuspension (PassTracker& tracker)
{
    const bool paused = service.paused.load (std::memory_order_relaxed);
    const bool shouldSuspend = paused || service.storageFull;

    if (shouldSuspend == tracker.suspended)
        return;

    if (shouldSuspend)
    {
        tracker.finish ("Capture paused", CaptureEndReason::Cancelled);
        tracker.suspended = true;
    }
    else
    {
        tracker.engine.reset();
        tracker.sequenceKnown = false;
        tracker.suspended = false;
    }
}

void CaptureWorker::handlePacket (PassTracker& tracker)
{
    tracker.lastPacketTime = Clock::now();

    if (tracker.suspended)
        return;

    if (! isValidPacket (*packet))
    {
        rejectPacket (tracker);
        return;
    }

    recordTiming (tracker);

    const bool gap = tracker.sequenceKnown && packet->sequence != tracker.expectedSequence;
    tracker.expectedSequence = packet->sequence + 1;
    tracker.sequenceKnown = true;

    const bool playing = (packet->transport.flags & velmoran::bridge::TransportFlags::Playing) != 0;

    if (playing && packet->frameCount > 0)
        capturePlayingPacket (tracker);
    else if (gap)
        tracker.finish ("Packet gap at stop", CaptureEndReason::Discontinuity);
    else
        tracker.finish ("Playback stopped", CaptureEndReason::PlaybackStopped);
}

void CaptureWorker::recordTiming (PassTracker& tracker)
{
    const auto& transport = packet->transport;
    const TimingMetadata seen { transport.bpm, transport.numerator, transport.denominator };

    if (isUsable (seen) && timingDiffers (tracker.timing, seen))
    {
        tracker.timing = seen;
        saveTimingMetadata (tracker.songDirectory, seen);
    }
}

void CaptureWorker::capturePlayingPacket (PassTracker& tracker)
{
    tracker.capturing = true;

    ObservationResult result;
    try
    {
        result = tracker.engine.observe (observationOf (*packet));
    }
    catch (const std::invalid_argument&)
    {
        // Refused while no run is open: nothing of a pass is lost.
        rejectPacket (tracker);
        return;
    }

    if (result.closedRun)
    {
        // A block the engine refuses ends the open run as a discontinuity and joins no run:
        // the complete bars before it are kept, its own audio belongs to no segment.
        if (! tracker.engine.hasOpenRun())
        {
            tracker.finalizeCandidate (*result.closedRun, "Invalid Bridge packet");
            rejectPacket (tracker);
            return;
        }

        const bool timingChanged = result.closedRun->reason == CaptureEndReason::TimingChanged;
        tracker.finalizeCandidate (*result.closedRun, timingChanged ? "Timing revision changed" : "Capture discontinuity");

        if (timingChanged)
            tracker.beginNewRevision (tracker.endpoint().projectId);
    }

    if (tracker.writer == nullptr)
        openSegment (tracker);

    const auto samples = static_cast<std::size_t> (packet->frameCount) * velmoran::bridge::captureChannelCount;
    tracker.writer->appendInterleaved (std::span<const float> (packet->samples.data(), samples));
}

/** Ends the pass (keeping its complete bars) because of a packet that cannot be captured. */
void CaptureWorker::rejectPacket (PassTracker& tracker)
{
    tracker.finish ("Invalid Bridge packet", CaptureEndReason::Discontinuity);
    tracker.emit (ActivityKind::Problem, "Capture interrupted", "Invalid Bridge packet");
}

void CaptureWorker::openSegment (PassTracker& tracker)
{
    const double rate = packet->transport.sampleRate;
    if (! (rate >= kLowestSampleRate && rate <= kHighestSampleRate))
        throw std::runtime_error ("Bridge supplied an invalid sample rate");

    tracker.segmentId = randomId<16>();
    tracker.segmentPath = fs::path ("segments") / (idHex (tracker.segmentId) + ".wav");
    tracker.segmentStartSample = packet->transport.timeInSamples;
    tracker.sampleRate = static_cast<std::uint32_t> (rate);
    tracker.writer = std::make_unique<FloatWaveWriter> (tracker.songDirectory / tracker.segmentPath, tracker.sampleRate,
                                                        std::uint16_t (2));
}

//==============================================================================
void CaptureWorker::resetLatestEdits()
{
    fs::path song;
    {
        const std::lock_guard lock (service.stateMutex);
        song = service.published.currentSongDirectory;
    }


    if (auto* tracker = trackerFor (song))
    {
        tracker->finish ("Latest Edits reset", CaptureEndReason::Cancelled);
        tracker->reloadCurrentRevision();
        resetLatestEditsForManifest (service.storage, tracker->songDirectory, tracker->manifestPath, openSegmentFiles());
        tracker->manifest = ManifestStore::load (tracker->manifestPath);
        tracker->engine.reset();
        tracker->sequenceKnown = false;
        tracker->emit (ActivityKind::MixUpdated, "Latest Edits reset", "Restored from Full Mix");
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
    next.connectedBridgeCount = trackers.size();
    next.paused = service.paused.load (std::memory_order_relaxed);
    next.storageFull = service.storageFull;
    next.pauseReason = service.pauseReason;
    next.storage = service.storageStatus;
    next.running = true;

    const PassTracker* shown = nullptr;
    for (const auto& [channel, tracker] : trackers)
    {
        next.liveSongDirectories.push_back (tracker->songDirectory);
        if (tracker->capturing && ! tracker->suspended)
        {
            ++next.capturingCount;
            shown = tracker.get();
        }
    }

    if (shown != nullptr)
    {
        next.currentSongLabel = shown->label;
        next.currentSongDirectory = shown->songDirectory;
        next.fullMixFile = latestFullMixPath (shown->songDirectory);
        next.latestEditsFile = latestEditsPath (shown->songDirectory);
        next.timing = shown->timing;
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

void CaptureWorker::wait()
{
    auto period = std::chrono::duration_cast<Clock::duration> (kNoEndpointWait);
    if (! trackers.empty())
        period = anyCapturing() ? std::chrono::duration_cast<Clock::duration> (kCapturingWait)
                                : std::chrono::duration_cast<Clock::duration> (kIdleWait);

    std::unique_lock lock (service.wakeMutex);
    service.wakeCondition.wait_until (lock, stopToken, Clock::now() + period, [] { return false; });
}

void CaptureWorker::finishAll()
{
    for (const auto& channel : channelNames())
        onTracker (channel, [this] (PassTracker& tracker)
        {
            // Audio the bridge published up to now belongs to the pass that is being stored.
            pump (tracker);
            tracker.finish ("TOLV Studio stopped", CaptureEndReason::StreamEnded);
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
void CaptureWorker::onTracker (const std::string& channel, Step&& step)
{
    auto found = trackers.find (channel);
    if (found == trackers.end())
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

void CaptureWorker::erase (const std::string& channel)
{
    auto found = trackers.find (channel);
    if (found == trackers.end())
        return;

    drainer.remove (found->second->ring);
    trackers.erase (found);
}

/** A copy of the tracker keys in tracker order, for loops whose steps may erase trackers. */
std::vector<std::string> CaptureWorker::channelNames() const
{
    std::vector<std::string> names;
    for (const auto& entry : trackers)
        names.push_back (entry.first);

    return names;
}

PassTracker* CaptureWorker::trackerFor (const fs::path& songDirectory)
{
    for (auto& [channel, tracker] : trackers)
        if (tracker->songDirectory == songDirectory)
            return tracker.get();

    return nullptr;
}

std::vector<fs::path> CaptureWorker::openSegmentFiles() const
{
    std::vector<fs::path> files;
    for (const auto& [channel, tracker] : trackers)
        if (auto file = tracker->openSegmentFile(); ! file.empty())
            files.push_back (std::move (file));

    return files;
}

bool CaptureWorker::anyCapturing() const
{
    return std::any_of (trackers.begin(), trackers.end(),
                        [] (const auto& entry) { return entry.second->capturing && ! entry.second->suspended; });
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
