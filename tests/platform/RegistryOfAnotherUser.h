#pragma once

// Another user who made the capture registry's object first: its name follows from the user's
// id and the capture namespace, so anyone can make it before the user's first capture since boot.

#include "EndpointRegistry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tolv::testing
{

/** The other user: nobody, who exists on every Debian system. */
inline constexpr uid_t anotherUserId = 65534;

/** True when this process may act as another user (root, as tests run in CI). */
inline bool canActAsAnotherUser()
{
    return ::geteuid() == 0;
}

/** Makes the registry object of the current capture namespace in a process running as the other
    user, in place of any the test's own user made; false when that failed. The namespace's
    clean-up removes it again. */
inline bool makeRegistryAsAnotherUser()
{
    const auto name = velmoran::bridge::registryName();
    ::shm_unlink (name.c_str());

    const pid_t child = ::fork();
    if (child == 0)
    {
        if (::setgid (anotherUserId) != 0 || ::setuid (anotherUserId) != 0)
            ::_exit (2);
        ::_exit (::shm_open (name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600) >= 0 ? 0 : 1);
    }

    int status = 0;
    return child > 0 && ::waitpid (child, &status, 0) == child && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

/** What the user is told: who holds the registry and what to do. */
inline std::string registryOfAnotherUserText()
{
    const auto* entry = ::getpwuid (anotherUserId);
    const std::string user = entry != nullptr ? entry->pw_name : "with id " + std::to_string (anotherUserId);
    return "Capture is blocked: the user " + user + " holds the capture registry /dev/shm" + velmoran::bridge::registryName()
           + ". Ask an administrator to remove it, or restart the computer.";
}

} // namespace tolv::testing
