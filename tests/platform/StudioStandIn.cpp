// A stand-in for the studio, started by the wake-up tests in its place. It writes what it was
// started with into "<pid>" in the folder $TOLV_STAND_IN_RECORDS, then runs until it is sent
// SIGTERM, as a studio would. SIGTERM is held back until the record is complete, so a test that
// sends it right after the launch and waits for the process to end always finds the record.
//
// Record lines: "arg" and each argument; "pid", "ppid", "sid", "pgid"; "cwd"; "fd" with each open
// descriptor and what it refers to; "sigblk" and "sigign" as /proc reports them; "name" with each
// name the wake-up would see for this process, and "scanner" with 1 when one of them is a
// scanner's.

#include "StudioWaker.h"

#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
std::vector<std::string> openDescriptors()
{
    std::vector<std::string> lines;
    DIR* folder = opendir ("/proc/self/fd");

    if (folder == nullptr)
        return lines;

    while (const dirent* entry = readdir (folder))
    {
        const std::string name = entry->d_name;

        if (name == "." || name == ".." || std::stoi (name) == dirfd (folder))
            continue;

        std::error_code error;
        const auto target = std::filesystem::read_symlink ("/proc/self/fd/" + name, error);
        lines.push_back (name + " " + target.string());
    }

    closedir (folder);
    return lines;
}

std::string statusField (const std::string& field)
{
    std::ifstream status ("/proc/self/status");

    for (std::string line; std::getline (status, line);)
        if (line.rfind (field + ":", 0) == 0)
            return line.substr (line.find_first_not_of (" \t", field.size() + 1));

    return {};
}

std::string record (int argc, char* argv[])
{
    std::ostringstream out;

    for (int i = 0; i < argc; ++i)
        out << "arg " << argv[i] << '\n';

    out << "pid " << getpid() << "\nppid " << getppid() << "\nsid " << getsid (0) << "\npgid " << getpgrp() << '\n';
    out << "cwd " << std::filesystem::current_path().string() << '\n';

    for (const auto& descriptor : openDescriptors())
        out << "fd " << descriptor << '\n';

    out << "sigblk " << statusField ("SigBlk") << "\nsigign " << statusField ("SigIgn") << '\n';

    const auto names = tolv::app::currentProcessNames();
    bool scanner = false;

    for (const auto& name : names)
    {
        out << "name " << name << '\n';
        scanner = scanner || tolv::app::isPluginScannerName (name);
    }

    out << "scanner " << (scanner ? 1 : 0) << '\n';
    return out.str();
}
} // namespace

int main (int argc, char* argv[])
{
    sigset_t terminate;
    sigemptyset (&terminate);
    sigaddset (&terminate, SIGTERM);
    sigprocmask (SIG_BLOCK, &terminate, nullptr);

    const char* folder = std::getenv ("TOLV_STAND_IN_RECORDS");

    if (folder == nullptr)
        return 2;

    const auto text = record (argc, argv);
    const std::filesystem::path target = std::filesystem::path (folder) / std::to_string (getpid());
    const auto partial = target.string() + ".partial";
    std::ofstream (partial) << text;
    std::filesystem::rename (partial, target);

    int received = 0;
    sigwait (&terminate, &received);
    return 0;
}
