// Where the studio keeps its lock on the homes users have, with real processes in a machine of
// the test's own: homes that a private group may write to, a read-only home, a group shared with
// another user, and a home shared by two machines.

#include "PrivateMachine.h"
#include "StudioInstance.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ (locksIn (held).size(), std::string (c.where) == "home" ? 2u : 1u) << held << ": this build's lock and the earlier builds'";
    EXPECT_EQ (locksIn (temporary).size(), c.temporaryTaken ? 0u : 1u) << "where older builds looked without a login";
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
    EXPECT_EQ (locksIn (studioFolder()).size(), 3u) << "one per machine, and the earlier builds', which the first holds";
    EXPECT_EQ (launch ("--library /music"), "forwarded");
}

} // namespace
