#pragma once

// Another local user (nobody), who is in none of the user's groups: a library on a shared disk
// is open to them. Acting as them needs root.

#include "ChildProgram.h"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

namespace tolv::studio::test
{

/** Runs a shell command as the other user; its exit status. */
inline int runAsAnotherUser (const std::string& command)
{
    return ChildProgram ({ "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", command })
        .wait();
}

/** Makes the file or link (not what it points at) the other user's, as if they had made it;
    false where this process cannot (only root can give a file away). */
inline bool giveToAnotherUser (const std::filesystem::path& path)
{
    struct stat status {};
    return ::lchown (path.c_str(), 65534, 65534) == 0 && ::lstat (path.c_str(), &status) == 0 && status.st_uid != ::geteuid();
}

/** The path in single quotes for the shell (test paths hold no quote of their own). */
inline std::string shellQuoted (const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

/** The command that makes a link at each path, with its folder, to the target. */
inline std::string linkCommand (const std::vector<std::filesystem::path>& links, const std::filesystem::path& target)
{
    std::string command = "set -e";
    for (const auto& link : links)
        command += "; mkdir -p " + shellQuoted (link.parent_path()) + "; ln -s " + shellQuoted (target) + " " + shellQuoted (link);
    return command;
}

} // namespace tolv::studio::test
