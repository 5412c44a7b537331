// Where the studio keeps its lock on the homes users have, with real processes in a machine of
// the test's own: homes that a private group may write to, of users from the files and from a
// directory service that lists none of its entries, a read-only home, a group shared with another
// user or named by a second entry, another user's entry in the place in /tmp, a fifo in the log's
// place and a home shared by two machines; and where the plug-in may start the studio from.

#include "DirectoryService.h"
#include "PrivateMachine.h"
#include "StudioInstance.h"

#include <gtest/gtest.h>

#include <optional>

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
// A user whose group is their own, as distributions with a umask of 002 give every user, from the
// files or from a directory service that lists none of its users and groups.

struct HomeCase
{
    const char* name;
    bool directoryUser;     // the user and its group come from a directory service
    mode_t home;            // the home folder's mode
    mode_t steps;           // ".local" and ".local/state": 0 when missing
    bool stepsShared;       // their group is one the user shares with "nobody"
    bool secondGroupEntry;  // a second entry in the group database carries the user's group, for "nobody"
    bool readOnly;          // the home folder's file system
    const char* temporary;  // what another user made as /tmp/tolv-<uid> first: "", "folder", "private folder", "file", "fifo", "link"
    const char* where;      // "home", "temporary" (/tmp/tolv-<uid>), or "refused" and a part of the line
    const char* refusal;
};

class StudioHomes : public StudioInstanceTest, public ::testing::WithParamInterface<HomeCase>
{
protected:
    uid_t userId() const { return GetParam().directoryUser ? DirectoryService::id : TestUser::id; }
    fs::path userHome() const { return GetParam().directoryUser ? DirectoryService::home() : TestUser::home(); }

    std::vector<std::string> asUser() const
    {
        const auto id = std::to_string (userId());
        return { "/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups" };
    }

    const fs::path state = fs::path ("/tmp") / "tolvtest-state";
    ScopedEnvironment stateHome { "XDG_STATE_HOME", state.string() };
};

/** What another user ("nobody") made under the name. */
void makeAsAnotherUser (const fs::path& place, const std::string& kind)
{
    if (kind == "file")
        std::ofstream { place };
    else if (kind == "fifo")
        ASSERT_EQ (::mkfifo (place.c_str(), 0644), 0);
    else if (kind == "link")
        fs::create_symlink ("/tmp", place);
    else
        makeFolder (place, kind == "private folder" ? 0700 : 0755, 65534, 65534);

    ASSERT_EQ (::lchown (place.c_str(), 65534, 65534), 0);
}

TEST_P (StudioHomes, TheStudioStartsWhereOnlyItsUserCanWriteAndSaysWhatToDoOtherwise)
{
    const auto& c = GetParam();
    std::optional<DirectoryService> service;

    if (c.directoryUser && ! service.emplace().available())
        GTEST_SKIP() << "the test's name service could not be put in place";

    const auto home = userHome();
    makeFolder (home, c.home, userId(), userId());
    makeFolder (state, 0700, userId(), userId());

    if (c.steps != 0)
    {
        const auto group = c.stepsShared ? TestUser::sharedGroup : userId();
        makeFolder (home / ".local", c.steps, userId(), group);
        makeFolder (home / ".local" / "state", c.steps, userId(), group);
    }

    if (c.secondGroupEntry)
    {
        ASSERT_TRUE (PrivateMachine::addGroupEntry ("intruders:x:" + std::to_string (userId()) + ":nobody"));
    }

    const auto temporary = fs::path ("/tmp") / ("tolv-" + std::to_string (userId()));
    if (*c.temporary != '\0')
        makeAsAnotherUser (temporary, c.temporary);

    if (c.readOnly)
    {
        ASSERT_EQ (::mount (home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ (::mount (nullptr, home.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
    }

    const auto first = launch ("--background", asUser());

    if (std::string (c.where) == "refused")
    {
        EXPECT_TRUE (first.starts_with ("refused ")) << first;
        EXPECT_NE (first.find (c.refusal), std::string::npos) << first;
        EXPECT_NE (readFile (state / "vorn-dravlin.log").find (first.substr (8)), std::string::npos)
            << "a launch in the background leaves its reason in the log";
        EXPECT_EQ (launch ("", asUser()), first) << "refused again, while the fault lasts";
        return;
    }

    ASSERT_EQ (first, "studio");
    const auto held = std::string (c.where) == "home" ? home / ".local" / "state" / "vorn-dravlin" : temporary;
    EXPECT_EQ (locksIn (held).size(), std::string (c.where) == "home" ? 2u : 1u) << held << ": this build's lock and the earlier builds'";
    EXPECT_EQ (locksIn (temporary).size(), *c.temporary == '\0' ? 1u : 0u) << "where older builds looked without a login";
    EXPECT_EQ (launch ("--library /music", asUser()), "forwarded") << "a second studio started";
}

// A read-only home, and the place in /tmp that another user holds, as the line names them.
constexpr const char* heldByNobody = "Read-only file system) nor in /tmp (The studio's folder /tmp/tolv-4242 is held by the user "
                                     "nobody: ask an administrator to remove it, or restart the computer)";

INSTANTIATE_TEST_SUITE_P (Homes, StudioHomes, ::testing::Values (
    HomeCase { "StepsThatThePrivateGroupMayWrite", false, 0755, 0775, false, false, false, "", "home", "" },
    HomeCase { "AHomeThatThePrivateGroupMayWrite", false, 0775, 0, false, false, false, "", "home", "" },
    HomeCase { "ADirectoryUsersHomeThatThePrivateGroupMayWrite", true, 0775, 0775, false, false, false, "", "home", "" },
    HomeCase { "AReadOnlyHomeWithoutStateFolder", false, 0755, 0, false, false, true, "", "temporary", "" },
    HomeCase { "AReadOnlyHomeAndATemporaryFolderOfAnotherUser", false, 0755, 0, false, false, true, "folder", "refused", heldByNobody },
    HomeCase { "AReadOnlyHomeAndATemporaryFolderOfAnotherUserClosedToOthers", false, 0755, 0, false, false, true, "private folder", "refused", heldByNobody },
    HomeCase { "AReadOnlyHomeAndAFileOfAnotherUserInTheTemporaryPlace", false, 0755, 0, false, false, true, "file", "refused", heldByNobody },
    HomeCase { "AReadOnlyHomeAndAFifoOfAnotherUserInTheTemporaryPlace", false, 0755, 0, false, false, true, "fifo", "refused", heldByNobody },
    HomeCase { "AReadOnlyHomeAndALinkOfAnotherUserInTheTemporaryPlace", false, 0755, 0, false, false, true, "link", "refused", heldByNobody },
    HomeCase { "AStepThatAGroupWithAnotherMemberMayWrite", false, 0755, 0775, true, false, false, "", "temporary", "" },
    HomeCase { "AStepThatEveryoneMayWrite", false, 0755, 0777, false, false, false, "", "temporary", "" },
    HomeCase { "AStepOfAPrivateGroupWithASecondEntry", false, 0755, 0775, false, true, false, "", "temporary", "" },
    HomeCase { "ADirectoryUsersHomeWhoseGroupHasASecondEntry", true, 0775, 0775, false, true, false, "", "temporary", "" },
    HomeCase { "AStepOfAPrivateGroupWithASecondEntryAndATemporaryFolderOfAnotherUser", false, 0755, 0775, false, true, false, "folder", "refused",
               "neither in your home folder (The studio's folder /tmp/tolvtest/.local may be written by its group (4242), which has a second "
               "entry in the group database that is named \"intruders\", not after you: make it writable by you alone (chmod g-w "
               "\"/tmp/tolvtest/.local\")) nor in /tmp (The studio's folder /tmp/tolv-4242 is held by the user nobody: ask an "
               "administrator to remove it, or restart the computer)" }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
// A fifo in the log's place never holds up a launch in the background that is refused: it ends,
// and the fifo gets nothing.

/** Whether the program ends within the limit; it is left for its ChildProgram to collect. */
bool endsWithin (const ChildProgram& program, std::chrono::seconds limit)
{
    for (const auto end = std::chrono::steady_clock::now() + limit;; std::this_thread::sleep_for (20ms))
    {
        siginfo_t ended {};

        if (::waitid (P_PID, static_cast<id_t> (program.processId()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 && ended.si_pid != 0)
            return true;

        if (std::chrono::steady_clock::now() >= end)
            return false;
    }
}

class RefusedLaunchLog : public StudioInstanceTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P (RefusedLaunchLog, AFifoInTheLogsPlaceHoldsUpNoRefusedLaunch)
{
    const auto id = TestUser::id;
    const fs::path state = "/tmp/tolvtest-state";
    const ScopedEnvironment stateHome ("XDG_STATE_HOME", state.string());
    makeFolder (TestUser::home(), 0755, id, id);
    makeFolder (state, 0700, id, id);
    makeAsAnotherUser (fs::path ("/tmp") / ("tolv-" + std::to_string (id)), "folder");
    ASSERT_EQ (::mount (TestUser::home().c_str(), TestUser::home().c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ (::mount (nullptr, TestUser::home().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);

    const auto log = state / "vorn-dravlin.log";
    ASSERT_EQ (::mkfifo (log.c_str(), 0600), 0);
    ASSERT_EQ (::chown (log.c_str(), id, id), 0);
    const int reader = GetParam() ? ::open (log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;

    const auto output = folder.path() / "refused";
    ChildProgram launch ({ "/usr/bin/setpriv", "--reuid=" + std::to_string (id), "--regid=" + std::to_string (id), "--clear-groups",
                           TOLV_STUDIO_CHANNEL_PROBE, "launch", "--background", received().string() }, output);

    ASSERT_TRUE (endsWithin (launch, 60s)) << "the launch waits at the log";
    EXPECT_EQ (launch.wait(), 1);
    EXPECT_TRUE (readFile (output).starts_with ("refused ")) << readFile (output);

    if (reader >= 0)
    {
        char buffer[64];
        EXPECT_LE (::read (reader, buffer, sizeof buffer), 0) << "the fifo got the line";
        ::close (reader);
    }
}

INSTANTIATE_TEST_SUITE_P (Readers, RefusedLaunchLog, ::testing::Bool(),
                          [] (const auto& testInfo) { return std::string (testInfo.param ? "WithAReader" : "WithoutAReader"); });

//==============================================================================
// The plug-in starts the studio, as the user of a directory service, only from a place that
// passes the same rule: an install folder that the user's private group may write to keeps its
// wake-up, a folder whose group has a second entry does not.

struct WakeUpCase
{
    const char* name;
    bool installed;         // in ".local/bin" of the home folder; else only in a build tree of the user's
    bool secondGroupEntry;  // a second entry in the group database carries the user's group, for "nobody"
    bool found;
};

class StudioWakeUpPlaces : public StudioInstanceTest, public ::testing::WithParamInterface<WakeUpCase>
{
protected:
    ScopedEnvironment home { "HOME", DirectoryService::home().string() };
    ScopedEnvironment noSetting { "TOLV_STUDIO_EXECUTABLE", nullptr };
};

TEST_P (StudioWakeUpPlaces, ThePlugInStartsAProgramOnlyWhereNoOtherUserCanHavePutIt)
{
    const auto& c = GetParam();
    const DirectoryService service;

    if (! service.available())
        GTEST_SKIP() << "the test's name service could not be put in place";

    // A /tmp of the system's that others may not write to, so that only the folders below count.
    ASSERT_EQ (::chmod ("/tmp", 0755), 0);
    const auto id = DirectoryService::id;
    const auto installed = DirectoryService::home() / ".local" / "bin" / "vorn-dravlin";
    const auto built = fs::path ("/tmp/build/vorn-dravlin");

    for (const auto& step : { DirectoryService::home(), installed.parent_path().parent_path(), installed.parent_path(), built.parent_path() })
        makeFolder (step, 0775, id, id);

    const auto program = c.installed ? installed : built;
    std::ofstream (program) << "#!/bin/sh\n";
    ASSERT_EQ (::chown (program.c_str(), id, id), 0);
    ASSERT_EQ (::chmod (program.c_str(), 0775), 0);

    if (c.secondGroupEntry)
    {
        ASSERT_TRUE (PrivateMachine::addGroupEntry ("intruders:x:" + std::to_string (id) + ":nobody"));
    }

    const auto output = folder.path() / "located";
    ChildProgram ({ "/usr/bin/setpriv", "--reuid=" + std::to_string (id), "--regid=" + std::to_string (id), "--clear-groups",
                    TOLV_STUDIO_CHANNEL_PROBE, "locate", built.string() }, output).wait();

    EXPECT_EQ (readFile (output), (c.found ? program.string() : "none") + "\n");
}

INSTANTIATE_TEST_SUITE_P (Places, StudioWakeUpPlaces, ::testing::Values (
    WakeUpCase { "AnInstallFolderThatThePrivateGroupMayWrite", true, false, true },
    WakeUpCase { "AnInstallFolderWhoseGroupHasASecondEntry", true, true, false },
    WakeUpCase { "ABuildTreeThatThePrivateGroupMayWrite", false, false, true },
    WakeUpCase { "ABuildTreeWhoseGroupHasASecondEntry", false, true, false }),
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
