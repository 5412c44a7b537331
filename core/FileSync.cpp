#include "FileSync.h"

#include "UserOwnership.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolv::studio
{

namespace
{

int syncToDevice (int descriptor) noexcept
{
#if defined (__APPLE__)
    if (::fcntl (descriptor, F_FULLFSYNC) == 0)
        return 0;
#endif
    return ::fsync (descriptor);
}

int syncDataToDevice (int descriptor) noexcept
{
#if defined (__APPLE__)
    return syncToDevice (descriptor);
#else
    return ::fdatasync (descriptor);
#endif
}

void throwUnlessNothingToSync (std::string_view failureText)
{
    if (errno == EINVAL || errno == ENOTSUP)
        return;

    throw std::runtime_error (std::string (failureText) + std::strerror (errno));
}

std::int64_t nanoseconds (const timespec& time) noexcept
{
    return static_cast<std::int64_t> (time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

void syncPath (const std::filesystem::path& path, int flags)
{
    const auto failureText = "fsync " + path.string() + ": ";
    const int descriptor = ::open (path.c_str(), flags | O_CLOEXEC);

    if (descriptor < 0)
        throw std::runtime_error (failureText + std::strerror (errno));

    try
    {
        syncDescriptor (descriptor, failureText);
    }
    catch (...)
    {
        ::close (descriptor);
        throw;
    }

    ::close (descriptor);
}

} // namespace

FileDescriptor::~FileDescriptor()
{
    reset();
}

FileDescriptor& FileDescriptor::operator= (FileDescriptor&& other) noexcept
{
    if (this != &other)
    {
        reset();
        fd = other.release();
    }
    return *this;
}

void FileDescriptor::reset() noexcept
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
}

FileDescriptor openForReading (const std::filesystem::path& file) noexcept
{
    return FileDescriptor (::open (file.c_str(), O_RDONLY | O_CLOEXEC));
}

void writeAll (int descriptor, std::span<const std::byte> bytes, std::string_view failureText)
{
    while (! bytes.empty())
    {
        const auto result = ::write (descriptor, bytes.data(), bytes.size());

        if (result < 0)
        {
            if (errno == EINTR)
                continue;

            throw std::runtime_error (std::string (failureText) + std::strerror (errno));
        }

        bytes = bytes.subspan (static_cast<std::size_t> (result));
    }
}

void syncDescriptor (int descriptor, std::string_view failureText)
{
    if (syncToDevice (descriptor) != 0)
        throwUnlessNothingToSync (failureText);
}

void syncDescriptorData (int descriptor, std::string_view failureText)
{
    if (syncDataToDevice (descriptor) != 0)
        throwUnlessNothingToSync (failureText);
}

void writeOutInSteps (int descriptor, const std::function<void()>& beforeEachStep)
{
#if defined (__linux__)
    // The steps after the one waited for are started ahead, so the disk is kept as busy as by
    // one sync of the whole file.
    constexpr off_t stepBytes = off_t (8) << 20;
    constexpr off_t startedAhead = 4 * stepBytes;
    struct stat status {};
    const auto size = ::fstat (descriptor, &status) == 0 ? status.st_size : 0;

    for (off_t step = 0, started = 0; step < size; step += stepBytes)
    {
        beforeEachStep();
        for (; started < size && started <= step + startedAhead; started += stepBytes)
            ::sync_file_range (descriptor, started, stepBytes, SYNC_FILE_RANGE_WRITE);

        ::sync_file_range (descriptor, step, stepBytes, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    }
#else
    (void) descriptor;
    beforeEachStep();
#endif
}

void syncFile (const std::filesystem::path& file)
{
    syncPath (file, O_RDONLY);
}

void syncFolder (const std::filesystem::path& folder)
{
    syncPath (folder, O_RDONLY | O_DIRECTORY);
}

void syncParentFolder (const std::filesystem::path& path)
{
    syncFolder (path.has_parent_path() ? path.parent_path() : std::filesystem::path ("."));
}

std::optional<FileStamp> stampOf (int descriptor) noexcept
{
    struct stat status {};
    if (::fstat (descriptor, &status) != 0)
        return std::nullopt;

#if defined (__APPLE__)
    const auto& modified = status.st_mtimespec;
    const auto& changed = status.st_ctimespec;
#else
    const auto& modified = status.st_mtim;
    const auto& changed = status.st_ctim;
#endif
    return FileStamp { static_cast<std::uint64_t> (status.st_dev), static_cast<std::uint64_t> (status.st_ino),
                       static_cast<std::uint64_t> (status.st_size), nanoseconds (modified), nanoseconds (changed),
                       static_cast<std::uint64_t> (status.st_nlink) };
}

bool isOwnRegularFile (int descriptor) noexcept
{
    struct stat status {};
    return ::fstat (descriptor, &status) == 0 && S_ISREG (status.st_mode) && isUsersOwn (status);
}

bool heldOnlyBy (int descriptor) noexcept
{
#if defined (F_SETLEASE) && defined (F_SETSIG)
    // A write lease is granted only while no other open file reaches the inode, whoever holds
    // it; it is given back at once, so an opener waits only for the next call.
    //
    // Another process's open between the two calls breaks the lease, and the kernel tells the
    // holder with a signal: SIGIO unless the descriptor names another, and SIGIO's default
    // action ends the process. SIGURG's default is to ignore it, so the kernel drops it when it
    // is sent (or, in a thread that blocks it, when it is unblocked): no handler runs and no call
    // is interrupted. The kernel falls back to SIGIO only for a real-time signal it cannot queue.
    if (::fcntl (descriptor, F_SETSIG, SIGURG) != 0 || ::fcntl (descriptor, F_SETLEASE, F_WRLCK) != 0)
        return false;

    // An open that broke the lease meanwhile leaves the type it will be lowered to: the file is
    // being opened elsewhere.
    const bool unbroken = ::fcntl (descriptor, F_GETLEASE) == F_WRLCK;
    ::fcntl (descriptor, F_SETLEASE, F_UNLCK);
    return unbroken;
#else
    (void) descriptor;
    return false;
#endif
}

// Starting the writeback of each chunk as it lands lets the disk work while the rest is copied,
// instead of all of it waiting for the sync that follows.
bool copyInKernel (int source, off_t sourceOffset, int target, std::uint64_t bytes) noexcept
{
    constexpr std::uint64_t chunkBytes = std::uint64_t (64) << 20;
    bool rangeCopyWorks = true;
    auto targetOffset = ::lseek (target, 0, SEEK_CUR);
    if (targetOffset < 0)
        return false;

    while (bytes > 0)
    {
        const auto chunk = static_cast<std::size_t> (std::min (bytes, chunkBytes));
        ssize_t copied = -1;

        if (rangeCopyWorks)
        {
            copied = ::copy_file_range (source, &sourceOffset, target, nullptr, chunk, 0);
            // Some file systems (and copies across them) refuse range copies; sendfile is the
            // in-kernel copy every regular file supports.
            if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP))
            {
                rangeCopyWorks = false;
                continue;
            }
        }
        else
        {
            copied = ::sendfile (target, source, &sourceOffset, chunk);
        }

        if (copied < 0 && errno == EINTR)
            continue;
        if (copied <= 0)
            return false;

        ::sync_file_range (target, targetOffset, copied, SYNC_FILE_RANGE_WRITE);
        targetOffset += copied;
        bytes -= static_cast<std::uint64_t> (copied);
    }

    return true;
}

bool exchangeFiles (const std::filesystem::path& a, const std::filesystem::path& b)
{
#if defined (__APPLE__)
    const int result = ::renamex_np (a.c_str(), b.c_str(), RENAME_SWAP);
#else
    const int result = ::renameat2 (AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
    if (result == 0)
        return true;

    if (errno == ENOENT || errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
        return false;

    throw std::runtime_error ("exchange " + a.string() + ": " + std::strerror (errno));
}

} // namespace tolv::studio
