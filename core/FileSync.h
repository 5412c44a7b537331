#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <sys/types.h>
#include <utility>

namespace tolv::studio
{

/** Closes the descriptor it holds when it goes away. Holding the descriptor of a file also
    keeps its data after a rename replaced or an unlink removed its name: the space is given
    back only when the last descriptor closes. */
class FileDescriptor
{
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor (int descriptor) noexcept : fd (descriptor) {}
    ~FileDescriptor();
    FileDescriptor (const FileDescriptor&) = delete;
    FileDescriptor& operator= (const FileDescriptor&) = delete;
    FileDescriptor (FileDescriptor&& other) noexcept : fd (other.release()) {}
    FileDescriptor& operator= (FileDescriptor&& other) noexcept;

    int get() const noexcept { return fd; }
    int release() noexcept { return std::exchange (fd, -1); }
    explicit operator bool() const noexcept { return fd >= 0; }

    /** Closes the descriptor now, if there is one; a failure of the close is not reported. */
    void reset() noexcept;

private:
    int fd = -1;
};

/** Opens a file for reading; an empty descriptor when it cannot be opened. */
FileDescriptor openForReading (const std::filesystem::path& file) noexcept;

/** Writes every byte, retrying writes that a signal interrupted; throws std::runtime_error
    with failureText followed by the system's reason. */
void writeAll (int descriptor, std::span<const std::byte> bytes, std::string_view failureText);

/** Waits until what was written through the descriptor is on the storage device. On macOS
    this is F_FULLFSYNC, since fsync there only reaches the drive's volatile cache.

    One policy for every caller: a file system that cannot sync such an object at all (EINVAL,
    ENOTSUP) has nothing to make durable and counts as success; any other failure throws
    std::runtime_error with failureText followed by the system's reason. */
void syncDescriptor (int descriptor, std::string_view failureText);

/** The same for the data of a file written in place: its contents and its length, without
    the times that only describe them. */
void syncDescriptorData (int descriptor, std::string_view failureText);

/** Has the disk write what was written through the descriptor a step of a few MiB at a time,
    waiting for each, with beforeEachStep called before every step: a sync afterwards finds
    little left to write, and whoever must be able to end the wait ends it between steps by
    throwing from beforeEachStep. Failures are left for that sync to report. Where the system
    cannot write a part of a file out, it only calls beforeEachStep once. */
void writeOutInSteps (int descriptor, const std::function<void()>& beforeEachStep);

/** Syncs a file's data; throws "fsync <path>: <reason>". */
void syncFile (const std::filesystem::path& file);

/** Syncs a folder's entries, so that renames, creations and removals in it survive a power
    cut; throws "fsync <path>: <reason>". */
void syncFolder (const std::filesystem::path& folder);

/** Syncs the folder that holds the path ("." for a bare name). */
void syncParentFolder (const std::filesystem::path& path);

/** Which file a descriptor reaches and how it looked: a file written, truncated, replaced or
    touched since then shows another stamp. */
struct FileStamp
{
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;
    std::uint64_t links = 0;

    bool operator== (const FileStamp&) const = default;
};

/** The stamp of the file the descriptor is open on; none when it cannot be read. */
std::optional<FileStamp> stampOf (int descriptor) noexcept;

/** Whether the descriptor reaches a regular file that counts as the user's own (isUsersOwn):
    a file to be written in place, which another user who can write its folder may have put
    there. */
bool isOwnRegularFile (int descriptor) noexcept;

/** Whether nothing but this descriptor has the file open: no other descriptor or memory
    mapping in any process, this one included. A file that only the caller holds can be
    written without any reader seeing it change. Where the system cannot tell (another file
    system, or a file the caller does not own), the answer is no.

    Another process opening the file during the check is told to wait for it, and the caller is
    told of that open with SIGURG, which a process ignores unless it handles it: the descriptor
    keeps SIGURG as its signal for leases and asynchronous input. */
bool heldOnlyBy (int descriptor) noexcept;

/** Copies bytes from the source, starting at sourceOffset, to the target at its current offset,
    inside the kernel: the bytes never pass through this process, and file systems that share
    blocks between files share them. False when the copy failed. */
bool copyInKernel (int source, off_t sourceOffset, int target, std::uint64_t bytes) noexcept;

/** Swaps two names in one folder in a single atomic step, so that each names the file the
    other named. False when the file system cannot do that or either name is missing; throws
    std::runtime_error "exchange <a>: <reason>" on any other failure. */
bool exchangeFiles (const std::filesystem::path& a, const std::filesystem::path& b);

} // namespace tolv::studio
