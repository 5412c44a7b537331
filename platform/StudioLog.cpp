/*
 * Appends time-stamped lines to the studio's log in the user's state folder. The file is opened
 * afresh for each line with plain POSIX calls and written only when it is a regular file of this
 * user's.
 */
#include "StudioLog.h"

#include "UserFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

namespace tolv::app
{

std::filesystem::path studioLogFile()
{
    return userStateFolder() / "vorn-dravlin.log";
}

bool appendToStudioLog (const std::string& line)
{
    const auto file = studioLogFile();
    std::error_code ignored;

    if (! std::filesystem::exists (file.parent_path(), ignored))
    {
        std::filesystem::create_directories (file.parent_path(), ignored);
        // Only a folder made here is narrowed to the owner; an existing folder keeps its mode.
        std::filesystem::permissions (file.parent_path(), std::filesystem::perms::owner_all, ignored);
    }

    // Without blocking: opening a fifo for writing would wait for a reader for ever.
    const int log = ::open (file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);

    if (log < 0)
        return false;

    struct stat status {};

    // A device or another user's file still opens here; this check closes it unwritten.
    if (::fstat (log, &status) != 0 || ! S_ISREG (status.st_mode) || status.st_uid != ::geteuid())
    {
        ::close (log);
        return false;
    }

    char stamp[32] = {};
    const auto now = std::time (nullptr);
    std::tm local {};
    std::strftime (stamp, sizeof (stamp), "%Y-%m-%d %H:%M:%S", ::localtime_r (&now, &local));

    const auto text = std::string (stamp) + " " + line + "\n";
    // A short write counts as a failure.
    const bool written = ::write (log, text.data(), text.size()) == static_cast<ssize_t> (text.size());
    ::close (log);
    return written;
}

} // namespace tolv::app
