/*
 * Creates a file under a random name beside a target, in a folder opened once as a descriptor,
 * then renames it over the target or removes it. The constructor opens the folder and creates the
 * file exclusively. replaceTarget and placeUnlessTaken close the file, sync it when asked, and
 * rename it relative to that descriptor. discard and discardThrough remove whatever was not
 * placed. The finished flag is shared by all of them, so removal happens at most once and never
 * after a successful rename.
 */
#include "FreshFile.h"

#include "UserOwnership.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

std::string randomHex()
{
    std::random_device source;
    // Two draws of std::random_device give 64 bits, printed zero-padded to exactly 16 hex digits
    // (0xab gives "00000000000000ab"), which with the terminator fills the 17-byte buffer.
    const auto value = (std::uint64_t (source()) << 32) ^ source();
    char text[17];
    std::snprintf (text, sizeof (text), "%016llx", static_cast<unsigned long long> (value));
    return text;
}

fs::path folderOf (const fs::path& target)
{
    // A bare name such as "take.wav" has no parent, so its folder is ".", the working directory.
    return target.has_parent_path() ? target.parent_path() : fs::path (".");
}

/** On a drive without owners a link shows the mount's owner whoever made it: such a link is
    never the user's or root's to trust. */
bool isLinkOfUserOrRoot (const fs::path& path) noexcept
{
    // lstat looks at the link itself, not its target; the owner must be the effective user or
    // root, and ownerIsRecorded must also hold.
    struct stat status {};
    return ::lstat (path.c_str(), &status) == 0 && S_ISLNK (status.st_mode)
        && (status.st_uid == ::geteuid() || status.st_uid == 0) && ownerIsRecorded (status);
}

} // namespace

FileDescriptor openOwnFolder (const fs::path& folder) noexcept
{
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    // O_NOFOLLOW makes the open fail only when the last part is a link; links in earlier parts are
    // still followed.
    FileDescriptor opened (::open (folder.c_str(), flags | O_NOFOLLOW));

    // Only after the failure a final link gives, and only for a link the user or root owns, is the
    // open retried following it; any other ENOTDIR is reported as ELOOP.
    if (! opened && (errno == ELOOP || errno == ENOTDIR) && isLinkOfUserOrRoot (folder))
        opened = FileDescriptor (::open (folder.c_str(), flags));
    else if (! opened && errno == ENOTDIR)
        errno = ELOOP;

    return opened;
}

fs::path freshTemporaryName (const fs::path& target, std::string_view ending)
{
    // Appended to the whole target path, so the temporary lies in the target's folder:
    // "/lib/a.wav" gives "/lib/a.wav.<16 digits>.tmp".
    return target.native() + "." + randomHex() + std::string (ending);
}

FreshFile::FreshFile (const fs::path& targetPath, std::string_view ending, mode_t mode, std::string_view failureText)
    : target (targetPath),
      temporary (freshTemporaryName (targetPath, ending)),
      folder (openOwnFolder (folderOf (targetPath)))
{
    // Without a folder no file is tried, so errno still holds the folder's failure when the throw
    // below reads it.
    if (folder)
        file = FileDescriptor (::openat (folder.get(), temporary.filename().c_str(),
                                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));

    if (! file)
        throw std::runtime_error (std::string (failureText) + target.string() + ": " + std::strerror (errno));
}

FreshFile::~FreshFile()
{
    discard();
}

void FreshFile::closeFile (bool synced)
{
    if (! file)
        return;

    if (synced)
        syncDescriptor (file.get(), "fsync " + temporary.string() + ": ");

    // release empties the member first, so even a failed close leaves nothing for a later call to
    // close twice, and a retried replaceTarget goes straight to the rename.
    if (::close (file.release()) != 0)
        throw std::runtime_error ("Could not write " + temporary.string() + ": " + std::strerror (errno));
}

void FreshFile::replaceTarget (Durability durability)
{
    const bool synced = durability == Durability::Synced;
    closeFile (synced);

    // Both names are taken relative to the one folder descriptor, so the rename happens in the
    // folder opened at construction even if its path now leads elsewhere.
    if (::renameat (folder.get(), temporary.filename().c_str(), folder.get(), target.filename().c_str()) != 0)
        throw fs::filesystem_error ("rename", temporary, target, std::error_code (errno, std::generic_category()));

    // Set before the folder sync can throw, so the destructor no longer unlinks anything once the
    // file is in place.
    finished = true;

    if (synced)
        syncDescriptor (folder.get(), "fsync " + folderOf (target).string() + ": ");
}

bool FreshFile::placeUnlessTaken()
{
    closeFile (true);

    const auto from = temporary.filename();
    const auto to = target.filename();
    if (::renameat2 (folder.get(), from.c_str(), folder.get(), to.c_str(), RENAME_NOREPLACE) == 0)
    {
        finished = true;
        syncDescriptor (folder.get(), "fsync " + folderOf (target).string() + ": ");
        return true;
    }

    const int error = errno;
    struct stat status {};
    // EINVAL is taken as the file system not knowing RENAME_NOREPLACE; then anything found at the
    // target, a link included, counts as taken.
    if (error == EEXIST || (error == EINVAL && ::fstatat (folder.get(), to.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0))
    {
        discard();
        return false;
    }

    if (error != EINVAL)
        throw fs::filesystem_error ("rename", temporary, target, std::error_code (error, std::generic_category()));

    // The file is already closed and synced, so closeFile returns at once and only the rename and
    // folder sync remain.
    replaceTarget();
    return true;
}

void FreshFile::discard() noexcept
{
    if (finished)
        return;

    file.reset();
    if (folder)
        ::unlinkat (folder.get(), temporary.filename().c_str(), 0);
    finished = true;
}

void FreshFile::discardThrough (FileReleaser& releaser) noexcept
{
    if (finished || ! file)
    {
        discard();
        return;
    }

    try
    {
        auto name = temporary.filename().string();
        // Marked finished before the handover, so neither discard nor the destructor unlinks a
        // name the releaser now owns.
        finished = true;
        releaser.remove ({ std::move (folder), std::move (name), std::move (file) });
    }
    catch (...)
    {
        // Without memory to hand it over: left where it lies, for a later start's clean-up.
    }
}

void copyFileInto (FreshFile& file, const fs::path& source)
{
    const auto input = openForReading (source);
    struct stat status {};
    // Only a regular file is copied: st_size bytes from offset 0, as fstat reported them.
    const bool copied = input && ::fstat (input.get(), &status) == 0 && S_ISREG (status.st_mode)
                     && copyInKernel (input.get(), 0, file.descriptor(), static_cast<std::uint64_t> (status.st_size));

    if (! copied)
        throw std::runtime_error ("Could not copy " + source.string() + ": " + std::strerror (errno != 0 ? errno : EIO));
}

} // namespace tolv::studio
