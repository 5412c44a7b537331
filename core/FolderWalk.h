#pragma once

#include "FileSync.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace tolv::studio
{

/** Calls the visitor with the path of every entry below the folder whose own type (links not
    followed) is the given one. Unreadable entries are skipped, folders that deny permission are
    passed over, and an error while walking ends the walk. */
template <typename Visitor>
void forEachBelow (const std::filesystem::path& folder, std::filesystem::file_type type, Visitor&& visit)
{
    namespace fs = std::filesystem;
    std::error_code error;

    for (fs::recursive_directory_iterator it (folder, fs::directory_options::skip_permission_denied, error), end;
         ! error && it != end;
         it.increment (error))
    {
        std::error_code entryError;
        if (it->symlink_status (entryError).type() == type)
            visit (it->path());
    }
}

//==============================================================================
// Below an open folder nothing is looked up by path: an entry that another user replaces by a
// link meanwhile is seen as the link it then is, never as what it points at.

/** One entry of a folder with its own status: a link's, not that of what it points at. */
struct FolderEntry
{
    std::string name;
    struct stat status;
};

/** Opens the named folder inside the open folder; an empty descriptor when the entry is a link,
    no folder, or cannot be opened. */
FileDescriptor openFolderAt (int folder, const std::string& name) noexcept;

/** The same for a folder that is the user's own alone. */
FileDescriptor openOwnFolderAt (int folder, const std::string& name) noexcept;

/** Whether the open folder is the user's own. */
bool isOwnOpenFolder (int folder) noexcept;

/** The entries of the open folder but "." and ".."; none when it cannot be read. An entry that
    goes while it is read is left out. */
std::vector<FolderEntry> entriesOf (int folder);

/** Song folders are a few levels deep: a tree deeper than this, which only a hand or another user
    makes, is passed over below it rather than holding a descriptor and a stack frame per level. */
constexpr int kDeepestWalkedFolder = 64;

/** Calls visit (path, descriptor, status, entries) for the open folder and every folder below
    it, each opened inside the folder that holds it and never through a link; path is the
    given one followed by the names walked. The visitor answers whether to walk into the
    folders of the one it was given. */
template <typename Visitor>
void forEachFolderFrom (int folder, const std::filesystem::path& path, Visitor&& visit, int depth = 0)
{
    struct stat status {};
    if (::fstat (folder, &status) != 0)
        return;

    const auto entries = entriesOf (folder);
    if (! visit (path, folder, status, entries) || depth >= kDeepestWalkedFolder)
        return;

    for (const auto& entry : entries)
        if (S_ISDIR (entry.status.st_mode))
            if (const auto below = openFolderAt (folder, entry.name))
                forEachFolderFrom (below.get(), path / entry.name, visit, depth + 1);
}

} // namespace tolv::studio
