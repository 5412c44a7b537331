#include "FileOwnership.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tolv::app
{
namespace
{
    constexpr std::size_t entryBufferSize = 16 * 1024;

    // One entry of the user or group database by a reentrant call, in a buffer that grows until
    // the entry fits.
    template <typename Entry, typename Lookup>
    bool lookUp (Entry& entry, std::vector<char>& buffer, Lookup lookup)
    {
        Entry* found = nullptr;
        int error = 0;

        while ((error = lookup (&entry, buffer.data(), buffer.size(), &found)) == ERANGE)
            buffer.resize (buffer.size() * 2);

        return error == 0 && found != nullptr;
    }

    // Whether an entry that the database lists fits: a directory service (sssd, LDAP) by default
    // lists none of its own, so what is found here can only count against the user.
    template <typename Entry, typename Fits>
    bool anyListed (void (*open)(), int (*next) (Entry*, char*, std::size_t, Entry**), void (*close)(), Fits fits)
    {
        std::vector<char> buffer (entryBufferSize);
        Entry entry {};
        bool found = false;

        open();

        while (! found && lookUp (entry, buffer, next))
            found = fits (entry);

        close();
        return found;
    }

    // Why one entry of the group may give it to another user; empty when it names the user alone.
    std::string whyNotTheUsersAlone (const ::group& entry, const std::string& name)
    {
        if (name != entry.gr_name)
            return std::string ("is named \"") + entry.gr_name + "\", not after you";

        for (char** member = entry.gr_mem; member != nullptr && *member != nullptr; ++member)
            if (name != *member)
                return "has members other than you";

        return {};
    }

    // Why the group may hold another user, as the end of a sentence about it; empty only on
    // positive evidence that it is the user's private group, as distributions with a group per
    // user make it: the user's primary group, named after the user, no entry of it listing another
    // member, and no other listed user having it as primary group. A login takes a group from
    // every entry of it, while getgrgid returns only the first.
    std::string whyNotTheUsersPrivateGroup (gid_t group, uid_t user)
    {
        std::vector<char> userBuffer (entryBufferSize), groupBuffer (entryBufferSize);
        passwd account {};
        ::group entry {};

        if (! lookUp (account, userBuffer, [user] (auto... arguments) { return ::getpwuid_r (user, arguments...); })
            || account.pw_gid != group)
            return "is not your primary group";

        if (! lookUp (entry, groupBuffer, [group] (auto... arguments) { return ::getgrgid_r (group, arguments...); }))
            return "the group database does not know";

        const std::string name = account.pw_name;

        if (auto why = whyNotTheUsersAlone (entry, name); ! why.empty())
            return why;

        std::string why;
        anyListed (::setgrent, ::getgrent_r, ::endgrent, [&] (const ::group& other)
        {
            why = other.gr_gid == group ? whyNotTheUsersAlone (other, name) : std::string();
            return ! why.empty();
        });

        if (! why.empty())
            return "has a second entry in the group database that " + why;

        if (anyListed (::setpwent, ::getpwent_r, ::endpwent, [&] (const passwd& other) { return other.pw_gid == group && other.pw_uid != user; }))
            return "is the primary group of another user as well";

        return {};
    }

    std::string quoted (const std::filesystem::path& path) { return "\"" + path.string() + "\""; }
} // namespace

std::string nameOfUser (uid_t user)
{
    std::vector<char> buffer (entryBufferSize);
    passwd entry {};

    if (lookUp (entry, buffer, [user] (auto... arguments) { return ::getpwuid_r (user, arguments...); }))
        return entry.pw_name;

    return "with id " + std::to_string (user);
}

bool isWritableOnlyByUserOrSystem (const struct stat& status)
{
    const auto user = ::geteuid();

    if (status.st_uid != user && status.st_uid != 0)
        return false;

    if ((status.st_mode & S_IWOTH) != 0)
        return false;

    return (status.st_mode & S_IWGRP) == 0 || (status.st_uid == user && whyNotTheUsersPrivateGroup (status.st_gid, user).empty());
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

    const auto why = status.st_uid == ::geteuid() ? whyNotTheUsersPrivateGroup (status.st_gid, ::geteuid()) : "may have members other than you";
    return "may be written by its group (" + std::to_string (status.st_gid) + "), which " + why
         + ": make it writable by you alone (chmod g-w " + quoted (path) + ")";
}

namespace
{
    // A link must be the user's or root's (its own mode means nothing), anything else writable by
    // nobody else.
    bool isStepTheUsersOrSystems (const std::filesystem::path& step)
    {
        struct stat status {};

        if (::lstat (step.c_str(), &status) != 0)
            return false;

        return S_ISLNK (status.st_mode) ? status.st_uid == ::geteuid() || status.st_uid == 0 : isWritableOnlyByUserOrSystem (status);
    }

    // The folder and every step of the relative path below it, without "." or "..".
    bool isEveryStepTheUsersOrSystems (const std::filesystem::path& folder, const std::filesystem::path& below)
    {
        auto step = folder;

        if (! isStepTheUsersOrSystems (step))
            return false;

        for (const auto& part : below)
            if (! isStepTheUsersOrSystems (step /= part))
                return false;

        return true;
    }

    bool isEveryStepTheUsersOrSystems (const std::filesystem::path& absolute)
    {
        return isEveryStepTheUsersOrSystems (absolute.root_path(), absolute.relative_path());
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

bool isPathBelowWritableOnlyByUserOrSystem (const std::filesystem::path& folder, const std::filesystem::path& file)
{
    const auto below = file.lexically_normal().lexically_relative (folder.lexically_normal());

    return folder.is_absolute() && file.is_absolute() && ! below.empty() && *below.begin() != ".."
        && isEveryStepTheUsersOrSystems (folder.lexically_normal(), below);
}

} // namespace tolv::app
