#pragma once

#include <filesystem>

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

} // namespace tolv::studio
