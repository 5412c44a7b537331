/*
 * Opens and lists folders only through the descriptors of folders already open, so that each name
 * is looked up inside its folder and links are never followed; the ownership checks read what was
 * actually opened.
 */
#include "FolderWalk.h"

#include "UserOwnership.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace tolv::studio
{

FileDescriptor openFolderAt (int folder, const std::string& name) noexcept
{
    // O_NOFOLLOW makes the open fail on a link, and O_DIRECTORY makes it fail on anything but a
    // folder.
    return FileDescriptor (::openat (folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool isOwnOpenFolder (int folder) noexcept
{
    struct stat status {};
    return ::fstat (folder, &status) == 0 && S_ISDIR (status.st_mode) && isUsersOwn (status);
}

FileDescriptor openOwnFolderAt (int folder, const std::string& name) noexcept
{
    auto opened = openFolderAt (folder, name);
    // The check reads the opened descriptor rather than the name, so it judges the very folder
    // that was opened.
    return opened && isOwnOpenFolder (opened.get()) ? std::move (opened) : FileDescriptor();
}

std::vector<FolderEntry> entriesOf (int folder)
{
    std::vector<FolderEntry> entries;

    // The listing gets a descriptor of its own, so that the folder's stays open after it.
    const int listed = ::openat (folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const listing = listed >= 0 ? ::fdopendir (listed) : nullptr;
    if (listing == nullptr)
    {
        if (listed >= 0)
            ::close (listed);
        return entries;
    }

    while (const auto* entry = ::readdir (listing))
    {
        const std::string name = entry->d_name;
        struct stat status {};
        // An entry whose fstatat fails, such as one removed since readdir listed it, is left out.
        if (name != "." && name != ".." && ::fstatat (folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            entries.push_back ({ name, status });
    }

    ::closedir (listing);
    return entries;
}

} // namespace tolv::studio
