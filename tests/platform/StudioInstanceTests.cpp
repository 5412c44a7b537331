// One studio per user and capture namespace and the channel a later launch hands its command line
// to, with real processes and real sockets, each test in a capture namespace of its own.

#include "ChildProgram.h"
#include "ScopedEnvironment.h"
#include "StudioInstance.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolv::app::test::ScopedEnvironment;
using tolv::studio::test::ChildProgram;
using tolv::studio::test::readFile;
using tolv::studio::test::TemporaryFolder;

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

std::string testName()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

bool isPrivateFolderOfThisUser (const fs::path& folder)
{
    struct stat status {};
    return ::lstat (folder.c_str(), &status) == 0 && S_ISDIR (status.st_mode) && status.st_uid == ::geteuid()
        && (status.st_mode & 0777) == 0700;
}

/** A probe launch that became the studio; ended in order (SIGTERM) when dropped, so that it
    leaves nothing behind in the shared runtime folder. */
class ProbeStudio
{
public:
    explicit ProbeStudio (const fs::path& folder)
        : program ({ TOLV_STUDIO_CHANNEL_PROBE, "launch", "", (folder / "received").string() }, folder / "first")
    {
        EXPECT_TRUE (eventually ([&] { return readFile (folder / "first") == "studio\n"; }));
    }

    ~ProbeStudio() { program.kill (SIGTERM); }

    ChildProgram program;
};

class StudioInstanceTest : public ::testing::Test
{
protected:
    /** Starts a probe studio that records what it is handed into "received"; returns once it runs. */
    std::unique_ptr<ProbeStudio> startStudio() { return std::make_unique<ProbeStudio> (folder.path()); }

    fs::path received() const { return folder.path() / "received"; }

    TemporaryFolder folder;
    ScopedEnvironment space { "VELMORAN_CAPTURE_NAMESPACE", "tolv-instance-" + std::to_string (::getpid()) + "-" + testName() };
};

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
// A DAW or a shell may start without XDG_RUNTIME_DIR, or with another one or another TMPDIR: the
// studio is found all the same, by later launches and by the plug-in's question alike.

struct EnvironmentCase
{
    const char* name;
    const char* runtime;    // XDG_RUNTIME_DIR: nullptr unset, "" a private folder of its own,
    const char* temporary;  // "open" a folder anyone may enter; TMPDIR likewise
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
    std::optional<ScopedEnvironment> runtime, temporary;
    set (runtime, "XDG_RUNTIME_DIR", "", "first-runtime");
    set (temporary, "TMPDIR", "", "first-temporary");
    const auto studio = startStudio();

    set (runtime, "XDG_RUNTIME_DIR", GetParam().runtime, "second-runtime");
    set (temporary, "TMPDIR", GetParam().temporary, "second-temporary");

    ASSERT_EQ (run ({ "ping" }), 0) << "the plug-in's question";
    EXPECT_EQ (run ({ "launch", "--library /music", received().string() }, folder.path() / "second"), 0);
    EXPECT_EQ (readFile (folder.path() / "second"), "forwarded\n") << "a second studio started";
    EXPECT_EQ (readFile (received()), "--library /music\n");
}

INSTANTIATE_TEST_SUITE_P (Launches, StudioInstanceEnvironment, ::testing::Values (
    EnvironmentCase { "NoRuntimeFolder", nullptr, "" },
    EnvironmentCase { "AnotherRuntimeFolder", "", "" },
    EnvironmentCase { "ARuntimeFolderOthersMayEnter", "open", "" },
    EnvironmentCase { "NoTemporaryFolder", "", nullptr },
    EnvironmentCase { "AnotherTemporaryFolder", "", "open" },
    EnvironmentCase { "NeitherFolder", nullptr, nullptr }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST_F (StudioInstanceTest, TheFolderComesFromTheUserIdAlone)
{
    const auto user = std::to_string (::geteuid());
    const fs::path runtime = "/run/user/" + user;
    const auto expected = isPrivateFolderOfThisUser (runtime) ? runtime : fs::path ("/tmp/tolv-" + user);

    ScopedEnvironment noRuntime ("XDG_RUNTIME_DIR", nullptr);
    ScopedEnvironment temporary ("TMPDIR", folder.path().string());
    EXPECT_EQ (tolv::app::studioRuntimeFolder(), expected);
    EXPECT_TRUE (isPrivateFolderOfThisUser (expected));

    auto instance = tolv::app::StudioInstance::claim ({});
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (instance->channelPath().parent_path(), expected);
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
// The folder's place is known to every user: a folder another user made first, or opened up, or a
// link, is never used.

struct FolderCase
{
    const char* name;
    const char* runtimeFolder;   // the user's folder in the runtime root: "none", "private", "open", "foreign"
    const char* temporaryFolder; // "tolv-<uid>" in the temporary root: "none", "private", "open", "foreign", "link"
    const char* expected;        // "runtime", "temporary" or "refused"
};

class StudioRuntimeFolder : public ::testing::TestWithParam<FolderCase>
{
protected:
    static void make (const fs::path& path, const std::string& how)
    {
        if (how == "none")
            return;

        if (how == "link")
        {
            fs::create_directory (path.string() + "-target");
            fs::permissions (path.string() + "-target", fs::perms::owner_all);
            fs::create_directory_symlink (path.string() + "-target", path);
            return;
        }

        fs::create_directory (path);
        fs::permissions (path, how == "open" ? fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec
                                             : fs::perms::owner_all);
        if (how == "foreign")
        {
            ASSERT_EQ (::chown (path.c_str(), 65534, 65534), 0);
        }
    }

    TemporaryFolder folder;
};

TEST_P (StudioRuntimeFolder, IsTheUsersOwnAndPrivateOrRefused)
{
    const auto& c = GetParam();
    if ((std::string (c.runtimeFolder) == "foreign" || std::string (c.temporaryFolder) == "foreign") && ::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a folder of another user";

    const auto user = std::to_string (::geteuid());
    const auto runtimeRoot = folder.path() / "run";
    const auto temporaryRoot = folder.path() / "tmp";
    fs::create_directories (runtimeRoot);
    fs::create_directories (temporaryRoot);
    make (runtimeRoot / user, c.runtimeFolder);
    make (temporaryRoot / ("tolv-" + user), c.temporaryFolder);

    const std::string expected = c.expected;
    if (expected == "refused")
    {
        EXPECT_THROW (tolv::app::studioRuntimeFolder (runtimeRoot, temporaryRoot), std::runtime_error);
        return;
    }

    const auto used = tolv::app::studioRuntimeFolder (runtimeRoot, temporaryRoot);
    EXPECT_EQ (used, expected == "runtime" ? runtimeRoot / user : temporaryRoot / ("tolv-" + user));
    EXPECT_TRUE (isPrivateFolderOfThisUser (used));
}

INSTANTIATE_TEST_SUITE_P (Folders, StudioRuntimeFolder, ::testing::Values (
    FolderCase { "TheRuntimeFolder", "private", "none", "runtime" },
    FolderCase { "NoRuntimeFolderMakesTheTemporaryOne", "none", "none", "temporary" },
    FolderCase { "TheTemporaryFolderMadeBefore", "none", "private", "temporary" },
    FolderCase { "ARuntimeFolderOthersMayEnterIsPassedOver", "open", "none", "temporary" },
    FolderCase { "ARuntimeFolderOfAnotherUserIsPassedOver", "foreign", "none", "temporary" },
    FolderCase { "ATemporaryFolderOthersMayEnterIsRefused", "none", "open", "refused" },
    FolderCase { "ATemporaryFolderOfAnotherUserIsRefused", "none", "foreign", "refused" },
    FolderCase { "ALinkInThePlaceOfTheTemporaryFolderIsRefused", "none", "link", "refused" }),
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
    std::snprintf (name, sizeof name, "%s/tolv-peer-XXXXXX", instance->channelPath().parent_path().parent_path().c_str());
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
