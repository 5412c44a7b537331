#include "FileOwnership.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace tolv::app
{
namespace
{
    constexpr std::size_t entryBufferSize = 16 * 1024;

    std::optional<std::string> userName (uid_t user)
    {
        std::vector<char> buffer (entryBufferSize);
        passwd entry {};
        passwd* found = nullptr;

        while (::getpwuid_r (user, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
            buffer.resize (buffer.size() * 2);

        return found != nullptr ? std::optional<std::string> (entry.pw_name) : std::nullopt;
    }

    // The user database's entries whose primary group this is: false when one of them is not
    // the user. Counts the user's own entry.
    bool onlyTheUserHasItAsPrimaryGroup (gid_t group, uid_t user, int& members)
    {
        std::vector<char> buffer (entryBufferSize);
        passwd entry {};
        passwd* found = nullptr;
        bool alone = true;

        ::setpwent();

        for (int error = 0; alone;)
        {
            error = ::getpwent_r (&entry, buffer.data(), buffer.size(), &found);

            if (error == ERANGE)
            {
                buffer.resize (buffer.size() * 2);
                continue;
            }

            if (error != 0 || found == nullptr)
                break;

            if (entry.pw_gid == group)
            {
                alone = entry.pw_uid == user;
                ++members;
            }
        }

        ::endpwent();
        return alone;
    }

    // A group of the user's alone, as distributions with a private group per user make them.
    bool isTheUsersPrivateGroup (gid_t group, uid_t user)
    {
        const auto name = userName (user);
        std::vector<char> buffer (entryBufferSize);
        ::group entry {};
        ::group* found = nullptr;

        while (::getgrgid_r (group, &entry, buffer.data(), buffer.size(), &found) == ERANGE)
            buffer.resize (buffer.size() * 2);

        if (found == nullptr || ! name.has_value())
            return false;

        int members = 0;

        if (! onlyTheUserHasItAsPrimaryGroup (group, user, members))
            return false;

        for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
        {
            if (*name != *member)
                return false;
            ++members;
        }

        return members > 0;
    }

    std::string quoted (const std::filesystem::path& path) { return "\"" + path.string() + "\""; }
} // namespace

bool isWritableOnlyByUserOrSystem (const struct stat& status)
{
    const auto user = ::geteuid();

    if (status.st_uid != user && status.st_uid != 0)
        return false;

    if ((status.st_mode & S_IWOTH) != 0)
        return false;

    return (status.st_mode & S_IWGRP) == 0 || (status.st_uid == user && isTheUsersPrivateGroup (status.st_gid, user));
}

std::string whyOthersCanWrite (const struct stat& status, const std::filesystem::path& path)
{
    if (isWritableOnlyByUserOrSystem (status))
        return {};

    if (status.st_uid != ::geteuid() && status.st_uid != 0)
        return "belongs to another user (" + std::to_string (status.st_uid)
             + "): it must be yours; ask an administrator to give it to you (chown)";

    if ((status.st_mode & S_IWOTH) != 0)
        return "may be written by every user: make it writable by you alone (chmod go-w " + quoted (path) + ")";

    return "may be written by its group (" + std::to_string (status.st_gid)
         + "), which has members other than you: make it writable by you alone (chmod g-w " + quoted (path) + ")";
}

namespace
{
    // Every step of an absolute path without "." or "..": a link must be the user's or root's
    // (its own mode means nothing), anything else writable by nobody else.
    bool isEveryStepTheUsersOrSystems (const std::filesystem::path& path)
    {
        std::filesystem::path step;

        for (const auto& part : path)
        {
            step /= part;
            struct stat status {};

            if (::lstat (step.c_str(), &status) != 0)
                return false;

            const bool safe = S_ISLNK (status.st_mode) ? status.st_uid == ::geteuid() || status.st_uid == 0
                                                       : isWritableOnlyByUserOrSystem (status);
            if (! safe)
                return false;
        }

        return true;
    }
} // namespace

bool isPathWritableOnlyByUserOrSystem (const std::filesystem::path& file)
{
    // The path as given, so that nobody else's link is followed, and where its links lead.
    std::error_code error;
    const auto resolved = std::filesystem::canonical (file, error);

    return ! error && file.is_absolute() && isEveryStepTheUsersOrSystems (file.lexically_normal())
        && isEveryStepTheUsersOrSystems (resolved);
}

} // namespace tolv::app
