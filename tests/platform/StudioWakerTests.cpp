// The studio wake-up with real processes: when it starts the studio (a stand-in that records how
// it was started) and when not, where it finds the studio, and that the started program is
// detached from the host: its own session, not the host's child, nothing of the host inherited.

#include "FileOwnership.h"
#include "StandInStudio.h"
#include "StudioInstance.h"
#include "StudioWaker.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
using namespace tolv::app;
using tolv::app::test::ScopedEnvironment;
using tolv::app::test::StandInStudioTest;

//==============================================================================
struct NameCase
{
    // One table row: the name passed to isPluginScannerName and the answer it must give.
    const char* name;
    bool scanner;
};

class ScannerNameTest : public testing::TestWithParam<NameCase> {};

TEST_P (ScannerNameTest, TheFourWordsInAnyLetterCaseMarkAScanner)
{
    // The name is streamed into the failure message so a failing row names itself.
    EXPECT_EQ (isPluginScannerName (GetParam().name), GetParam().scanner) << GetParam().name;
}

// The rows show that the word may sit anywhere in a longer name and in any letter case. A cut-off
// word ("...-sca") or a near word ("validation") does not count, and an empty name is no scanner.
INSTANTIATE_TEST_SUITE_P (Names, ScannerNameTest, testing::Values (
    NameCase { "pluginval", true },
    NameCase { "PluginVal-1.0", true },
    NameCase { "auval", true },
    NameCase { "AUVAL", true },
    NameCase { "reaper-vst3-scanner", true },
    NameCase { "Bitwig Plugin SCANNER", true },
    NameCase { "vst3-validator", true },
    NameCase { "Validator", true },
    NameCase { "host-validation", false },
    NameCase { "reaper-vst3-sca", false },
    NameCase { "bitwig-studio", false },
    NameCase { "", false }));

//==============================================================================
struct WakeCase
{
    const char* name;
    std::vector<std::string> hostNames;
    // What the running-check callback answers.
    bool studioRunning;
    // Whether the launch marker is written before wake is called.
    bool markerPresent;
    StudioWakeResult expected;
};

class WakeDecisionTest : public StandInStudioTest, public testing::WithParamInterface<WakeCase> {};

TEST_P (WakeDecisionTest, StartsTheStudioOnlyOutsideScannersWhenItIsNotRunningAndNotSuppressed)
{
    const auto& c = GetParam();

    if (c.markerPresent)
        writeMarker();

    // Together with the rows, this pins down the order of the checks. The scanner check comes
    // first, because the callback is never asked for a scanner. The running check comes before the
    // marker, because with both present the result is studioRunning.
    bool runningAsked = false;
    StudioWaker waker;
    const auto result = waker.wake (c.hostNames, [&] {
        runningAsked = true;
        return c.studioRunning;
    });

    EXPECT_EQ (result, c.expected);
    EXPECT_EQ (runningAsked, c.expected != StudioWakeResult::hostIsScanner) << "asked whether the studio runs";

    // For any result but launched, no process of the studio's file may be running.
    if (c.expected != StudioWakeResult::launched)
    {
        EXPECT_TRUE (processesRunning (studio()).empty());
        return;
    }

    // A launched studio gets its own path as first argument and --background as its only option.
    const auto record = finishTheOnlyStudio();
    EXPECT_EQ (record.arguments, (std::vector<std::string> { studio().string(), "--background" }));
}

// The row name becomes the test name's suffix. A scanner word in any of the names counts, even
// when the kernel's shortened name has lost it, and a scanner is refused even with a marker
// present.
INSTANTIATE_TEST_SUITE_P (Hosts, WakeDecisionTest, testing::Values (
    WakeCase { "PlainHost", { "reaper", "reaper", "reaper" }, false, false, StudioWakeResult::launched },
    WakeCase { "ScannerExecutable", { "Bitwig-VST3-Scanner", "bitwig", "bitwig" }, false, false, StudioWakeResult::hostIsScanner },
    WakeCase { "ScannerOnlyInTheFullName", { "daw", "daw-vst3-scanner", "daw-vst3-sca" }, false, false, StudioWakeResult::hostIsScanner },
    WakeCase { "Pluginval", { "PluginVal" }, false, false, StudioWakeResult::hostIsScanner },
    WakeCase { "Auval", { "AUVAL" }, false, false, StudioWakeResult::hostIsScanner },
    WakeCase { "Validator", { "vst3-Validator" }, false, false, StudioWakeResult::hostIsScanner },
    WakeCase { "ValidationIsNoValidator", { "host-validation" }, false, false, StudioWakeResult::launched },
    WakeCase { "StudioRunning", { "reaper" }, true, false, StudioWakeResult::studioRunning },
    WakeCase { "MarkerPresent", { "reaper" }, false, true, StudioWakeResult::automaticLaunchDisabled },
    WakeCase { "MarkerPresentAndStudioRunning", { "reaper" }, true, true, StudioWakeResult::studioRunning },
    WakeCase { "ScannerWithMarker", { "pluginval" }, false, true, StudioWakeResult::hostIsScanner }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

//==============================================================================
using StudioWakerTest = StandInStudioTest;

// The waker remembers the studio it started. While that process lives, later wakes report
// studioRunning although the callback says no. Once it has been finished, the next wake launches
// again.
TEST_F (StudioWakerTest, AStudioItStartedCountsAsRunningUntilItEnds)
{
    const auto notRunning = [] { return false; };
    StudioWaker waker;

    ASSERT_EQ (waker.wake ({ "reaper" }, notRunning), StudioWakeResult::launched);
    EXPECT_EQ (waker.wake ({ "reaper" }, notRunning), StudioWakeResult::studioRunning);
    EXPECT_EQ (waker.wake ({ "reaper" }, notRunning), StudioWakeResult::studioRunning);
    finishTheOnlyStudio();

    EXPECT_EQ (waker.wake ({ "reaper" }, notRunning), StudioWakeResult::launched);
    finishTheOnlyStudio();
}

TEST_F (StudioWakerTest, AStudioAnsweringOnTheUsersChannelIsRunning)
{
    // isStudioRunning asks the user's channel. Within the block below, a claimed instance answers
    // on it; after the block the claim is gone and the same question says no.
    const auto askTheChannel = [] { return isStudioRunning(); };
    StudioWaker waker;
    {
        // The callback ignores any message that reaches the claimed instance; only the claim
        // matters here.
        const auto runningStudio = StudioInstance::claim ([] (std::string) {});
        ASSERT_NE (runningStudio, nullptr);
        EXPECT_EQ (waker.wake ({ "reaper" }, askTheChannel), StudioWakeResult::studioRunning);
    }

    EXPECT_EQ (waker.wake ({ "reaper" }, askTheChannel), StudioWakeResult::launched);
    finishTheOnlyStudio();
}

TEST_F (StudioWakerTest, AStudioThatCannotBeStartedEndsTheAttemptQuietly)
{
    std::ofstream (studio(), std::ios::trunc) << "not a program\n";
    StudioWaker waker;
    EXPECT_EQ (waker.wake ({ "reaper" }, [] { return false; }), StudioWakeResult::launchFailed);
}

TEST_F (StudioWakerTest, WithoutAStudioNothingIsStarted)
{
    // An empty setting names no studio. Because a set setting is the only place looked at, nothing
    // else is tried and the result is studioNotFound.
    const ScopedEnvironment noStudio ("TOLV_STUDIO_EXECUTABLE", "");
    StudioWaker waker;
    EXPECT_EQ (waker.wake ({ "reaper" }, [] { return false; }), StudioWakeResult::studioNotFound);
}

//==============================================================================
using StudioLocationTest = StandInStudioTest;

TEST_F (StudioLocationTest, TheSettingAloneNamesTheStudioWhenItIsSet)
{
    // A per-user install is put in place, so every row that expects nothing shows that a set but
    // unusable setting does not fall back to it.
    const auto installed = root() / "home" / ".local" / "bin" / TOLV_STUDIO_EXECUTABLE_NAME;
    std::filesystem::create_directories (installed.parent_path());
    std::filesystem::copy_file (studio(), installed);

    const auto stillStudio = studio().string();
    const auto notExecutable = (root() / "bin" / "plain-file").string();
    const auto folderName = (root() / "bin").string();
    const auto missing = (root() / "missing").string();
    // Created with default permissions, so it is a plain file without execute permission.
    std::ofstream { notExecutable };

    struct SettingCase
    {
        const char* setting;
        std::optional<std::filesystem::path> expected;
    };

    for (const auto& c : { SettingCase { stillStudio.c_str(), studio() },
                           SettingCase { "", std::nullopt },
                           SettingCase { "bin/vorn-dravlin", std::nullopt },
                           SettingCase { notExecutable.c_str(), std::nullopt },
                           SettingCase { folderName.c_str(), std::nullopt },
                           SettingCase { missing.c_str(), std::nullopt } })
    {
        const ScopedEnvironment setting ("TOLV_STUDIO_EXECUTABLE", c.setting);
        EXPECT_EQ (locateStudioExecutable(), c.expected) << "setting '" << c.setting << "'";
    }
}

TEST_F (StudioLocationTest, WithoutTheSettingThePerUserInstallComesBeforeTheDevelopmentBuild)
{
    // Unset rather than empty: only an unset setting lets the other places be looked at.
    const ScopedEnvironment noSetting ("TOLV_STUDIO_EXECUTABLE", nullptr);
    const std::filesystem::path development = TOLV_STUDIO_DEVELOPMENT_EXECUTABLE;
    // The development build counts only when one was configured, it exists, and no one but the
    // user or the system can write to it, which is the judgement locateStudioExecutable must make
    // too.
    const auto developmentBuilt = ! development.empty() && std::filesystem::exists (development)
                               && isPathWritableOnlyByUserOrSystem (development);  // a build below /tmp is not
    EXPECT_EQ (locateStudioExecutable(), developmentBuilt ? std::optional (development) : std::nullopt);

    const auto installed = root() / "home" / ".local" / "bin" / TOLV_STUDIO_EXECUTABLE_NAME;
    std::filesystem::create_directories (installed.parent_path());
    std::filesystem::copy_file (studio(), installed);
    // Once present, the per-user install is preferred to the development build.
    EXPECT_EQ (locateStudioExecutable(), installed);

    // What lies above the home folder does not count, what lies below it does.
    std::filesystem::permissions (installed.parent_path(), std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    // Only inequality is checked: the answer may then be the development build or nothing.
    EXPECT_NE (locateStudioExecutable(), installed) << "an install folder that everyone may write to";
}

//==============================================================================
// A plug-in built in a tree that another user can write to (below /tmp, say), whose tree has gone
// since, must not start what that user puts where the build's studio was.

struct BuiltStudioCase
{
    const char* name;
    const char* folder;   // where the studio lies below the machine's /tmp: "safe", "open" (1777), "foreign" (another user's)
    bool foreignFile;     // the file itself is another user's
    bool linkedFromOpen;  // reached through a link in an open folder
    // Whether wake must launch it (launched, one running process of program) or refuse it
    // (studioNotFound, none).
    bool started;
};

// Each case runs in a private mount namespace with a tmpfs of its own on /tmp, so folders can be
// chmodded and chowned there without touching the machine's /tmp.
class BuiltStudioTest : public StandInStudioTest, public testing::WithParamInterface<BuiltStudioCase>
{
protected:
    /** A machine of the test's own where /tmp is the system's, open to nobody else (0755), and
        holds a copy of the stand-in; left when the test ends. */
    bool enterMachine()
    {
        const auto standIn = readStandIn();
        // A handle on the current mount namespace, so the destructor can return to it with setns.
        original = ::open ("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);

        // unshare and mount need root. On false the test skips instead of failing.
        if (::geteuid() != 0 || original < 0 || ::unshare (CLONE_NEWNS) != 0)
            return false;

        // Set before mounting, so the destructor returns to the original namespace even if a mount
        // below fails.
        entered = true;
        // Making every mount private keeps the tmpfs from spreading back into the host's
        // namespace. mode=0755 gives a /tmp that only root may write.
        return ::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
            && ::mount ("tmpfs", "/tmp", "tmpfs", 0, "mode=0755") == 0 && place (standIn);
    }

    ~BuiltStudioTest() override
    {
        // Started copies are found by their path inside the private /tmp, so they are killed
        // before leaving the namespace.
        for (const auto pid : processesRunning (program))
            ::kill (pid, SIGKILL);
        if (entered)
            ::setns (original, CLONE_NEWNS);
        if (original >= 0)
            ::close (original);
    }

    // Differs from program only with linkedFromOpen, where it is the link in /tmp/open.
    std::filesystem::path builtStudio;  // as the plug-in was given it
    std::filesystem::path program;      // the file it leads to

private:
    std::string readStandIn() const
    {
        std::ifstream in (studio(), std::ios::binary);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    bool place (const std::string& bytes)
    {
        const auto& c = GetParam();
        const std::filesystem::path where = std::string ("/tmp/") + c.folder;
        std::filesystem::create_directories (where);
        ::chmod (where.c_str(), std::string (c.folder) == "open" ? 01777 : 0755);
        program = builtStudio = where / "vorn-dravlin";
        std::ofstream (builtStudio, std::ios::binary) << bytes;
        ::chmod (builtStudio.c_str(), 0755);
        std::filesystem::create_directories ("/tmp/records");

        // Ownership goes to uid 65534 only for a "foreign" folder or a foreign file; everything
        // else stays root's.
        const bool owned = (std::string (c.folder) != "foreign" || ::chown (where.c_str(), 65534, 65534) == 0)
                        && (! c.foreignFile || ::chown (builtStudio.c_str(), 65534, 65534) == 0);

        // The link's target is a trustworthy file, yet the link itself lies where anyone could
        // have put it, and the plug-in is given the link.
        if (c.linkedFromOpen)
        {
            std::filesystem::create_directories ("/tmp/open");
            ::chmod ("/tmp/open", 01777);
            std::filesystem::create_symlink (builtStudio, "/tmp/open/vorn-dravlin");
            builtStudio = "/tmp/open/vorn-dravlin";
        }
        return owned;
    }

    int original = -1;
    bool entered = false;
};

TEST_P (BuiltStudioTest, TheBuildsStudioIsStartedOnlyWhereNoOtherUserCanHavePutIt)
{
    if (! enterMachine())
        GTEST_SKIP() << "needs root, for a mount namespace with a /tmp of its own";

    const ScopedEnvironment noSetting ("TOLV_STUDIO_EXECUTABLE", nullptr);
    const ScopedEnvironment machinesRecords ("TOLV_STAND_IN_RECORDS", "/tmp/records");
    // With the setting unset, the path handed to the waker is the candidate under test.
    StudioWaker waker (builtStudio);
    const auto result = waker.wake ({ "reaper" }, [] { return false; });

    EXPECT_EQ (result, GetParam().started ? StudioWakeResult::launched : StudioWakeResult::studioNotFound);
    EXPECT_EQ (processesRunning (program).size(), GetParam().started ? 1u : 0u);
}

// Only a root-owned file in a root-owned 0755 folder, reached directly, is started.
INSTANTIATE_TEST_SUITE_P (Places, BuiltStudioTest, testing::Values (
    BuiltStudioCase { "InAFolderOfTheSystems", "build", false, false, true },
    BuiltStudioCase { "InAFolderEveryoneMayWrite", "open", false, false, false },
    BuiltStudioCase { "InAFolderOfAnotherUser", "foreign", false, false, false },
    BuiltStudioCase { "AFileOfAnotherUser", "build", true, false, false },
    BuiltStudioCase { "ThroughALinkInAFolderEveryoneMayWrite", "build", false, true, false }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

//==============================================================================
using DetachedLaunchTest = StandInStudioTest;

/** Host habits the started program must not inherit, undone at the end of the test. */
class HostHabits
{
public:
    // Blocks SIGUSR1 for this thread, ignores SIGPIPE and SIGCHLD, and opens a pipe without
    // close-on-exec. A child would inherit all of these, including ignored dispositions across
    // exec, unless launchDetached resets them.
    HostHabits()
    {
        sigset_t blocked;
        sigemptyset (&blocked);
        sigaddset (&blocked, SIGUSR1);
        pthread_sigmask (SIG_BLOCK, &blocked, &previousMask);
        previousPipe = std::signal (SIGPIPE, SIG_IGN);
        previousChild = std::signal (SIGCHLD, SIG_IGN);
        // Both ends start at -1, so if pipe fails the destructor closes -1 and no stray
        // descriptor.
        leakedPipe[0] = leakedPipe[1] = -1;
        [[maybe_unused]] const auto made = pipe (leakedPipe);
    }

    // Undoes the habits in the reverse order of setting them.
    ~HostHabits()
    {
        close (leakedPipe[0]);
        close (leakedPipe[1]);
        std::signal (SIGCHLD, previousChild);
        std::signal (SIGPIPE, previousPipe);
        pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);
    }

private:
    sigset_t previousMask;
    void (*previousPipe) (int);
    void (*previousChild) (int);
    int leakedPipe[2];
};

TEST_F (DetachedLaunchTest, TheProgramRunsInItsOwnSessionWithItsArgumentsAsGivenAndNothingOfTheHost)
{
    // Built outside the habits' scope so it outlives them; assigned from the launch inside it.
    DetachedProcess process (0, -1);
    {
        const HostHabits habits;
        // A space, shell syntax and an empty string must each arrive as one unchanged argument,
        // which shows no shell reads them.
        process = launchDetached (studio(), { "--background", "two words", "$(touch injected)", "" });
    }
    // Checked after the habits are undone: the program keeps running without them.
    EXPECT_TRUE (process.isRunning());

    const auto record = finish (process.processId());
    // After finish, the handle reports the process as ended.
    EXPECT_FALSE (process.isRunning());
    EXPECT_EQ (record.arguments, (std::vector<std::string> { studio().string(), "--background", "two words", "$(touch injected)", "" }));
    EXPECT_EQ (record.number ("pid"), process.processId());

    // A session of its own that it does not lead (so it can never take a terminal), not a child
    // of the host.
    EXPECT_NE (record.number ("sid"), getsid (0));
    EXPECT_NE (record.number ("sid"), record.number ("pid"));
    // A group equal to the session but a pid different from it means the program was forked after
    // the session was created, by that session's leader.
    EXPECT_EQ (record.number ("pgid"), record.number ("sid"));
    EXPECT_NE (record.number ("ppid"), getpid());

    // A working folder of "/" holds none of the host's folders busy. Only 0 to 2 are open, all on
    // /dev/null, so the host's leaked pipe did not come along.
    EXPECT_EQ (record.values.at ("cwd"), "/");
    EXPECT_EQ (record.descriptors, (std::vector<std::string> { "0 /dev/null", "1 /dev/null", "2 /dev/null" }));
    // The stand-in blocks SIGTERM (bit 15) itself; nothing else is blocked or ignored.
    EXPECT_EQ (record.values.at ("sigblk"), "0000000000004000");
    // SIGPIPE and SIGCHLD, ignored in the host while launching, are not ignored in the program.
    EXPECT_EQ (record.values.at ("sigign"), "0000000000000000");
}

TEST_F (DetachedLaunchTest, AProgramThatCannotRunIsReportedWithTheSystemsReason)
{
    const auto notAProgram = root() / "bin" / "not-a-program";
    std::ofstream (notAProgram) << "plain text\n";
    // owner_all includes execute, so the failure comes from exec itself and not from missing
    // permission.
    std::filesystem::permissions (notAProgram, std::filesystem::perms::owner_all);

    // The inner try checks the message and rethrows, so EXPECT_THROW still sees the exception's
    // type.
    EXPECT_THROW (
        {
            try
            {
                launchDetached (notAProgram, {});
            }
            catch (const std::runtime_error& error)
            {
                // The message is "Cannot start <path>: " followed by the system's text for the
                // error.
                EXPECT_EQ (std::string (error.what()), "Cannot start " + notAProgram.string() + ": Exec format error");
                throw;
            }
        },
        std::runtime_error);

    // A path that does not exist is reported the same way, by throwing.
    EXPECT_THROW (launchDetached (root() / "missing", {}), std::runtime_error);
}

TEST_F (DetachedLaunchTest, AScannerIsRecognisedByTheNameTheKernelCutsShort)
{
    // 19 characters long, so the kernel's 15-character name keeps only "reaper-vst3-sca".
    const auto longName = root() / "bin" / "reaper-vst3-scanner";
    std::filesystem::copy_file (studio(), longName);
    const auto longRecord = finish (launchDetached (longName, {}).processId());
    EXPECT_EQ (longRecord.names, (std::vector<std::string> { "reaper-vst3-scanner", "reaper-vst3-scanner", "reaper-vst3-sca" }));
    EXPECT_EQ (longRecord.values.at ("scanner"), "1");

    // Started through a link, the executable is the link's target; the name it was started under
    // still counts (the kernel's name cuts it short again).
    const auto link = root() / "bin" / "Plugin-Validator";
    std::filesystem::create_symlink (studio(), link);
    const auto linkRecord = finish (launchDetached (link, {}).processId());
    // Each entry counts separately: here only the last two carry the scanner word.
    EXPECT_EQ (linkRecord.names, (std::vector<std::string> { "vorn-dravlin", "Plugin-Validator", "Plugin-Validato" }));
    EXPECT_EQ (linkRecord.values.at ("scanner"), "1");

    const auto plainRecord = finish (launchDetached (studio(), {}).processId());
    EXPECT_EQ (plainRecord.values.at ("scanner"), "0");
}
} // namespace
