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
    Impl (std::filesystem::path libraryFolder, StorageLimits limits, StorageSafety::AvailableSpaceQuery availableSpace);
    ~Impl();

    void start();
    void stop();
    void emit (ActivityKind kind, std::string title, std::string detail);
    void restoreLatestVisibleMix();

    /** The worker thread's body: runs until stop is requested, then stores every open pass. */
    void run (std::stop_token stopToken);

    std::filesystem::path libraryRoot;
    StorageSafety storage;
    std::mutex stateMutex;
    std::mutex lifecycleMutex;
    std::mutex wakeMutex;
    std::condition_variable_any wakeCondition;
    std::atomic<bool> paused { false };
    std::atomic<bool> resetRequested { false };
    bool storageFull = false;
    std::uint64_t requiredBytes = 0;
    std::string pauseReason;
    StorageStatus storageStatus;
    std::jthread worker;
    CaptureServiceSnapshot published;
    std::vector<CaptureActivity> activities;
};

} // namespace tolv::studio
