#include "CaptureServiceImpl.h"

#include "SongAssets.h"
#include "SongFolders.h"

#include <algorithm>
#include <optional>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

constexpr std::size_t kActivityLogSize = 100;

StorageStatus unmeasuredStorage (StorageLimits limits)
{
    StorageStatus status;
    status.budgetBytes = limits.budgetBytes;
    status.minimumFreeBytes = limits.minimumFreeBytes;
    return status;
}

/** When a song's newest mix was written; nullopt when it has none or a time cannot be read. */
std::optional<fs::file_time_type> latestMixTime (const fs::path& fullMix, const fs::path& edits)
{
    std::optional<fs::file_time_type> latest;

    for (const auto& mix : { fullMix, edits })
    {
        std::error_code error;
        if (! fs::is_regular_file (mix, error))
            continue;

        const auto time = fs::last_write_time (mix, error);
        if (error)
            return std::nullopt;

        latest = latest ? std::max (*latest, time) : time;
    }

    return latest;
}

bool holdsSongIdentity (const fs::directory_entry& entry)
{
    std::error_code error;
    return entry.is_directory (error) && ! error && fs::is_regular_file (entry.path() / ".tolv-song-id", error);
}

/** Calls the visitor with every song folder of the library; unreadable entries are passed over. */
template <typename Visitor>
void forEachSongFolder (const fs::path& library, Visitor&& visit)
{
    std::error_code error;
    for (fs::directory_iterator it (library, error), end; ! error && it != end; it.increment (error))
        if (holdsSongIdentity (*it))
            visit (it->path());
}

/** The mix where it is kept, or at its place in the older layout until the worker moves it. */
fs::path placedMix (const fs::path& current, const fs::path& older)
{
    std::error_code error;
    return ! fs::is_regular_file (current, error) && fs::is_regular_file (older, error) ? older : current;
}

} // namespace

//==============================================================================
CaptureService::Impl::Impl (fs::path libraryFolder, StorageLimits limits,
                             StorageSafety::AvailableSpaceQuery availableSpace, StoringHook storingHook, CatchUpHook catchUpHook)
    : libraryRoot (fs::absolute (libraryFolder)),
      storage (libraryRoot, limits, std::move (availableSpace)),
      whileStoring (std::move (storingHook)),
      whileCatchingUp (std::move (catchUpHook)),
      storageStatus (unmeasuredStorage (limits))
{
    published.libraryDirectory = libraryRoot;
    published.storage = storageStatus;
    restoreLatestVisibleMix();
}

CaptureService::Impl::~Impl()
{
    stop();
}

// Runs on the thread that creates the service, the message thread: it only looks. The asset
// folders are made by the worker (makeAssetFolders), since a library of thousands of songs
// made by hand would hold the window for seconds.
void CaptureService::Impl::restoreLatestVisibleMix()
{
    std::optional<fs::file_time_type> chosenTime;

    forEachSongFolder (libraryRoot, [&] (const fs::path& folder)
    {
        const auto full = latestFullMixPath (folder);
        const auto edits = latestEditsPath (folder);
        const auto time = latestMixTime (placedMix (full, folder / "Latest Full Mix.wav"), placedMix (edits, folder / "Latest Edits.wav"));

        if (time && (! chosenTime || *time > *chosenTime))
        {
            chosenTime = time;
            published.currentSongDirectory = folder;
            published.currentSongLabel = folder.filename().string();
            published.fullMixFile = full;
            published.latestEditsFile = edits;
            published.timing = loadTimingMetadata (folder);
        }
    });
}

void CaptureService::Impl::makeAssetFolders()
{
    forEachSongFolder (libraryRoot, [] (const fs::path& folder)
    {
        // A song whose asset folders cannot be made (a file named "Mix", say) is passed over:
        // it must not keep the library from being captured. So is another user's song in a
        // shared library: it is theirs to write into.
        if (! isOwnToWriteInto (folder))
            return;

        try
        {
            ensureSongAssetDirectories (folder);
        }
        catch (const std::exception&)
        {
        }
    });
}

void CaptureService::Impl::start()
{
    const std::lock_guard lock (lifecycleMutex);

    if (! worker.joinable())
        worker = std::jthread ([this] (std::stop_token stopToken) { run (stopToken); });
}

// The lock is held through the join: a start while the worker is still storing its passes
// would otherwise run a second worker on the library, whose start-up clean-up deletes the
// first one's open segment. A start or stop meanwhile waits until the worker has ended.
void CaptureService::Impl::stop()
{
    const std::lock_guard lock (lifecycleMutex);

    if (! worker.joinable())
        return;

    worker.request_stop();
    wakeCondition.notify_all();
    worker.join();
    worker = std::jthread();
}

void CaptureService::Impl::wakeWorker()
{
    {
        const std::lock_guard lock (wakeMutex);
        wakeRequested = true;
    }

    wakeCondition.notify_all();
}

void CaptureService::Impl::emit (ActivityKind kind, std::string title, std::string detail)
{
    const std::lock_guard lock (stateMutex);
    activities.insert (activities.begin(),
                       CaptureActivity { std::chrono::system_clock::now(), kind, std::move (title), std::move (detail) });

    if (activities.size() > kActivityLogSize)
        activities.resize (kActivityLogSize);
}

//==============================================================================
CaptureService::CaptureService (fs::path libraryFolder, StorageLimits limits,
                                StorageSafety::AvailableSpaceQuery availableSpace, StoringHook whileStoring,
                                CatchUpHook whileCatchingUp)
    : impl (std::make_unique<Impl> (std::move (libraryFolder), limits, std::move (availableSpace), std::move (whileStoring),
                                    std::move (whileCatchingUp)))
{
}

CaptureService::~CaptureService() = default;

void CaptureService::start()
{
    impl->start();
}

void CaptureService::stop()
{
    impl->stop();
}

void CaptureService::setPaused (bool shouldPause)
{
    if (impl->paused.exchange (shouldPause, std::memory_order_relaxed) == shouldPause)
        return;

    impl->wakeWorker();

    if (shouldPause)
        impl->emit (ActivityKind::Paused, "Capture paused", "No new audio will be committed");
    else
        impl->emit (ActivityKind::Resumed, "Capture resumed", "Waiting for playback");
}

bool CaptureService::isPaused() const
{
    return impl->paused.load (std::memory_order_relaxed);
}

void CaptureService::resetLatestEdits()
{
    impl->resetRequested.store (true, std::memory_order_relaxed);
    impl->wakeWorker();
}

CaptureServiceSnapshot CaptureService::snapshot() const
{
    const std::lock_guard lock (impl->stateMutex);
    return impl->published;
}

std::vector<CaptureActivity> CaptureService::recentActivities() const
{
    const std::lock_guard lock (impl->stateMutex);
    return impl->activities;
}

} // namespace tolv::studio
