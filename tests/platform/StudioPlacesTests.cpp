// Where the studio keeps its lock on the homes users have, with real processes in a machine of
// the test's own: homes that a private group may write to, a read-only home, a group shared with
// another user, a home shared by two machines, and the places of earlier builds whose studio
// may still run while a launch of this build starts.

#include "EndpointRegistry.h"
#include "PrivateMachine.h"
#include "StudioInstance.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace
{
using namespace tolv::app::test;

/** The lock files of studios in the folder. */
std::vector<std::string> locksIn (const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator (folder, error))
        if (entry.path().extension() == ".lock")
            found.push_back (entry.path().filename().string());
    return found;
}

void makeFolder (const fs::path& folder, mode_t mode, uid_t owner, gid_t group)
{
    fs::create_directories (folder);
    ASSERT_EQ (::chown (folder.c_str(), owner, group), 0);
    ASSERT_EQ (::chmod (folder.c_str(), mode), 0);
}

//==============================================================================
// A user whose group is their own, as distributions with a umask of 002 give every user.

struct HomeCase
{
    const char* name;
    mode_t home;         // the home folder's mode
    mode_t steps;        // ".local" and ".local/state": 0 when missing
    gid_t stepsGroup;
    bool readOnly;       // the home folder's file system
    bool temporaryTaken; // another user made /tmp/tolv-<uid> first
    const char* where;   // "home", "temporary" (/tmp/tolv-<uid>), or "refused" and a word of the line
    const char* refusal;
};

class StudioHomes : public StudioInstanceTest, public ::testing::WithParamInterface<HomeCase>
{
protected:
    const std::vector<std::string> asTestUser { "/usr/bin/setpriv", "--reuid=" + std::to_string (TestUser::id),
                                                "--regid=" + std::to_string (TestUser::id), "--clear-groups" };
    const fs::path state = fs::path ("/tmp") / "tolvtest-state";
    ScopedEnvironment stateHome { "XDG_STATE_HOME", state.string() };
};

TEST_P (StudioHomes, TheStudioStartsWhereOnlyItsUserCanWriteAndSaysWhatToDoOtherwise)
{
    const auto& c = GetParam();
    const auto home = TestUser::home();
    makeFolder (home, c.home, TestUser::id, TestUser::id);
    makeFolder (state, 0700, TestUser::id, TestUser::id);

    if (c.steps != 0)
    {
        makeFolder (home / ".local", c.steps, TestUser::id, c.stepsGroup);
        makeFolder (home / ".local" / "state", c.steps, TestUser::id, c.stepsGroup);
    }

    const auto temporary = fs::path ("/tmp") / ("tolv-" + std::to_string (TestUser::id));
    if (c.temporaryTaken)
        makeFolder (temporary, 0755, 65534, 65534);

    if (c.readOnly)
    {
        ASSERT_EQ (::mount (home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ (::mount (nullptr, home.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }

    const auto first = launch ("--background", asTestUser);

    if (std::string (c.where) == "refused")
    {
        EXPECT_TRUE (first.starts_with ("refused ")) << first;
        EXPECT_NE (first.find (c.refusal), std::string::npos) << first;
        EXPECT_NE (readFile (state / "vorn-dravlin.log").find (first.substr (8)), std::string::npos)
            << "a launch in the background leaves its reason in the log";
        EXPECT_EQ (launch ("", asTestUser), first) << "refused again, while the fault lasts";
        return;
    }

    ASSERT_EQ (first, "studio");
    const auto held = std::string (c.where) == "home" ? home / ".local" / "state" / "vorn-dravlin" : temporary;
    EXPECT_EQ (locksIn (held).size(), 1u) << held;
    EXPECT_EQ (fs::exists (temporary), std::string (c.where) == "temporary" || c.temporaryTaken);
    EXPECT_EQ (launch ("--library /music", asTestUser), "forwarded") << "a second studio started";
}

INSTANTIATE_TEST_SUITE_P (Homes, StudioHomes, ::testing::Values (
    HomeCase { "StepsThatThePrivateGroupMayWrite", 0755, 0775, TestUser::id, false, false, "home", "" },
    HomeCase { "AHomeThatThePrivateGroupMayWrite", 0775, 0, 0, false, false, "home", "" },
    HomeCase { "AReadOnlyHomeWithoutStateFolder", 0755, 0, 0, true, false, "temporary", "" },
    HomeCase { "AReadOnlyHomeAndATemporaryFolderOfAnotherUser", 0755, 0, 0, true, true, "refused", "Read-only file system) nor in /tmp (The studio's folder /tmp/tolv-4242 belongs to another user: ask an administrator to remove it)" },
    HomeCase { "AStepThatAGroupWithAnotherMemberMayWrite", 0755, 0775, TestUser::sharedGroup, false, false, "refused", "chmod g-w" },
    HomeCase { "AStepThatEveryoneMayWrite", 0755, 0777, TestUser::id, false, false, "refused", "chmod go-w" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
// A home folder shared by several machines (NFS) holds a lock that every machine sees, while a
// studio's channel answers only on its own machine: each machine has a studio of its own.

TEST_F (StudioInstanceTest, TwoMachinesSharingAHomeFolderEachHaveAStudio)
{
    if (! PrivateMachine::nameMachine ("0123456789abcdef0123456789abcdef"))
        GTEST_SKIP() << "the system has no /etc/machine-id to stand in for";

    const auto first = startStudio();
    ASSERT_EQ (::unshare (CLONE_NEWNS), 0);
    ASSERT_TRUE (PrivateMachine::nameMachine ("fedcba9876543210fedcba9876543210"));

    EXPECT_EQ (launch ("--library /music"), "studio") << "the other machine's studio kept this one from starting";
    EXPECT_EQ (locksIn (studioFolder()).size(), 2u);
    EXPECT_EQ (launch ("--library /music"), "forwarded");
}

//==============================================================================
// A studio of an earlier build runs, its lock in an earlier place: a launch of this build hands
// it the command line, and never starts a second studio beside it.

/** A studio of an earlier build: its lock, held, in the folder, and when asked its channel, which
    takes every request and answers "OK". */
class EarlierStudio
{
public:
    EarlierStudio (const fs::path& folderToUse, bool listens) : folder (folderToUse)
    {
        fs::create_directories (folder);
        fs::permissions (folder, fs::perms::owner_all);
        auto registry = velmoran::bridge::registryName();
        std::replace (registry.begin(), registry.end(), '/', '-');
        lock = ::open ((folder / ("tolv-studio" + registry + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_EQ (::flock (lock, LOCK_EX | LOCK_NB), 0);

        if (! listens)
            return;

        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const auto channel = folder / ("tolv-studio" + registry + ".socket");
        std::strncpy (address.sun_path, channel.c_str(), sizeof (address.sun_path) - 1);
        listener = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ (::bind (listener, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
        EXPECT_EQ (::listen (listener, 4), 0);
        server = std::thread ([this] { serve(); });
    }

    ~EarlierStudio()
    {
        if (listener >= 0)
            ::shutdown (listener, SHUT_RDWR);
        if (server.joinable())
            server.join();
        ::close (listener);
        ::close (lock);
    }

    std::vector<std::string> requests() const
    {
        const std::scoped_lock guard (mutex);
        return taken;
    }

private:
    void serve()
    {
        for (int peer; (peer = ::accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close (peer))
        {
            std::string request;
            char buffer[256];
            for (ssize_t got; (got = ::read (peer, buffer, sizeof buffer)) > 0;)
                request.append (buffer, static_cast<std::size_t> (got));

            const std::scoped_lock guard (mutex);
            taken.push_back (request);
            [[maybe_unused]] const auto sent = ::write (peer, "OK", 2);
        }
    }

    fs::path folder;
    int lock = -1;
    int listener = -1;
    std::thread server;
    mutable std::mutex mutex;
    std::vector<std::string> taken;
};

struct EarlierCase
{
    const char* name;
    const char* place;  // "runtime" (/run/user/<uid>), "temporary" (/tmp/tolv-<uid>), "home" (without the machine's identity)
    bool listens;
};

class EarlierBuilds : public StudioInstanceTest, public ::testing::WithParamInterface<EarlierCase>
{
protected:
    fs::path place() const
    {
        const std::string kind = GetParam().place;
        return kind == "runtime" ? PrivateMachine::runtimeFolder() : kind == "temporary" ? fs::path ("/tmp/tolv-" + user()) : studioFolder();
    }
};

TEST_P (EarlierBuilds, ALaunchFindsTheStudioOfAnEarlierBuildAndStartsNoSecondOne)
{
    const EarlierStudio earlier (place(), GetParam().listens);

    if (! GetParam().listens)
    {
        EXPECT_EQ (launch ("--library /music"), "unanswered") << "a second studio started";
        EXPECT_EQ (run ({ "ping" }), 1);
        return;
    }

    EXPECT_EQ (run ({ "ping" }), 0) << "the plug-in's question";
    EXPECT_EQ (launch ("--library /music"), "forwarded") << "a second studio started";
    EXPECT_EQ (earlier.requests(), (std::vector<std::string> { "P", "C--library /music" }));
}

INSTANTIATE_TEST_SUITE_P (Places, EarlierBuilds, ::testing::Values (
    EarlierCase { "InTheLoginsRuntimeFolder", "runtime", true },
    EarlierCase { "InTheTemporaryFolder", "temporary", true },
    EarlierCase { "InTheHomeFolderWithoutTheMachinesName", "home", true },
    EarlierCase { "NotYetListening", "runtime", false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

} // namespace
