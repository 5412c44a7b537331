// A stop during the start-up catch-up waits for no disk: it opens nothing new and leaves the file
// of the render it ends to the process's releaser. This program holds the service's fsync and
// unlinkat where a test says (it defines them, forwarding to the C library), so it runs on its own.

#include "CaptureCatchUpFixture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <optional>
#include <sys/inotify.h>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;

/** What the test holds, and where the held calls wait. */
struct Holds
{
    std::mutex mutex;
    std::condition_variable_any changed;

    // The sync of a new file whose name starts with this is held until the worker's stop is
    // asked; the watch is read up to then, so that what it shows afterwards came after the stop.
    std::string syncHeldFor;
    std::optional<std::stop_token> workerStop;
    int createdFiles = -1;
    std::vector<std::string> createdBeforeTheStop;
    bool syncReached = false;

    // The removal of a ".partial" file (a render's) below this folder is held until the test lets it go.
    std::string removalHeldBelow;
    bool removalReached = false;
    bool removalLetGo = false;
};

Holds holds;

std::string pathOfDescriptor (int descriptor)
{
    std::error_code error;
    return fs::read_symlink ("/proc/self/fd/" + std::to_string (descriptor), error).string();
}

/** The names of the files created in the watched folders since the last look. */
std::vector<std::string> createdSince (int watch)
{
    std::vector<std::string> names;
    alignas (inotify_event) char buffer[8192];
    for (ssize_t size; (size = ::read (watch, buffer, sizeof buffer)) > 0;)
    {
        for (ssize_t at = 0; at < size;)
        {
            const auto* event = reinterpret_cast<const inotify_event*> (buffer + at);
            if (event->len > 0)
                names.emplace_back (event->name);
            at += static_cast<ssize_t> (sizeof (inotify_event) + event->len);
        }
    }
    return names;
}

void holdSyncUntilTheStop (int descriptor)
{
    std::unique_lock lock (holds.mutex);
    const auto path = pathOfDescriptor (descriptor);
    if (holds.syncHeldFor.empty() || ! path.starts_with (holds.syncHeldFor) || ! path.ends_with (".partial") || ! holds.workerStop)
        return;

    holds.syncHeldFor.clear();
    holds.syncReached = true;
    holds.changed.notify_all();
    holds.changed.wait (lock, *holds.workerStop, [] { return false; });
    holds.createdBeforeTheStop = createdSince (holds.createdFiles);
}

void holdRemovalUntilLetGo (int folder, const char* name)
{
    std::unique_lock lock (holds.mutex);
    if (holds.removalHeldBelow.empty() || ! std::string_view (name).ends_with (".partial")
        || ! pathOfDescriptor (folder).starts_with (holds.removalHeldBelow))
        return;

    holds.removalReached = true;
    holds.changed.notify_all();
    holds.changed.wait (lock, [] { return holds.removalLetGo; });
}

} // namespace

extern "C" int fsync (int descriptor)
{
    static const auto real = reinterpret_cast<int (*) (int)> (::dlsym (RTLD_NEXT, "fsync"));
    holdSyncUntilTheStop (descriptor);
    return real (descriptor);
}

extern "C" int unlinkat (int folder, const char* path, int flags) noexcept
{
    static const auto real = reinterpret_cast<int (*) (int, const char*, int)> (::dlsym (RTLD_NEXT, "unlinkat"));
    holdRemovalUntilLetGo (folder, path);
    return real (folder, path, flags);
}

namespace tolv::studio::test
{
namespace
{

class CaptureStop : public CaptureCatchUp
{
public:
    void TearDown() override
    {
        letTheRemovalGo();
        CaptureCatchUp::TearDown();

        const std::lock_guard lock (holds.mutex);
        if (holds.createdFiles >= 0)
            ::close (holds.createdFiles);
        holds.createdFiles = -1;
        holds.syncHeldFor.clear();
        holds.workerStop.reset();
        holds.syncReached = false;
        holds.removalHeldBelow.clear();
        holds.removalReached = false;
    }

    bool waitForHold (const bool& reached)
    {
        std::unique_lock lock (holds.mutex);
        return holds.changed.wait_for (lock, std::chrono::seconds (30), [&] { return reached; });
    }

    void letTheRemovalGo()
    {
        const std::lock_guard lock (holds.mutex);
        holds.removalLetGo = true;
        holds.changed.notify_all();
    }
};

TEST_F (CaptureStop, AStopWhileAFinishedMixIsSyncedOpensNoNewFile)
{
    leaveSongDue();
    {
        const std::lock_guard lock (holds.mutex);
        holds.createdFiles = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE (holds.createdFiles, 0);
        for (const auto& mix : { latestFullMixPath (song), latestEditsPath (song) })
            ASSERT_GE (::inotify_add_watch (holds.createdFiles, mix.parent_path().c_str(), IN_CREATE | IN_MOVED_TO), 0);
        holds.syncHeldFor = latestFullMixPath (song).string() + ".";
    }

    // The new Full Mix is written whole; its sync is held until the stop is asked.
    startService ({}, [] (const std::stop_token& stopToken)
    {
        const std::lock_guard lock (holds.mutex);
        holds.workerStop = stopToken;
    });
    ASSERT_TRUE (waitForHold (holds.syncReached)) << describeActivities (*service);
    service->stop();

    std::vector<std::string> newFiles;
    for (const auto& name : createdSince (holds.createdFiles))
        if (name.ends_with (".partial"))
            newFiles.push_back (name);
    EXPECT_TRUE (newFiles.empty()) << "opened after the stop: " << ::testing::PrintToString (newFiles) << ", before: "
                                   << ::testing::PrintToString (holds.createdBeforeTheStop);
    EXPECT_FALSE (renderRulesAreCurrent (song));

    startService();
    ASSERT_TRUE (waitForActivity ("Mixes rebuilt", mixesFollowAgain ("Night (240517)")));
    expectSongCaughtUp();
}

TEST_F (CaptureStop, TheStoppedRendersFileIsRemovedByTheReleaserWhileTheStopReturns)
{
    leaveSongDue();
    {
        const std::lock_guard lock (holds.mutex);
        holds.removalHeldBelow = song.string();
        holds.removalLetGo = false;
    }

    auto started = startHeldInTheFirstRender();
    ASSERT_NO_FATAL_FAILURE (waitUntilHeldInTheRender (started));
    auto stopped = std::async (std::launch::async, [this] { service->stop(); });

    // A stop that removed the file itself would not return while its removal is held.
    const bool returned = stopped.wait_for (std::chrono::seconds (30)) == std::future_status::ready;
    EXPECT_TRUE (returned) << "the stop waited for the removal of the stopped render's file";
    EXPECT_TRUE (waitForHold (holds.removalReached)) << "the stopped render's file was never removed";
    letTheRemovalGo();
    stopped.wait();
    EXPECT_TRUE (waitUntil ([&] { return partialFilesBelow (song) == 0; })) << "the stopped render's file was left";
    EXPECT_FALSE (renderRulesAreCurrent (song));

    startService();
    ASSERT_TRUE (waitForActivity ("Mixes rebuilt", mixesFollowAgain ("Night (240517)")));
    expectSongCaughtUp();
}

} // namespace
} // namespace tolv::studio::test
