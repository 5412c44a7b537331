#pragma once

#include <filesystem>
#include <sys/stat.h>

namespace tolv::studio
{

/** The name learnOwnersIn gives the file it makes in the folder, before the fresh temporary part
    and ".tmp" (see freshTemporaryName): a studio killed while the file exists leaves it there. */
inline constexpr const char* ownerCheckFileName = ".tolv-owner-check";

/** Whether a file or folder counts as the user's own: the one rule every check of the library
    uses before it writes into, or removes from, an entry it did not just make itself.

    Its owner is the user; or, on a file system that keeps no owners (a drive mounted for every
    user, where each entry shows the mount's one owner), the owner that the user's own new files
    show there, once learnOwnersIn has found that out for its device. */
bool isUsersOwn (const struct stat& status) noexcept;

/** Whether the entry's owner is one its file system recorded: false on a device where the user's
    own new files show another owner, so that the owner shown says nothing of who made the entry.
    A link is trusted for its owner only where this holds. */
bool ownerIsRecorded (const struct stat& status) noexcept;

/** Finds out whether the file system that holds the folder, one the studio writes into, records
    who makes each entry, so that isUsersOwn can judge the entries of that device. A file system of
    a kind that always records owners is known by its type; any other is asked once per device:
    a file made there shows the user as its owner or not. A file system that cannot be asked (the
    folder is read-only) is taken as recording owners. Cheap when the device is known; never
    throws. */
void learnOwnersIn (const std::filesystem::path& folder) noexcept;

} // namespace tolv::studio
