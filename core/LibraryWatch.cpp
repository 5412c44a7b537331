#include "LibraryWatch.h"

#include "FolderWalk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

// Folders that come or go at the library's top, and the library itself moving away. The
// library may be reached through a link; nothing below it is.
constexpr std::uint32_t kLibraryEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF
                                       | IN_ONLYDIR;

// Everything that changes what a folder holds or how large its files are.
constexpr std::uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;

bool isOwnDirectory (const fs::path& path) noexcept
{
    std::error_code error;
    return fs::symlink_status (path, error).type() == fs::file_type::directory;
}

bool holdsSongIdentity (const fs::path& folder) noexcept
{
    std::error_code error;
    return fs::exists (fs::symlink_status (folder / ".tolv-song-id", error));
}

} // namespace

LibraryWatch::LibraryWatch (fs::path libraryFolder, std::vector<std::string> subfolders)
    : library (std::move (libraryFolder)),
      songSubfolders (std::move (subfolders)),
      notifier (::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC))
{
}

LibraryWatch::~LibraryWatch()
{
    if (notifier >= 0)
        ::close (notifier);
}

LibraryWatch::Changes LibraryWatch::takeChanges()
{
    Changes changes;

    if (notifier < 0 || ! started)
    {
        watchLibrary();
        changes.everything = true;
        return changes;
    }

    std::unordered_set<std::string> changed, renewed, grown;
    if (! readEvents (changed, renewed, grown))
    {
        // Events were lost: nothing that is known can be trusted.
        unwatchAll();
        watchLibrary();
        changes.everything = true;
        return changes;
    }

    // A name that came, went, changed its song identity or had a folder moved in or out is
    // watched afresh; the old watches go first, since a folder may have moved to another name
    // that is being watched anew.
    for (const auto& name : renewed)
        unwatchFolder (name);
    for (const auto& name : renewed)
        watchFolder (name);

    for (const auto& name : grown)
        if (! renewed.contains (name) && folders.contains (name) && holdsSongIdentity (library / name))
            watchSongContents (name);

    changed.insert (unwatched.begin(), unwatched.end());

    changes.folders.assign (changed.begin(), changed.end());
    return changes;
}

bool LibraryWatch::readEvents (std::unordered_set<std::string>& changed, std::unordered_set<std::string>& renewed,
                               std::unordered_set<std::string>& grown)
{
    alignas (inotify_event) char buffer[64 * 1024];
    bool complete = true;

    for (;;)
    {
        const auto got = ::read (notifier, buffer, sizeof (buffer));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return complete;

        for (std::size_t offset = 0; offset < static_cast<std::size_t> (got);)
        {
            const auto* event = reinterpret_cast<const inotify_event*> (buffer + offset);
            offset += sizeof (inotify_event) + event->len;
            const std::string name = event->len > 0 ? std::string (event->name) : std::string();

            if ((event->mask & IN_Q_OVERFLOW) != 0)
            {
                complete = false;
                continue;
            }

            if (event->wd == libraryWatch)
            {
                if ((event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0)
                    complete = false;
                else if (! name.empty())
                {
                    changed.insert (name);
                    renewed.insert (name);
                }
                continue;
            }

            const auto owner = folderOfWatch.find (event->wd);
            if (owner == folderOfWatch.end())
                continue;    // a watch given up meanwhile

            const auto folderName = owner->second;
            auto& folder = folders[folderName];

            if ((event->mask & IN_IGNORED) != 0)
            {
                std::erase (folder.watches, event->wd);
                folderOfWatch.erase (owner);
                continue;
            }

            changed.insert (folderName);

            if (event->wd == folder.ownWatch && name == ".tolv-song-id")
                renewed.insert (folderName);

            // A watch follows its folder wherever it moves, and watching a folder again gives
            // the watch it already has: a folder that moved is watched afresh at both ends, so
            // that no watch stays listed under a folder it has left.
            if ((event->mask & IN_ISDIR) != 0 && (event->mask & (IN_MOVED_FROM | IN_MOVED_TO)) != 0)
                renewed.insert (folderName);
            else if ((event->mask & IN_ISDIR) != 0 && (event->mask & IN_CREATE) != 0)
                grown.insert (folderName);
        }
    }
}

void LibraryWatch::watchLibrary()
{
    if (notifier < 0)
        return;

    libraryWatch = ::inotify_add_watch (notifier, library.c_str(), kLibraryEvents);
    if (libraryWatch < 0)
        return;

    started = true;
    std::error_code error;
    for (fs::directory_iterator it (library, error), end; ! error && it != end; it.increment (error))
        watchFolder (it->path().filename().string());
}

void LibraryWatch::unwatchAll()
{
    ::close (notifier);
    notifier = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
    folders.clear();
    folderOfWatch.clear();
    unwatched.clear();
    libraryWatch = -1;
    started = false;
}

void LibraryWatch::watchFolder (const std::string& name)
{
    const auto path = library / name;
    if (! isOwnDirectory (path))
        return;

    // Watched before it is looked at: whatever changes after the look is reported.
    addWatch (name, path, false);
    if (holdsSongIdentity (path))
        watchSongContents (name);
}

void LibraryWatch::watchSongContents (const std::string& name)
{
    const auto song = library / name;

    if (! songSubfolders.empty())
    {
        for (const auto& subfolder : songSubfolders)
            if (isOwnDirectory (song / subfolder))
                addWatch (name, song / subfolder, true);
        return;
    }

    forEachBelow (song, fs::file_type::directory, [&] (const fs::path& folder) { addWatch (name, folder, true); });
}

void LibraryWatch::addWatch (const std::string& name, const fs::path& directory, bool songContents)
{
    auto& folder = folders[name];
    const auto watch = ::inotify_add_watch (notifier, directory.c_str(), kFolderEvents);

    if (watch < 0)
    {
        // A folder that went meanwhile is reported by its parent's watch. Otherwise (the
        // system's limit of watches) this folder is not followed, and counts as changed until
        // it is watched afresh.
        if (errno != ENOENT && errno != ENOTDIR)
            unwatched.insert (name);
        return;
    }

    folderOfWatch[watch] = name;
    if (std::find (folder.watches.begin(), folder.watches.end(), watch) == folder.watches.end())
        folder.watches.push_back (watch);
    if (! songContents)
        folder.ownWatch = watch;
}

void LibraryWatch::unwatchFolder (const std::string& name)
{
    const auto found = folders.find (name);
    if (found == folders.end())
        return;

    for (const auto watch : found->second.watches)
    {
        ::inotify_rm_watch (notifier, watch);
        folderOfWatch.erase (watch);
    }

    folders.erase (found);
    unwatched.erase (name);
}

} // namespace tolv::studio
