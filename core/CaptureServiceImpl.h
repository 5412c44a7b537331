#pragma once

#include "CaptureService.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tolv::studio
{

/** The capture service's state, shared by its public operations and its worker thread. */
class CaptureService::Impl
{
public:
    Impl (std::filesystem::path libraryFolder, StorageLimits limits, StorageSafety::AvailableSpaceQuery availableSpace,
          StoringHook storingHook, CatchUpHook catchUpHook);
    ~Impl();

    void start();
    void stop();
    void emit (ActivityKind kind, std::string title, std::string detail);

    /** Ends the worker's wait at once, so that a pause, resume or reset takes effect now. */
    void wakeWorker();
    void restoreLatestVisibleMix();

    /** Makes every song's asset folders and README files, moving mixes of the older layout. */
    void makeAssetFolders();

    /** The worker thread's body: runs until stop is requested, then stores every open pass. */
    void run (std::stop_token stopToken);

    std::filesystem::path libraryRoot;
    StorageSafety storage;
    StoringHook whileStoring;
    CatchUpHook whileCatchingUp;
    std::mutex stateMutex;
    std::mutex lifecycleMutex;    // held by start and stop for their whole run, so one never overlaps the other
    std::mutex wakeMutex;         // guards wakeRequested
    std::condition_variable_any wakeCondition;
    bool wakeRequested = false;
    std::atomic<bool> paused { false };
    std::atomic<bool> resetRequested { false };
    // Worker only: written and read by the worker thread alone.
    bool storageFull = false;
    std::uint64_t requiredBytes = 0;
    std::string pauseReason;
    StorageStatus storageStatus;
    std::jthread worker;
    // Guarded by stateMutex.
    CaptureServiceSnapshot published;
    std::vector<CaptureActivity> activities;
};

} // namespace tolv::studio
