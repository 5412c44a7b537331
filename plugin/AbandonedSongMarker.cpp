/*
 * Writes the abandoned-song marker only after the song folder's identity file, read through the
 * same directory descriptor that later receives the marker, names the expected song. FileHandle
 * owns each descriptor, so every return path closes it. identityIn reads and normalises the
 * identity file relative to that descriptor. writeAll pushes the marker bytes out before the
 * temporary file is closed and renamed. Any exception ends in false.
 */
#include "AbandonedSongMarker.h"

#include "SongAssets.h"
#include "SongFolders.h"
#include "TextFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace tolv::bridge
{
namespace
{
/** An open file descriptor, closed with its owner. */
class FileHandle
{
public:
    explicit FileHandle (int descriptorToOwn) noexcept : descriptor (descriptorToOwn) {}
    ~FileHandle()
    {
        if (descriptor >= 0)
            ::close (descriptor);
    }

    FileHandle (const FileHandle&) = delete;
    FileHandle& operator= (const FileHandle&) = delete;

    int get() const noexcept { return descriptor; }
    bool isOpen() const noexcept { return descriptor >= 0; }

    /** Closes now, for a write whose close result matters. */
    bool close() noexcept
    {
        // std::exchange sets the stored descriptor to -1 before closing, so the destructor never
        // closes the same number a second time.
        const auto result = ::close (std::exchange (descriptor, -1));
        return result == 0;
    }

private:
    int descriptor;
};

/** An identity file is one line; anything longer cannot match. */
constexpr std::size_t longestIdentityFile = 4096;

// Returns the identity file's text trimmed and lowercased, or empty when it is missing, not a
// regular file, blank, or longer than longestIdentityFile bytes.
std::string identityIn (int folder)
{
    // Non-blocking, so that a FIFO planted under the name cannot stall the caller.
    const FileHandle file (::openat (folder, tolv::studio::songIdentityFileName, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};

    if (! file.isOpen() || ::fstat (file.get(), &status) != 0 || ! S_ISREG (status.st_mode))
        return {};

    // One byte beyond the limit is read so an over-long file shows itself: a file of 4097 or more
    // bytes fills all 4097 and is rejected below, while one of exactly 4096 passes.
    std::string text (longestIdentityFile + 1, '\0');
    std::size_t used = 0;

    while (used < text.size())
    {
        const auto got = ::read (file.get(), text.data() + used, text.size() - used);
        // An interrupted read is retried; end of file, or any other error, ends the loop with what
        // was read so far.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        used += static_cast<std::size_t> (got);
    }

    if (used > longestIdentityFile)
        return {};

    text.resize (used);
    const auto first = text.find_first_not_of (" \t\n\v\f\r");
    if (first == std::string::npos)
        return {};

    // Keeps the span from the first to the last non-blank byte, both inclusive: " Ab\n" gives
    // first 1 and last 2, so the length is 2 and the result is "ab" after lowering.
    text = text.substr (first, text.find_last_not_of (" \t\n\v\f\r") - first + 1);
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
    return text;
}

// Retries interrupted writes and continues after short ones; a failed or zero-byte write gives
// false.
bool writeAll (int file, std::string_view bytes) noexcept
{
    while (! bytes.empty())
    {
        const auto written = ::write (file, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix (static_cast<std::size_t> (written));
    }

    return true;
}
} // namespace

bool markProvisionalSongAbandoned (const std::filesystem::path& songFolder, std::string_view identity) noexcept
{
    try
    {
        const auto folderPath = tolv::studio::withoutTrailingSeparator (songFolder);
        const FileHandle folder (::open (folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));

        // An empty identity is refused, so a folder whose identity file is absent or blank, for
        // which identityIn returns empty, can never match.
        if (! folder.isOpen() || identity.empty() || identityIn (folder.get()) != identity)
            return false;

        const std::string marker = tolv::studio::abandonedSongMarkerName;
        const auto temporary = marker + ".partial";
        // O_TRUNC discards a partial file left by an earlier attempt; O_NOFOLLOW refuses a
        // symbolic link planted under the temporary name.
        FileHandle file (::openat (folder.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));

        if (! file.isOpen())
            return false;

        const auto written = writeAll (file.get(), "1\r\n");
        // file.close() is evaluated first, so the descriptor closes even when writing failed; the
        // rename happens only after a full write and a successful close, so the final name never
        // shows a partial marker.
        if (file.close() && written && ::renameat (folder.get(), temporary.c_str(), folder.get(), marker.c_str()) == 0)
            return true;

        ::unlinkat (folder.get(), temporary.c_str(), 0);
        return false;
    }
    catch (...)
    {
        // Exceptions, for example from building the strings, become false, as noexcept requires.
        return false;
    }
}

} // namespace tolv::bridge
