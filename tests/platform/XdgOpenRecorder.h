#pragma once

// Puts the stand-in xdg-open of tests/platform/stand-in first on PATH for the scope of a test and
// reads back how it was started.

#include "ScopedEnvironment.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tolv::app::test
{

class XdgOpenRecorder
{
public:
    struct Launch
    {
        std::map<std::string, std::string> fields; // pid, ppid, sid, fds, argc
        std::vector<std::string> arguments;
    };

    /** Records go into a fresh folder below `scratch`. */
    explicit XdgOpenRecorder (const std::filesystem::path& scratch)
        : records ((std::filesystem::create_directories (scratch / "xdg-open-records"), scratch / "xdg-open-records")),
          searchPath (std::string (TOLV_XDG_OPEN_STAND_IN_FOLDER) + ":/usr/bin:/bin"),
          path ("PATH", searchPath.c_str()),
          recordFolder ("XDG_OPEN_RECORDS", records.c_str())
    {
    }

    /** Waits (up to 20 s) for the stand-in to have run `count` times in all; returns every record. */
    std::vector<Launch> waitForLaunches (std::size_t count) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        std::vector<std::filesystem::path> files;
        while (std::chrono::steady_clock::now() < deadline)
        {
            files.clear();
            for (const auto& entry : std::filesystem::directory_iterator (records))
                if (entry.path().extension() == ".txt")
                    files.push_back (entry.path());
            if (files.size() >= count)
                break;
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        std::vector<Launch> launches;
        for (const auto& file : files)
            launches.push_back (read (file));
        return launches;
    }

private:
    static Launch read (const std::filesystem::path& file)
    {
        Launch launch;
        std::ifstream lines (file);
        for (std::string line; std::getline (lines, line);)
        {
            const auto space = line.find (' ');
            const auto key = line.substr (0, space);
            const auto value = space == std::string::npos ? std::string() : line.substr (space + 1);
            if (key == "arg")
                launch.arguments.push_back (value);
            else
                launch.fields[key] = value;
        }
        return launch;
    }

    std::filesystem::path records;
    std::string searchPath;
    ScopedEnvironment path;
    ScopedEnvironment recordFolder;
};

} // namespace tolv::app::test
