// One studio per user and the channel a later launch hands its command line to, with real
// processes, real sockets and runtime folders of the test's own.

#include "ChildProgram.h"
#include "StudioInstance.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolv::studio::test::ChildProgram;
using tolv::studio::test::readFile;
using tolv::studio::test::TemporaryFolder;

/** A runtime folder of the test's own, with a short name as real runtime folders have (a socket
    path holds at most 107 bytes), set as XDG_RUNTIME_DIR while the object lives. */
class ScopedRuntimeFolder
{
public:
    ScopedRuntimeFolder()
    {
        char name[] = "/tmp/tolv-rt-XXXXXX";
        if (::mkdtemp (name) == nullptr)
            throw std::runtime_error ("mkdtemp failed");
        folder = name;
        if (const char* old = std::getenv ("XDG_RUNTIME_DIR"))
            previous = old;
        ::setenv ("XDG_RUNTIME_DIR", name, 1);
    }

    ~ScopedRuntimeFolder()
    {
        if (previous)
            ::setenv ("XDG_RUNTIME_DIR", previous->c_str(), 1);
        else
            ::unsetenv ("XDG_RUNTIME_DIR");
        std::error_code ignored;
        fs::remove_all (folder, ignored);
    }

    const fs::path& path() const noexcept { return folder; }

private:
    fs::path folder;
    std::optional<std::string> previous;
};

bool eventually (const std::function<bool()>& condition)
{
    for (const auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for (10ms))
        if (condition())
            return true;
    return condition();
}

int run (std::vector<std::string> arguments, const fs::path& output = {})
{
    arguments.insert (arguments.begin(), TOLV_STUDIO_CHANNEL_PROBE);
    return ChildProgram (std::move (arguments), output).wait();
}

class StudioInstanceTest : public ::testing::Test
{
protected:
    TemporaryFolder folder;
    ScopedRuntimeFolder runtime;
};

TEST_F (StudioInstanceTest, ALaterLaunchHandsItsCommandLineToTheRunningStudioAndEnds)
{
    const auto received = folder.path() / "received";
    ChildProgram studio ({ TOLV_STUDIO_CHANNEL_PROBE, "launch", "--background", received.string() }, folder.path() / "first");
    ASSERT_TRUE (eventually ([&] { return readFile (folder.path() / "first") == "studio\n"; }));
    EXPECT_EQ (run ({ "ping" }), 0);

    const std::string commandLine = "--library \"/music/My Songs\" --background";
    EXPECT_EQ (run ({ "launch", commandLine, received.string() }, folder.path() / "second"), 0);
    EXPECT_EQ (readFile (folder.path() / "second"), "forwarded\n") << "the second launch never became a studio";
    EXPECT_EQ (readFile (received), commandLine + "\n");

    EXPECT_EQ (run ({ "launch", "", received.string() }, folder.path() / "third"), 0);
    EXPECT_EQ (readFile (received), commandLine + "\n\n") << "an empty command line is a launch too";
}

TEST_F (StudioInstanceTest, TheLockEndsWithTheStudioEvenWhenItIsKilled)
{
    const auto received = folder.path() / "received";
    {
        ChildProgram studio ({ TOLV_STUDIO_CHANNEL_PROBE, "launch", "", received.string() }, folder.path() / "first");
        ASSERT_TRUE (eventually ([&] { return readFile (folder.path() / "first") == "studio\n"; }));
    }   // killed with SIGKILL: its channel file stays behind, its lock does not

    EXPECT_EQ (run ({ "ping" }), 1);
    auto instance = tolv::app::StudioInstance::claim ({});
    ASSERT_NE (instance, nullptr);
    EXPECT_TRUE (tolv::app::isStudioRunning());
    EXPECT_EQ (tolv::app::StudioInstance::claim ({}), nullptr) << "one studio per user, also within a process";

    instance.reset();
    EXPECT_FALSE (tolv::app::isStudioRunning());
    EXPECT_FALSE (fs::exists (runtime.path() / "tolv-studio.socket"));
}

TEST_F (StudioInstanceTest, RuntimeFoldersOfTheirOwnNeverMeet)
{
    auto first = tolv::app::StudioInstance::claim ({});
    ASSERT_NE (first, nullptr);

    ScopedRuntimeFolder other;
    EXPECT_FALSE (tolv::app::isStudioRunning());
    auto second = tolv::app::StudioInstance::claim ({});
    EXPECT_NE (second, nullptr);
}

TEST_F (StudioInstanceTest, ARuntimeFolderOthersCanEnterIsNotUsed)
{
    ::chmod (runtime.path().c_str(), 0755);
    const auto used = tolv::app::studioRuntimeFolder();
    EXPECT_NE (used, runtime.path());
    struct stat status {};
    ASSERT_EQ (::lstat (used.c_str(), &status), 0);
    EXPECT_EQ (status.st_mode & 0777, 0700u);
    EXPECT_EQ (status.st_uid, ::geteuid());
}

TEST_F (StudioInstanceTest, RequestsOfAnotherUserAreClosedUnanswered)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";

    std::mutex mutex;
    int handled = 0;
    auto instance = tolv::app::StudioInstance::claim ([&] (std::string) { const std::scoped_lock lock (mutex); ++handled; });
    ASSERT_NE (instance, nullptr);
    const auto socket = instance->channelPath();

    // Only the folder's and the socket's modes keep others out normally; opened up, the peer check
    // alone must refuse them.
    ::chmod (runtime.path().c_str(), 0711);
    ::chmod (socket.c_str(), 0666);

    EXPECT_EQ (run ({ "ask", socket.string() }), 0) << "the same user is answered";
    const auto otherUser = ChildProgram ({ "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           TOLV_STUDIO_CHANNEL_PROBE, "ask", socket.string() }).wait();
    EXPECT_EQ (otherUser, 1) << "connected, but not answered";
    EXPECT_EQ (handled, 0);
}

} // namespace
