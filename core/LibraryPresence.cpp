/*
 * Decides whether the library path can be written into now. Each check starts with stat, which
 * says whether the path is a folder. LibraryPresence::problem also remembers the device and inode
 * it last accepted, and refuses an empty folder standing in the library's place on another volume
 * or as another folder on the same one.
 */
#include "LibraryPresence.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

std::string unavailableText (const fs::path& library, const std::string& reason)
{
    return "The library folder " + library.string() + " is not available. DRAVLIN starts capturing as soon as it is "
           "back; connect its drive or choose another folder. (" + reason + ")";
}

/** The system's reason why the path is not a folder; empty when it is one. */
std::string notAFolderReason (const fs::path& library, struct stat& info)
{
    // stat follows links, so a library reached through a link is judged by what it leads to.
    if (::stat (library.c_str(), &info) != 0)
        return std::generic_category().message (errno);

    return S_ISDIR (info.st_mode) ? std::string() : std::generic_category().message (ENOTDIR);
}

bool holdsNothing (const fs::path& folder)
{
    std::error_code error;
    const fs::directory_iterator it (folder, error);
    // A folder that cannot be read counts as holding something, so only a folder read and found
    // empty is refused.
    return ! error && it == fs::directory_iterator();
}

} // namespace

std::string whyNotAFolder (const fs::path& folder)
{
    struct stat info {};
    return notAFolderReason (folder, info);
}

std::string libraryUnavailableMessage (const fs::path& library)
{
    const auto reason = whyNotAFolder (library);
    return reason.empty() ? std::string() : unavailableText (library, reason);
}

LibraryPresence::LibraryPresence (fs::path libraryFolder) : library (std::move (libraryFolder))
{
}

std::string LibraryPresence::problem()
{
    struct stat info {};
    if (const auto reason = notAFolderReason (library, info); ! reason.empty())
    {
        // Forgetting the folder lets an empty folder made after the library was seen gone be
        // accepted; the volume is still kept.
        folder.reset();
        return unavailableText (library, reason);
    }

    if (volume && *volume != info.st_dev && holdsNothing (library))
        return unavailableText (library, "an empty folder of another volume is in its place");

    if (volume && *volume == info.st_dev && folder && *folder != info.st_ino && holdsNothing (library))
        return unavailableText (library, "an empty folder is in its place");

    // Stored only when accepted, so a refused empty folder never becomes the one compared against.
    volume = info.st_dev;
    folder = info.st_ino;
    return {};
}

} // namespace tolv::studio
