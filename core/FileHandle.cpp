/*
 * Opens, closes, hands off and move-assigns a descriptor-owning handle, so each descriptor is
 * closed once, by whichever handle owns it last.
 */
#include "FileHandle.h"

#include <fcntl.h>
#include <unistd.h>

namespace tolv::studio
{

FileHandle& FileHandle::operator= (FileHandle&& other) noexcept
{
    // A self-move is skipped: otherwise reset would close the descriptor first, and release would
    // then hand back -1.
    if (this != &other)
    {
        reset();
        descriptor = other.release();
    }
    return *this;
}

FileHandle FileHandle::openForReading (const std::filesystem::path& path) noexcept
{
    return FileHandle (::open (path.c_str(), O_RDONLY | O_CLOEXEC));
}

void FileHandle::reset() noexcept
{
    if (descriptor >= 0)
        ::close (descriptor);

    descriptor = -1;
}

int FileHandle::release() noexcept
{
    const int owned = descriptor;
    descriptor = -1;
    return owned;
}

} // namespace tolv::studio
