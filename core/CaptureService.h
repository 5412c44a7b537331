#pragma once

#include "CaptureStateFiles.h"
#include "StorageSafety.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace tolv::studio
{

/** A song whose mixes do not follow every pass it stored: a mix could not be rendered and stays
    as it was. The problem lasts until both mixes are rendered again. */
struct SongProblem
{
    std::filesystem::path songDirectory;
    std::string title;      // what happened, in a few words
    std::string message;    // the song, the file at fault, what to do, then the reason
};

/** What the window polls: the capture state of one library folder, copied whole. */
struct CaptureServiceSnapshot
{
    std::filesystem::path libraryDirectory;
    std::filesystem::path currentSongDirectory;
    std::filesystem::path fullMixFile;
    std::filesystem::path latestEditsFile;
    std::string currentSongLabel;
    std::string errorMessage;    // cleared when a pass is stored or the library is back, unless an endpoint still cannot be set up
    std::vector<SongProblem> songProblems;
    std::vector<std::filesystem::path> liveSongDirectories;
    std::vector<std::string> heldElsewhere;    // why each song that another studio of the user captures is not captured here
    std::uint64_t connectedBridgeCount = 0;
    std::uint64_t capturingCount = 0;
    TimingMetadata timing;
    StorageStatus storage;
    std::string pauseReason;
    bool paused = false;
    bool storageFull = false;
    bool running = false;
};

enum class ActivityKind : std::uint32_t
{
    Connected = 0,
    Info = 1,
    Discarded = 2,
    MixUpdated = 3,
    Paused = 4,
    Resumed = 5,
    Problem = 6
};

/** One entry of the service's activity log. */
struct CaptureActivity
{
    std::chrono::system_clock::time_point time;
    ActivityKind kind = ActivityKind::Info;
    std::string title;
    std::string detail;
};

/** Runs capture for one library folder: a worker thread turns every playback pass that a
    bridge publishes into segment WAVs, revision manifests and the two rendered mixes.

    Every public operation is thread-safe and cheap except stop, which waits until the
    worker has stored every open pass (a render of the start-up catch-up ends at once, its song
    left for the next start), and a start during such a stop, which waits for it.
*/
class CaptureService
{
public:
    /** Called on the worker in the middle of storing every pass: its segment is committed,
        its mixes are not yet rendered. Tests keep the worker busy there. */
    using StoringHook = std::function<void()>;

    /** Called on the worker between the blocks of every render of the start-up catch-up, with
        the worker's stop token. Tests hold the worker there. */
    using CatchUpHook = std::function<void (const std::stop_token&)>;

    /** The studio runs every library with the default limits (25 GiB budget, 10 GiB free);
        the space query lets a library be measured against another volume's free space. */
    explicit CaptureService (std::filesystem::path libraryFolder,
                             StorageLimits limits = {},
                             StorageSafety::AvailableSpaceQuery availableSpace = {},
                             StoringHook whileStoring = {},
                             CatchUpHook whileCatchingUp = {});

    ~CaptureService();

    CaptureService (const CaptureService&) = delete;
    CaptureService& operator= (const CaptureService&) = delete;

    void start();
    void stop();

    void setPaused (bool shouldPause);
    bool isPaused() const;

    void resetLatestEdits();

    CaptureServiceSnapshot snapshot() const;
    std::vector<CaptureActivity> recentActivities() const;

    class Impl;

private:
    std::unique_ptr<Impl> impl;
};

} // namespace tolv::studio
