#include "FileSync.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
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
    if (syncToDevice (descriptor) == 0 || errno == EINVAL || errno == ENOTSUP)
        return;

    throw std::runtime_error (std::string (failureText) + std::strerror (errno));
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

} // namespace tolv::studio
