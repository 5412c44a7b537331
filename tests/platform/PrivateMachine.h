#pragma once

// Test support for the studio's single-instance rule: a machine of the test's own (a mount
// namespace whose password and group databases give the user a home folder of the test's own,
// with /tmp and /run/user empty), a test user with a private group, and probe launches of the
// studio in processes of their own.

#include "ChildProgram.h"
#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolv::app::test
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolv::studio::test::ChildProgram;
using tolv::studio::test::readFile;
using tolv::studio::test::TemporaryFolder;

inline bool eventually (const std::function<bool()>& condition)
{
    for (const auto end = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for (10ms))
        if (condition())
            return true;
    return condition();
}

inline int run (std::vector<std::string> arguments, const fs::path& output = {})
{
    arguments.insert (arguments.begin(), TOLV_STUDIO_CHANNEL_PROBE);
    return ChildProgram (std::move (arguments), output).wait();
}

inline std::string testName()
{
    return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

inline bool isPrivateFolderOfThisUser (const fs::path& folder)
{
    struct stat status {};
    return ::lstat (folder.c_str(), &status) == 0 && S_ISDIR (status.st_mode) && status.st_uid == ::geteuid()
        && (status.st_mode & 0777) == 0700;
}

inline std::string user()
{
    return std::to_string (::geteuid());
}

/** A user of the machine besides the one running the tests, with a group of its own, and a
    group it shares with "nobody". */
struct TestUser
{
    static constexpr uid_t id = 4242;
    static constexpr gid_t sharedGroup = 4243;
    static constexpr const char* name = "tolvtest";
    static fs::path home() { return "/tmp/tolvtest"; }
};

/** What the studio reads of the machine, for one test: entered when made, left when dropped. In a
    mount namespace of its own, /tmp and the login manager's /run/user are empty file systems, and
    the password database names "home" (or the given name) in that /tmp as this user's home folder.
    A probe that lies below /tmp stays where it is. Needs root; available() says whether it could
    be made. */
class PrivateMachine
{
public:
    explicit PrivateMachine (const std::string& homeName = "home")
        : home (fs::path ("/tmp") / homeName), original (::open ("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC))
    {
        if (::geteuid() != 0 || original < 0 || ::unshare (CLONE_NEWNS) != 0)
            return;

        entered = true;
        const char* runtimeRoot = fs::is_directory ("/run/user") ? "/run/user" : "/run";
        const int probe = ::open (TOLV_STUDIO_CHANNEL_PROBE, O_PATH | O_CLOEXEC);

        const bool mounted = ::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
                          && ::mount ("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") == 0
                          && ::mount ("tmpfs", runtimeRoot, "tmpfs", 0, "mode=0755") == 0
                          && keepProgramBelowTemporaryFolder (probe, TOLV_STUDIO_CHANNEL_PROBE);
        if (probe >= 0)
            ::close (probe);
        if (! mounted)
            return;

        fs::create_directories (runtimeRootFolder());
        fs::create_directories (home);
        fs::permissions (home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                   | fs::perms::others_read | fs::perms::others_exec);

        ready = bindOver ("/etc/passwd", userDatabase()) && bindOver ("/etc/group", groupDatabase());
    }

    ~PrivateMachine()
    {
        if (entered)
            ::setns (original, CLONE_NEWNS);
        if (original >= 0)
            ::close (original);
    }

    PrivateMachine (const PrivateMachine&) = delete;
    PrivateMachine& operator= (const PrivateMachine&) = delete;

    bool available() const { return ready; }

    /** The login's runtime folder, as a login manager makes it at the first login. */
    static fs::path runtimeFolder() { return "/run/user/" + user(); }
    static fs::path runtimeRootFolder() { return "/run/user"; }

    /** Gives this machine the identity, in place of /etc/machine-id; false when it has none. */
    static bool nameMachine (const std::string& identity)
    {
        const auto file = fs::path ("/tmp") / ("machine-id-" + identity);
        std::ofstream (file) << identity << '\n';
        return fs::exists ("/etc/machine-id") && ::mount (file.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) == 0;
    }

    /** Adds the line to the group database; false when it cannot. */
    static bool addGroupEntry (const std::string& line) { return bindOver ("/etc/group", groupDatabase() + line + "\n"); }

    /** The folder the password database names. */
    const fs::path home;

private:
    // The build tree may lie below /tmp: the probe is bound into the empty /tmp at its own path,
    // so that the test's programs stay where the build put them.
    static bool keepProgramBelowTemporaryFolder (int program, const fs::path& path)
    {
        if (path.lexically_relative ("/tmp").native().starts_with (".."))
            return true;

        fs::create_directories (path.parent_path());
        std::ofstream { path };
        return program >= 0 && ::mount (("/proc/self/fd/" + std::to_string (program)).c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }

    // The user's entry with the home folder replaced, and the test user.
    std::string userDatabase() const
    {
        std::ifstream real ("/etc/passwd");
        std::ostringstream database;
        for (std::string line; std::getline (real, line);)
        {
            std::vector<std::string> fields;
            std::istringstream split (line);
            for (std::string field; std::getline (split, field, ':');)
                fields.push_back (field);

            if (fields.size() == 7 && fields[2] == user())
                fields[5] = home.string();

            for (std::size_t i = 0; i < fields.size(); ++i)
                database << (i > 0 ? ":" : "") << fields[i];
            database << '\n';
        }
        database << TestUser::name << ":x:" << TestUser::id << ":" << TestUser::id << "::" << TestUser::home().string() << ":/bin/sh\n";
        return database.str();
    }

    static std::string groupDatabase()
    {
        std::ifstream real ("/etc/group");
        std::ostringstream database;
        database << real.rdbuf() << TestUser::name << ":x:" << TestUser::id << ":\n"
                 << "tolvshared:x:" << TestUser::sharedGroup << ":" << TestUser::name << ",nobody\n";
        return database.str();
    }

    static bool bindOver (const fs::path& file, const std::string& content)
    {
        const auto copy = fs::path ("/tmp") / file.filename();
        std::ofstream (copy) << content;
        return ::mount (copy.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
    }

    int original;
    bool entered = false;
    bool ready = false;
};

/** A probe launch that became the studio; ended in order (SIGTERM) when dropped, so that it
    leaves nothing behind in the studio's folder. */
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
    void SetUp() override
    {
        if (! machine.available())
            GTEST_SKIP() << "needs root, for a mount namespace with a password database of its own";
    }

    /** Starts a probe studio that records what it is handed into "received"; returns once it runs. */
    std::unique_ptr<ProbeStudio> startStudio() { return std::make_unique<ProbeStudio> (folder.path()); }

    fs::path received() const { return folder.path() / "received"; }

    /** What a launch answered: "studio" when it became one (it is ended then), "forwarded" when
        it handed its command line over, "unanswered", or "refused" and why. A studio runs until
        the test ends. The launch runs through the given command (setpriv and its options, for
        example) when one is given. */
    std::string launch (const std::string& commandLine, std::vector<std::string> as = {})
    {
        const auto output = folder.path() / ("launch-" + std::to_string (++launches));
        as.insert (as.end(), { TOLV_STUDIO_CHANNEL_PROBE, "launch", commandLine, received().string() });
        auto program = std::make_unique<ChildProgram> (as, output);
        EXPECT_TRUE (eventually ([&] { return readFile (output).find ('\n') != std::string::npos; }));
        const auto answer = readFile (output);

        if (answer == "studio\n")
            studios.push_back (std::move (program));

        return answer.substr (0, answer.find ('\n'));
    }

    fs::path studioFolder() const { return machine.home / ".local" / "state" / "vorn-dravlin"; }

    explicit StudioInstanceTest (const std::string& homeName = "home") : machine (homeName) {}

    PrivateMachine machine;
    TemporaryFolder folder;  // made in the machine's own /tmp
    ScopedEnvironment space { "VELMORAN_CAPTURE_NAMESPACE", "tolv-instance-" + std::to_string (::getpid()) + "-" + testName() };
    int launches = 0;
    std::vector<std::unique_ptr<ChildProgram>> studios;
};

} // namespace tolv::app::test
