#include "StudioPlaces.h"

#include "EndpointRegistry.h"
#include "FileOwnership.h"
#include "StudioInstance.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace tolv::app::places
{
namespace
{
    // Where the studio's folder lies below the home folder, and its name.
    constexpr const char* stateFolderSteps[] = { ".local", "state", "vorn-dravlin" };

    // The folder itself, not a link to it, of this user and closed to everybody else.
    bool isPrivateFolder (const struct stat& status)
    {
        return S_ISDIR (status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 077) == 0;
    }

    std::runtime_error unsafeFolder (const fs::path& folder, const std::string& what)
    {
        return std::runtime_error ("The studio's folder " + folder.string() + " " + what);
    }

    std::runtime_error notPrivate (const fs::path& folder)
    {
        return unsafeFolder (folder, "must be a folder of this user's own that nobody else may enter (mode 0700): "
                                     "remove it, or make it yours with chmod 0700");
    }

    // One studio reads one set of rings, which the capture registry of this user and capture
    // namespace names.
    std::string studioFileName (const std::string& qualifier, const char* extension)
    {
        auto registry = velmoran::bridge::registryName();
        std::replace (registry.begin(), registry.end(), '/', '-');
        return "tolv-studio" + registry + qualifier + extension;
    }

    StudioPlace placeIn (Descriptor folder, fs::path path, const std::string& qualifier = {})
    {
        return { std::move (folder), std::move (path), studioFileName (qualifier, ".lock"), studioFileName (qualifier, ".socket") };
    }

    Descriptor openFolder (const fs::path& path)
    {
        Descriptor folder (::open (path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

        if (! folder)
            throw UnusablePlace (systemError ("open", path).what());

        return folder;
    }

    // The studio's folder in the home folder, opened and checked at every step; made when
    // missing and asked to. Once open, everything in it is reached through the descriptor, so
    // the folder cannot be swapped between the check and the use. Nothing when it is missing and
    // not to be made.
    Descriptor openHomeFolder (const fs::path& home, bool create)
    {
        fs::path path = home;
        auto folder = openFolder (home);

        for (const char* step : stateFolderSteps)
        {
            struct stat status {};

            if (::fstat (folder.get(), &status) != 0)
                throw UnusablePlace (systemError ("stat", path).what());

            if (const auto why = whyOthersCanWrite (status, path); ! why.empty())
                throw unsafeFolder (path, why);

            path /= step;
            const bool last = step == std::end (stateFolderSteps)[-1];

            if (create && ::mkdirat (folder.get(), step, 0700) != 0 && errno != EEXIST)
                throw UnusablePlace (systemError ("mkdir", path).what());

            Descriptor next (::openat (folder.get(), step, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (last ? O_NOFOLLOW : 0)));

            if (! next && errno == ENOENT && ! create)
                return {};

            if (! next && last && (errno == ELOOP || errno == ENOTDIR))
                throw unsafeFolder (path, "must be a folder, not a link: remove it");

            if (! next)
                throw UnusablePlace (systemError ("open", path).what());

            folder = std::move (next);
        }

        struct stat status {};

        if (::fstat (folder.get(), &status) != 0 || ! isPrivateFolder (status))
            throw notPrivate (path);

        return folder;
    }

    // A folder of the user's own directly in a folder of the system's, such as /tmp: the system
    // folder must keep others from renaming or removing what is not theirs (the sticky bit).
    Descriptor openPrivateFolderIn (const fs::path& parent, const std::string& name, bool create)
    {
        const auto path = parent / name;
        auto top = openFolder (parent);
        struct stat status {};

        if (::fstat (top.get(), &status) != 0)
            throw UnusablePlace (systemError ("stat", parent).what());

        if (status.st_uid != 0 || ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0))
            throw unsafeFolder (parent, "must be the system's, and others must not remove what is not theirs from it");

        if (create && ::mkdirat (top.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            throw UnusablePlace (systemError ("mkdir", path).what());

        Descriptor folder (::openat (top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        const int openError = errno;

        if (! folder && openError == ENOENT && ! create)
            return {};

        // Whatever another user made under the name (a file, a fifo, a link, a folder), this
        // user can neither use nor remove it.
        const bool found = folder ? ::fstat (folder.get(), &status) == 0
                                  : ::fstatat (top.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;

        if (found && status.st_uid != ::geteuid())
            throw unsafeFolder (path, "is held by the user " + nameOfUser (status.st_uid)
                                          + ": ask an administrator to remove it, or restart the computer");

        if (! folder && (openError == ELOOP || openError == ENOTDIR))
            throw unsafeFolder (path, "must be a folder, not a link or a file: remove it");

        errno = openError;

        if (! folder)
            throw UnusablePlace (systemError ("open", path).what());

        if (! found || ! isPrivateFolder (status))
            throw notPrivate (path);

        return folder;
    }

    std::string userFolderName() { return "tolv-" + std::to_string (::geteuid()); }

    // A place that may be missing or not the user's: nothing then.
    template <typename Open>
    std::optional<StudioPlace> ifThere (Open open)
    {
        try
        {
            if (auto place = open(); place.folder)
                return place;
        }
        catch (const std::runtime_error&)
        {
        }
        return std::nullopt;
    }

    std::string firstLine (const char* file)
    {
        std::ifstream in (file);
        std::string line;
        std::getline (in, line);
        return line;
    }

    std::string hostName()
    {
        char name[256] = {};
        return ::gethostname (name, sizeof (name) - 1) == 0 ? std::string (name) : std::string();
    }

    bool isFileNameCharacter (unsigned char c) { return std::isalnum (c) != 0 || c == '.' || c == '-' || c == '_'; }
} // namespace

void Descriptor::reset (int newFd) noexcept
{
    if (fd >= 0)
        ::close (fd);
    fd = newFd;
}

std::runtime_error systemError (const std::string& call, const fs::path& path)
{
    return std::runtime_error (call + " " + path.string() + ": " + std::strerror (errno));
}

std::string machineIdentity()
{
    // 32 hex digits when the system has one; the host name, kept to what a file name and a
    // socket's address can hold, otherwise.
    auto identity = firstLine ("/etc/machine-id");

    if (identity.size() != 32 || ! std::all_of (identity.begin(), identity.end(), [] (unsigned char c) { return std::isxdigit (c) != 0; }))
        identity = hostName();

    std::replace_if (identity.begin(), identity.end(), [] (unsigned char c) { return ! isFileNameCharacter (c); }, '_');
    return identity.empty() ? "unnamed" : identity.substr (0, 32);
}

StudioPlace homePlace (const fs::path& home, bool create)
{
    auto path = home;
    for (const char* step : stateFolderSteps)
        path /= step;

    return placeIn (openHomeFolder (home, create), path, "-" + machineIdentity());
}

StudioPlace temporaryPlace (bool create)
{
    return placeIn (openPrivateFolderIn ("/tmp", userFolderName(), create), fs::path ("/tmp") / userFolderName());
}

std::vector<StudioPlace> existingPlaces (bool makeEarlierBuildsFolder)
{
    std::vector<StudioPlace> found;
    const auto add = [&found] (std::optional<StudioPlace> place)
    {
        if (place.has_value())
            found.push_back (std::move (*place));
    };

    if (auto home = ifThere ([] { return homePlace (userHomeFolder(), false); }); home.has_value())
    {
        // The two builds before carried no machine's identity in the name.
        Descriptor same (::fcntl (home->folder.get(), F_DUPFD_CLOEXEC, 0));
        auto path = home->path;
        add (std::move (home));
        add (placeIn (std::move (same), std::move (path)));
    }

    // Builds before kept their lock in the login's runtime folder while the login lasted, and in
    // /tmp/tolv-<uid> without one.
    auto runtime = ifThere ([] { return placeIn (openPrivateFolderIn ("/run/user", std::to_string (::geteuid()), false),
                                                 fs::path ("/run/user") / std::to_string (::geteuid())); });
    const bool makeTemporary = makeEarlierBuildsFolder && ! runtime.has_value();
    add (ifThere ([makeTemporary] { return temporaryPlace (makeTemporary); }));
    add (std::move (runtime));
    return found;
}

bool sameLock (const StudioPlace& first, const StudioPlace& second)
{
    struct stat one {}, other {};
    return first.lockName == second.lockName && ::fstat (first.folder.get(), &one) == 0 && ::fstat (second.folder.get(), &other) == 0
        && one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

} // namespace tolv::app::places
