#pragma once

// A library as an earlier studio left it, with songs whose mixes lag their stored passes, and the
// capture service of the studio that starts on it.

#include "PassTrackerTestSupport.h"

#include "ScopedCaptureNamespace.h"
#include "SongAssets.h"

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sys/wait.h>

namespace tolv::studio::test
{

using CommitPoint = PassTracker::CommitPoint;

inline std::string mixesFollowAgain (const std::string& folderName)
{
    return folderName + ": the mixes play every stored pass again";
}

inline int problemActivities (const CaptureService& service)
{
    int count = 0;
    for (const auto& activity : service.recentActivities())
        count += activity.kind == ActivityKind::Problem ? 1 : 0;
    return count;
}

inline int partialFilesBelow (const fs::path& folder)
{
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator (folder))
        count += entry.path().extension() == ".partial" ? 1 : 0;
    return count;
}

/** Whether a new file for the target is being written: its name, a dot, a name of its own and ".partial". */
inline bool writingNewFileFor (const fs::path& target)
{
    const auto prefix = target.filename().string() + ".";
    for (const auto& entry : fs::directory_iterator (target.parent_path()))
        if (const auto name = entry.path().filename().string(); name.starts_with (prefix) && entry.path().extension() == ".partial")
            return true;
    return false;
}

/** The library as an earlier studio left it, made by that studio's trackers in the test's process
    (PassTrackerTest), then the capture service of the studio that starts on it. */
class CaptureCatchUp : public PassTrackerTest
{
public:
    void SetUp() override
    {
        tolv::testing::enterTestCaptureNamespace ("tolv-catch-up");
    }

    void TearDown() override
    {
        service.reset();
        players.clear();
        tolv::testing::leaveTestCaptureNamespace();
    }

    /** The studio starts on the library, no plug-in connected, its volume as roomy as
        availableBytes says. */
    void startService (StorageLimits limits = {}, CaptureService::CatchUpHook whileCatchingUp = {})
    {
        service = std::make_unique<CaptureService> (library, limits, [this] (const fs::path&) { return availableBytes.load(); },
                                                    CaptureService::StoringHook(), std::move (whileCatchingUp));
        service->start();
    }

    bool waitForActivity (const std::string& title, const std::string& detail)
    {
        const bool seen = waitUntil ([&] { return countActivities (*service, title, detail) >= 1; });
        if (! seen)
            ADD_FAILURE() << "no activity \"" << title << " / " << detail << "\"; log:\n" << describeActivities (*service);
        return seen;
    }

    /** Another song of the library, with a tracker of its own. */
    std::unique_ptr<PassTracker> openSong (const std::string& name, std::uint8_t number)
    {
        auto id = songId;
        id[0] = number;
        return std::make_unique<PassTracker> (PassTracker::Song { id, name + " (240517)", resolveSongDirectory (library, id, name, "240517") },
                                              services());
    }

    /** Plays a pass in a child process that stops dead once its store reaches the point, as a
        studio killed there; false when the store never got there. */
    bool storeStoppedAt (CommitPoint point, std::int64_t start, std::int64_t frames, int seed)
    {
        const auto child = ::fork();
        if (child == 0)
        {
            auto s = services();
            s.afterCommitPoint = [point] (CommitPoint reached) { if (reached == point) ::_exit (0); };
            try
            {
                auto tracker = open (std::move (s));
                play (*tracker, start, frames, seed);
                stop (*tracker);
            }
            catch (...)
            {
            }
            ::_exit (1);
        }

        int status = 0;
        ::waitpid (child, &status, 0);
        return WIFEXITED (status) && WEXITSTATUS (status) == 0;
    }

    /** Stores a pass of the test's song whole. */
    void store (std::int64_t start, std::int64_t frames, int seed)
    {
        auto tracker = open();
        play (*tracker, start, frames, seed);
        stop (*tracker);
    }

    /** The first pass of "Night" stored whole, its second (over bar 1) stopped after its manifest:
        the song is due for the catch-up. */
    void leaveSongDue()
    {
        store (0, 3 * bar + 100, 1);
        ASSERT_TRUE (storeStoppedAt (CommitPoint::SegmentRecorded, bar, bar + 100, 2));
        ASSERT_FALSE (renderRulesAreCurrent (song));
    }

    /** Both mixes of "Night" play both passes, and the marker vouches for them. */
    void expectSongCaughtUp()
    {
        EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (1, 0, 3 * bar));
        expectNewestTakeAtEveryFrame (latestEditsPath (song), { { 1, 0, 3 * bar }, { 2, bar, 2 * bar } }, 3 * bar);
        EXPECT_TRUE (renderRulesAreCurrent (song));
    }

    /** The studio starts with its worker held inside the first render, between its blocks, until
        the stop is asked for; the future is ready once the worker is held there, the new Full Mix
        being written. */
    std::future<void> startHeldInTheFirstRender()
    {
        mixesBeforeTheStart = { readFile (latestFullMixPath (song)), readFile (latestEditsPath (song)) };
        auto rendering = std::make_shared<std::promise<void>>();
        auto started = rendering->get_future();
        startService ({}, [this, rendering, held = false] (const std::stop_token& stopToken) mutable
        {
            // The stop is asked before the render opens its file, too.
            if (held || ! writingNewFileFor (latestFullMixPath (song)))
                return;
            held = true;
            rendering->set_value();
            std::mutex mutex;
            std::condition_variable_any stopAsked;
            std::unique_lock lock (mutex);
            stopAsked.wait (lock, stopToken, [] { return false; });
        });
        return started;
    }

    /** Waits until the studio started by startHeldInTheFirstRender is held in the render. */
    void waitUntilHeldInTheRender (std::future<void>& started)
    {
        ASSERT_EQ (started.wait_for (std::chrono::seconds (15)), std::future_status::ready)
            << "the render of the new Full Mix had not begun; log:\n" << describeActivities (*service);
    }

    /** Stops the studio held by startHeldInTheFirstRender: both mixes stay as they were, nothing
        half-written is left, no problem is reported, and the song is still due. */
    void stopDuringTheRender (std::future<void> started)
    {
        const auto& [fullBefore, editsBefore] = mixesBeforeTheStart;
        ASSERT_NO_FATAL_FAILURE (waitUntilHeldInTheRender (started));
        service->stop();

        EXPECT_TRUE (readFile (latestFullMixPath (song)) == fullBefore) << "the Full Mix was rewritten";
        EXPECT_TRUE (readFile (latestEditsPath (song)) == editsBefore) << "Latest Edits was rewritten";
        EXPECT_TRUE (waitUntil ([&] { return partialFilesBelow (song) == 0; })) << "the stopped render's file was not removed";
        EXPECT_FALSE (renderRulesAreCurrent (song));
        EXPECT_EQ (countActivities (*service, "Mixes rebuilt"), 0) << describeActivities (*service);
        EXPECT_EQ (problemActivities (*service), 0) << describeActivities (*service);
        EXPECT_TRUE (service->snapshot().songProblems.empty());
    }

    /** The plug-in of "Night" connects, then plays the rest of the script; returns once it has
        connected, before the studio starts. */
    void connectNight (const std::string& rest)
    {
        const auto connected = library / "connected";
        players.push_back (startPlayer ("song 0102030405060708090a0b0c0d0e0f10 Night 240517; timing 4800 240 4 4; speed 8; connect; "
                                        "mark " + connected.string() + "; " + rest));
        ASSERT_TRUE (waitUntil ([&] { return fs::exists (connected); }));
    }

    std::pair<std::string, std::string> mixesBeforeTheStart;    // the Full Mix and Latest Edits
    std::atomic<std::uint64_t> availableBytes { std::uint64_t (1) << 42 };
    std::unique_ptr<CaptureService> service;
    std::vector<std::unique_ptr<ChildProgram>> players;
};


} // namespace tolv::studio::test
