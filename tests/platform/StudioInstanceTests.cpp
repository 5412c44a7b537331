// One studio per user and capture namespace and the channel a later launch hands its command line
// to, with real processes and real sockets, each test in a capture namespace of its own. Most run
// in a machine of their own: a mount namespace whose password database gives the user a home
// folder of the test's own, with /tmp and /run/user empty, so that they touch no real home folder
// and can make and remove the login's runtime folder as a login manager would.

#include "PrivateMachine.h"
#include "StudioInstance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace
{
using namespace tolv::app::test;

TEST_F (StudioInstanceTest, ALaterLaunchHandsItsCommandLineToTheRunningStudioAndEnds)
{
    const auto studio = startStudio();
    EXPECT_EQ (run ({ "ping" }), 0);

    const std::string commandLine = "--library \"/music/My Songs\" --background";
    EXPECT_EQ (run ({ "launch", commandLine, received().string() }, folder.path() / "second"), 0);
    EXPECT_EQ (readFile (folder.path() / "second"), "forwarded\n") << "the second launch never became a studio";
    EXPECT_EQ (readFile (received()), commandLine + "\n");

    EXPECT_EQ (run ({ "launch", "", received().string() }, folder.path() / "third"), 0);
    EXPECT_EQ (readFile (received()), commandLine + "\n\n") << "an empty command line is a launch too";
}

TEST_F (StudioInstanceTest, TheLockEndsWithTheStudioEvenWhenItIsKilled)
{
    startStudio()->program.kill (SIGKILL);  // its channel and lock files stay behind, its lock does not

    EXPECT_EQ (run ({ "ping" }), 1);
    auto instance = tolv::app::StudioInstance::claim ({});
    ASSERT_NE (instance, nullptr);
    EXPECT_TRUE (tolv::app::isStudioRunning());
    EXPECT_EQ (tolv::app::StudioInstance::claim ({}), nullptr) << "one studio per user, also within a process";

    const auto channel = instance->channelPath();
    instance.reset();
    EXPECT_FALSE (tolv::app::isStudioRunning());
    EXPECT_FALSE (fs::exists (channel));
}

//==============================================================================
// A DAW or a shell may start without XDG_RUNTIME_DIR or HOME, or with another one or another
// TMPDIR: the studio is found all the same, by later launches and by the plug-in's question alike.

struct EnvironmentCase
{
    const char* name;
    const char* runtime;    // XDG_RUNTIME_DIR: nullptr unset, "" a private folder of its own,
    const char* temporary;  // "open" a folder anyone may enter; TMPDIR and HOME likewise
    const char* home;
};

class StudioInstanceEnvironment : public StudioInstanceTest, public ::testing::WithParamInterface<EnvironmentCase>
{
protected:
    void set (std::optional<ScopedEnvironment>& setting, const char* variable, const char* how, const char* name)
    {
        setting.reset();

        if (how == nullptr)
        {
            setting.emplace (variable, nullptr);
            return;
        }

        const auto path = folder.path() / name;
        fs::create_directories (path);
        fs::permissions (path, std::string (how) == "open" ? fs::perms::all : fs::perms::owner_all);
        setting.emplace (variable, path.string());
    }
};

TEST_P (StudioInstanceEnvironment, ALaunchInAnotherEnvironmentFindsTheRunningStudio)
{
    std::optional<ScopedEnvironment> runtime, temporary, home;
    set (runtime, "XDG_RUNTIME_DIR", "", "first-runtime");
    set (temporary, "TMPDIR", "", "first-temporary");
    set (home, "HOME", "", "first-home");
    const auto studio = startStudio();

    set (runtime, "XDG_RUNTIME_DIR", GetParam().runtime, "second-runtime");
    set (temporary, "TMPDIR", GetParam().temporary, "second-temporary");
    set (home, "HOME", GetParam().home, "second-home");

    ASSERT_EQ (run ({ "ping" }), 0) << "the plug-in's question";
    EXPECT_EQ (launch ("--library /music"), "forwarded") << "a second studio started";
    EXPECT_EQ (readFile (received()), "--library /music\n");
}

INSTANTIATE_TEST_SUITE_P (Launches, StudioInstanceEnvironment, ::testing::Values (
    EnvironmentCase { "NoRuntimeFolder", nullptr, "", "" },
    EnvironmentCase { "AnotherRuntimeFolder", "", "", "" },
    EnvironmentCase { "ARuntimeFolderOthersMayEnter", "open", "", "" },
    EnvironmentCase { "NoTemporaryFolder", "", nullptr, "" },
    EnvironmentCase { "AnotherTemporaryFolder", "", "open", "" },
    EnvironmentCase { "NoHomeFolder", "", "", nullptr },
    EnvironmentCase { "AnotherHomeFolder", "", "", "open" },
    EnvironmentCase { "NoFolderAtAll", nullptr, nullptr, nullptr }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST_F (StudioInstanceTest, TheFolderIsAPrivateOneInTheHomeFolderThePasswordDatabaseNames)
{
    const auto elsewhere = folder.path() / "HOME";
    fs::create_directories (elsewhere);
    ScopedEnvironment home ("HOME", elsewhere.string());
    ScopedEnvironment state ("XDG_STATE_HOME", (elsewhere / "state").string());
    ScopedEnvironment noRuntime ("XDG_RUNTIME_DIR", nullptr);

    EXPECT_EQ (tolv::app::userHomeFolder(), machine.home);
    auto instance = tolv::app::StudioInstance::claim ({});
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->channelPath().parent_path(), studioFolder());
    EXPECT_TRUE (isPrivateFolderOfThisUser (studioFolder()));
    EXPECT_TRUE (fs::is_empty (elsewhere)) << "HOME is not where the studio looks";
    EXPECT_TRUE (fs::is_empty (PrivateMachine::runtimeRootFolder()));
    EXPECT_TRUE (isPrivateFolderOfThisUser ("/tmp/tolv-" + user())) << "where older builds looked without a login";
}

TEST_F (StudioInstanceTest, EachCaptureNamespaceHasAStudioOfItsOwn)
{
    auto first = tolv::app::StudioInstance::claim ({});
    ASSERT_NE (first, nullptr);
    {
        ScopedEnvironment other ("VELMORAN_CAPTURE_NAMESPACE", "tolv-instance-other-" + std::to_string (::getpid()));
        EXPECT_FALSE (tolv::app::isStudioRunning());
        const auto second = tolv::app::StudioInstance::claim ({});
        ASSERT_NE (second, nullptr) << "the reader of another set of rings";
        EXPECT_NE (second->channelPath(), first->channelPath());
    }
    EXPECT_TRUE (tolv::app::isStudioRunning());
    EXPECT_EQ (tolv::app::StudioInstance::claim ({}), nullptr);
}

//==============================================================================
// The login manager makes /run/user/<uid> at the first login and removes it at the last logout,
// while a studio started from ssh, cron or by the plug-in outlives both: every launch finds the
// one studio, whether the folder was there when it started or not.

TEST_F (StudioInstanceTest, LaunchesHandOverWhileTheLoginsRuntimeFolderComesAndGoes)
{
    const auto logIn = [] { fs::create_directory (PrivateMachine::runtimeFolder()); fs::permissions (PrivateMachine::runtimeFolder(), fs::perms::owner_all); };
    const auto logOut = [] { fs::remove_all (PrivateMachine::runtimeFolder()); };

    for (const bool loggedInAtStart : { false, true })
    {
        SCOPED_TRACE (loggedInAtStart ? "started during a login" : "started without a login");
        (loggedInAtStart ? logIn : logOut)();
        fs::remove (received());
        const auto studio = startStudio();

        (loggedInAtStart ? logOut : logIn)();
        EXPECT_EQ (launch ("--background"), "forwarded") << "a second studio started";
        (loggedInAtStart ? logIn : logOut)();
        EXPECT_EQ (launch ("--library /music"), "forwarded") << "a second studio started";
        EXPECT_EQ (readFile (received()), "--background\n--library /music\n");
    }
}

//==============================================================================
// No other user can take the studio's place first or keep the studio from starting.

TEST_F (StudioInstanceTest, AnotherUserCannotKeepTheStudioFromStarting)
{
    // Everything another user could make in the places a studio might look, with no login's
    // runtime folder: folders named after this user in /tmp, and in the home folder (refused).
    const auto folders = "/tmp/tolv-" + user() + " " + (machine.home / ".local/state/vorn-dravlin").string();
    ChildProgram ({ "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
                    "mkdir -p -m 0755 " + folders + " 2>/dev/null; true" }).wait();
    ASSERT_TRUE (fs::exists ("/tmp/tolv-" + user())) << "the other user made their folder";
    ASSERT_FALSE (fs::exists (machine.home / ".local")) << "the home folder is closed to the other user";

    const auto studio = startStudio();
    EXPECT_EQ (launch ("--background"), "forwarded");
    EXPECT_TRUE (isPrivateFolderOfThisUser (studioFolder()));
}

//==============================================================================
// A socket's address holds 107 bytes: a home folder with a longer path works all the same.

class StudioInstanceLongHome : public StudioInstanceTest
{
protected:
    StudioInstanceLongHome() : StudioInstanceTest (std::string (70, 'h') + "/" + std::string (70, 'o') + "/" + std::string (70, 'm')) {}
};

TEST_F (StudioInstanceLongHome, AHomeFolderWithALongPathHoldsTheStudioAndItsChannel)
{
    const auto studio = startStudio();
    std::size_t longest = 0;
    for (const auto& entry : fs::directory_iterator (studioFolder()))
        longest = std::max (longest, entry.path().string().size());
    EXPECT_GT (longest, sizeof (sockaddr_un::sun_path)) << "the channel's path is longer than an address holds";

    EXPECT_EQ (run ({ "ping" }), 0);
    EXPECT_EQ (launch ("--library /music"), "forwarded");
    EXPECT_EQ (readFile (received()), "--library /music\n");
    EXPECT_TRUE (isPrivateFolderOfThisUser (studioFolder()));
}

//==============================================================================
// The folder's place is known to every user: a folder or a step towards it that is another user's,
// or open to others, or a link in the folder's own place, is never used.

struct FolderCase
{
    const char* name;
    const char* local;   // ".local" in the home folder: "none", "private", "writable" (by all), "foreign", "link"
    const char* studio;  // ".local/state/vorn-dravlin": "none", "private", "open", "foreign", "link"
    bool accepted;
};

class StudioStateFolder : public ::testing::TestWithParam<FolderCase>
{
protected:
    static void make (const fs::path& path, const std::string& how)
    {
        if (how == "none")
            return;

        if (how == "link")
        {
            fs::create_directories (path.string() + "-target");
            fs::permissions (path.string() + "-target", fs::perms::owner_all);
            fs::create_directory_symlink (path.string() + "-target", path);
            return;
        }

        fs::create_directories (path);
        fs::permissions (path, how == "open"       ? fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec
                               : how == "writable" ? fs::perms::all
                                                   : fs::perms::owner_all);
        if (how == "foreign")
        {
            ASSERT_EQ (::chown (path.c_str(), 65534, 65534), 0);
        }
    }

    TemporaryFolder folder;
};

TEST_P (StudioStateFolder, IsTheUsersOwnAndPrivateOrRefused)
{
    const auto& c = GetParam();
    if ((std::string (c.local) == "foreign" || std::string (c.studio) == "foreign") && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder of another user";

    const auto home = folder.path() / "home";
    fs::create_directories (home);
    make (home / ".local", c.local);
    if (std::string (c.local) != "foreign")
        make (home / ".local" / "state" / "vorn-dravlin", c.studio);

    if (! c.accepted)
    {
        EXPECT_THROW (tolv::app::studioStateFolder (home), std::runtime_error);
        return;
    }

    const auto used = tolv::app::studioStateFolder (home);
    EXPECT_EQ (used, home / ".local" / "state" / "vorn-dravlin");
    EXPECT_TRUE (isPrivateFolderOfThisUser (used));
}

INSTANTIATE_TEST_SUITE_P (Folders, StudioStateFolder, ::testing::Values (
    FolderCase { "MadeWithItsSteps", "none", "none", true },
    FolderCase { "MadeBefore", "private", "private", true },
    FolderCase { "AStepThatIsALinkIsFollowed", "link", "none", true },
    FolderCase { "AFolderOthersMayEnterIsRefused", "private", "open", false },
    FolderCase { "AFolderOfAnotherUserIsRefused", "private", "foreign", false },
    FolderCase { "ALinkInThePlaceOfTheFolderIsRefused", "private", "link", false },
    FolderCase { "AStepOfAnotherUserIsRefused", "foreign", "none", false },
    FolderCase { "AStepOthersMayWriteIsRefused", "writable", "none", false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
TEST_F (StudioInstanceTest, RequestsOfAnotherUserAreClosedUnanswered)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";

    std::mutex mutex;
    int handled = 0;
    auto instance = tolv::app::StudioInstance::claim ([&] (std::string) { const std::scoped_lock lock (mutex); ++handled; });
    ASSERT_NE (instance, nullptr);

    // Only the folder's and the socket's modes keep others out normally. A link to the socket in a
    // folder anyone may pass through, on the same file system, with the socket opened up, lets
    // another user connect: the peer check alone must refuse them.
    char name[PATH_MAX];
    std::snprintf (name, sizeof name, "/tmp/tolv-peer-XXXXXX");  // the home folder's file system
    ASSERT_NE (::mkdtemp (name), nullptr);
    const fs::path passage = name;
    const auto socket = passage / "socket";
    ::chmod (passage.c_str(), 0711);
    ASSERT_EQ (::link (instance->channelPath().c_str(), socket.c_str()), 0);
    ::chmod (socket.c_str(), 0666);

    EXPECT_EQ (run ({ "ask", socket.string() }), 0) << "the same user is answered";
    const auto otherUser = ChildProgram ({ "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                           TOLV_STUDIO_CHANNEL_PROBE, "ask", socket.string() }).wait();
    EXPECT_EQ (otherUser, 1) << "connected, but not answered";
    EXPECT_EQ (handled, 0);
    fs::remove_all (passage);
}

} // namespace
