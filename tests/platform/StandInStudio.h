#pragma once

// Test support for the studio wake-up: a per-test environment in which the studio is a copy of
// the stand-in program, and what a started stand-in recorded.

#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

// glibc 2.36 declares pidfd_open without C linkage for C++.
extern "C"
{
#include <sys/pidfd.h>
}

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolv::app::test
{

/** What one started stand-in wrote about itself. */
struct StandInRecord
{
    std::vector<std::string> arguments;
    std::vector<std::string> descriptors;
    std::vector<std::string> names;
    std::map<std::string, std::string> values;

    long number (const std::string& key) const { return std::stol (values.at (key)); }

    static StandInRecord read (const std::filesystem::path& file)
    {
        std::ifstream in (file);

        if (! in)
            throw std::runtime_error ("no record " + file.string());

        StandInRecord record;

        for (std::string line; std::getline (in, line);)
        {
            const auto blank = line.find (' ');
            const auto key = line.substr (0, blank);
            const auto value = blank == std::string::npos ? std::string() : line.substr (blank + 1);

            if (key == "arg")
                record.arguments.push_back (value);
            else if (key == "fd")
                record.descriptors.push_back (value);
            else if (key == "name")
                record.names.push_back (value);
            else
                record.values[key] = value;
        }

        return record;
    }
};

/**
    Every test gets its own home, configuration and runtime folders and capture namespace, so the
    automatic-launch marker and the studio's channel are its own; TOLV_STUDIO_EXECUTABLE names a
    copy of the stand-in in the test's folder, so the processes running it are this test's alone.
*/
class StandInStudioTest : public ::testing::Test
{
protected:
    StandInStudioTest()
    {
        for (const auto* sub : { "home", "config", "runtime", "records", "bin" })
            std::filesystem::create_directories (root() / sub);

        std::filesystem::permissions (root() / "runtime", std::filesystem::perms::owner_all);
        std::filesystem::copy_file (TOLV_STUDIO_STAND_IN, studio());
    }

    ~StandInStudioTest() override
    {
        for (const auto pid : processesRunning (studio()))
        {
            try
            {
                finish (pid);
            }
            catch (const std::exception& error)
            {
                ADD_FAILURE() << error.what();
            }
        }
    }

    const std::filesystem::path& root() const { return folder.path(); }
    std::filesystem::path studio() const { return root() / "bin" / "vorn-dravlin"; }
    std::filesystem::path marker() const { return root() / "config" / "TOLV" / ".automatic-launch-disabled"; }

    void writeMarker() const
    {
        std::filesystem::create_directories (marker().parent_path());
        std::ofstream { marker() };
    }

    /** The processes whose executable is the given file, among those that see the files this
        thread sees: tests that run at once in machines of their own may each start a program
        under one path, and must neither count nor stop each other's. */
    static std::vector<pid_t> processesRunning (const std::filesystem::path& executable)
    {
        std::vector<pid_t> found;
        std::error_code ownError;
        const auto ownFiles = std::filesystem::read_symlink ("/proc/thread-self/ns/mnt", ownError);

        for (const auto& entry : std::filesystem::directory_iterator ("/proc"))
        {
            const auto name = entry.path().filename().string();

            if (name.find_first_not_of ("0123456789") != std::string::npos)
                continue;

            std::error_code error, filesError;
            if (std::filesystem::read_symlink (entry.path() / "exe", error) == executable && ! error
                && std::filesystem::read_symlink (entry.path() / "ns" / "mnt", filesError) == ownFiles && ! filesError)
                found.push_back (std::stoi (name));
        }

        return found;
    }

    /** The ids of the stand-ins whose records are in place. */
    std::vector<pid_t> recordedStudios() const
    {
        std::vector<pid_t> recorded;

        for (const auto& entry : std::filesystem::directory_iterator (root() / "records"))
            if (entry.path().extension().empty())
                recorded.push_back (std::stoi (entry.path().filename().string()));

        return recorded;
    }

    /** Waits (at most 20 s) until a record is in place that the condition accepts. */
    template <typename Condition>
    void awaitRecords (Condition accepts) const
    {
        const int watch = inotify_init1 (IN_CLOEXEC);
        inotify_add_watch (watch, (root() / "records").c_str(), IN_MOVED_TO);
        bool ready = accepts (recordedStudios());

        for (pollfd event { watch, POLLIN, 0 }; ! ready && poll (&event, 1, 20000) == 1;)
        {
            alignas (inotify_event) char buffer[4096];
            [[maybe_unused]] const auto got = ::read (watch, buffer, sizeof buffer);
            ready = accepts (recordedStudios());
        }

        close (watch);

        if (! ready)
            throw std::runtime_error ("no stand-in wrote the record awaited");
    }

    void awaitRecord (pid_t pid) const
    {
        awaitRecords ([pid] (const std::vector<pid_t>& recorded) { return std::find (recorded.begin(), recorded.end(), pid) != recorded.end(); });
    }

    /** Ends a started stand-in once it has written its record, and returns that record. */
    StandInRecord finish (pid_t pid) const
    {
        const int descriptor = pidfd_open (pid, 0);

        if (descriptor >= 0)
            awaitRecord (pid);

        if (descriptor >= 0)
        {
            ::kill (pid, SIGTERM);
            pollfd ended { descriptor, POLLIN, 0 };
            const int ready = poll (&ended, 1, 20000);
            close (descriptor);

            if (ready != 1)
                throw std::runtime_error ("stand-in " + std::to_string (pid) + " did not end");
        }

        return StandInRecord::read (root() / "records" / std::to_string (pid));
    }

    /** The one stand-in that runs now, ended, with its record. */
    StandInRecord finishTheOnlyStudio() const
    {
        const auto running = processesRunning (studio());
        EXPECT_EQ (running.size(), 1u);

        if (running.empty())
            throw std::runtime_error ("no stand-in runs");

        return finish (running.front());
    }

    ::tolv::studio::test::TemporaryFolder folder;
    ScopedEnvironment home { "HOME", (root() / "home").c_str() };
    ScopedEnvironment config { "XDG_CONFIG_HOME", (root() / "config").c_str() };
    ScopedEnvironment runtime { "XDG_RUNTIME_DIR", (root() / "runtime").c_str() };
    ScopedEnvironment captureSpace { "VELMORAN_CAPTURE_NAMESPACE", root().filename().string() };
    ScopedEnvironment records { "TOLV_STAND_IN_RECORDS", (root() / "records").c_str() };
    ScopedEnvironment studioSetting { "TOLV_STUDIO_EXECUTABLE", studio().c_str() };
};

} // namespace tolv::app::test
