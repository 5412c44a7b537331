#pragma once

#include "FileReleaser.h"
#include "FileSync.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace tolv::studio
{

/** Whether a replaced file is on disk when the replacement returns. A file that is written
    again whenever it is found missing or empty need not be: after a power cut it is at worst
    empty, and syncing each one costs two waits for the disk. */
enum class Durability
{
    Synced,
    Unsynced
};

/** Opens a folder to create and rename files in. Its last part may be a symbolic link only when
    the user or root made that link: a link that another user put in a folder they can write
    (a song folder renamed aside and a link left in its place) is not followed, nor is any link
    on a drive without owners, where anyone's link shows the mount's owner. An empty
    descriptor, with errno set, when the folder cannot be opened that way. */
FileDescriptor openOwnFolder (const std::filesystem::path& folder) noexcept;

/** A name of its own beside the target: the target's name, a dot, 16 random hexadecimal digits
    and the ending (".partial" or ".tmp", which the storage guard's clean-up knows). */
std::filesystem::path freshTemporaryName (const std::filesystem::path& target, std::string_view ending);

/** A file made new beside the file it is to replace, then renamed over it.

    Its name is a fresh temporary name (see freshTemporaryName), so nobody can place a file or
    a link there beforehand; it is created exclusively and without following a link, so
    nothing that is already there is opened. The target's folder is opened once, and the file
    is created and renamed within that folder, whatever happens to its path meanwhile.

    A file that was not moved into place is removed when the object goes. */
class FreshFile
{
public:
    /** Creates the file with the given mode (before the umask). Throws std::runtime_error with
        failureText, the target's path, ": " and the system's reason when it cannot be made: the
        same text at every try, while the temporary name is another one each time. */
    FreshFile (const std::filesystem::path& target,
               std::string_view ending,
               mode_t mode = 0666,
               std::string_view failureText = "Could not write ");
    ~FreshFile();

    FreshFile (const FreshFile&) = delete;
    FreshFile& operator= (const FreshFile&) = delete;

    int descriptor() const noexcept { return file.get(); }
    const std::filesystem::path& path() const noexcept { return temporary; }

    /** Closes the file and renames it over the target. When synced, the file's bytes reach the
        disk before the rename and the rename before the call returns. A failed rename throws
        std::filesystem::filesystem_error and leaves the file for another try; any other
        failure throws std::runtime_error. */
    void replaceTarget (Durability durability = Durability::Synced);

    /** Closes the file and moves it to the target unless something is there already, as durably
        as a synced replacement; false, and the file removed, when something is. Where the file
        system cannot refuse to replace (NFS), a look before the rename stands in. Throws as
        replaceTarget does. */
    bool placeUnlessTaken();

    /** Closes and removes the file unless it replaced the target; never throws. */
    void discard() noexcept;

    /** The same, done by the releaser on its thread: for a large file that was being written,
        whose space the disk may take long to give back. Never throws. */
    void discardThrough (FileReleaser& releaser) noexcept;

private:
    void closeFile (bool synced);

    std::filesystem::path target;
    std::filesystem::path temporary;
    FileDescriptor folder;
    FileDescriptor file;
    bool finished = false;
};

/** Copies the whole of a regular file into the fresh file. Throws std::runtime_error
    "Could not copy <source>: <reason>" when it cannot. */
void copyFileInto (FreshFile& file, const std::filesystem::path& source);

} // namespace tolv::studio
