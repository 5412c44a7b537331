#include "MappedObject.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace velmoran::bridge
{

namespace
{
    // Its maker sizes and fills an object a moment after creating it, but on a busy machine that
    // moment lasts as long as the maker waits for a processor: far longer than the steps take.
    constexpr auto makingTime = std::chrono::seconds (2);
    constexpr auto makingPause = std::chrono::milliseconds (1);
    constexpr mode_t ownerOnly = 0600;
} // namespace

std::runtime_error systemError (const std::string& context)
{
    return std::runtime_error (context + ": " + std::strerror (errno));
}

MappedObject::MappedObject (std::string objectName, std::size_t objectSize, bool create)
    : name (std::move (objectName)), size (objectSize), unlinkOnCleanup (create)
{
    descriptor = ::shm_open (name.c_str(), create ? (O_RDWR | O_CREAT | O_EXCL) : O_RDWR, ownerOnly);
    if (descriptor < 0)
    {
        unlinkOnCleanup = false; // never remove an object someone else made
        const int openError = errno;
        auto error = systemError ("shm_open " + name);
        errno = openError; // the registry tells a lost creation race (EEXIST) by it
        throw error;
    }

    if (create)
    {
        if (::ftruncate (descriptor, static_cast<off_t> (size)) != 0)
        {
            auto error = systemError ("ftruncate " + name);
            cleanup();
            throw error;
        }

        // tmpfs hands out pages lazily: reserve them now, so that a full /dev/shm fails here and
        // not later with SIGBUS on the host's audio thread.
        if (const int result = ::posix_fallocate (descriptor, 0, static_cast<off_t> (size)); result != 0)
        {
            errno = result;
            auto error = systemError ("posix_fallocate " + name);
            cleanup();
            throw error;
        }
    }
    else
    {
        refuseForeignOwner();
    }

    waitUntilSizedAndMap();
}

MappedObject::~MappedObject()
{
    cleanup();
}

bool MappedObject::tryHoldExclusively()
{
    // A lock of this process on the object itself, not on a file beside it: a holder that ends,
    // however it ends, gives it up without leaving anything behind.
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;

    while (::fcntl (descriptor, F_SETLK, &whole) != 0)
    {
        if (errno == EACCES || errno == EAGAIN)
            return false;
        if (errno != EINTR)
            throw systemError ("fcntl " + name);
    }
    return true;
}

void MappedObject::refuseForeignOwner()
{
    // Every user shares the namespace and our names are predictable: an object that another
    // user made first under one of them is refused as if it were closed to us, whatever its mode.
    struct stat status {};
    if (::fstat (descriptor, &status) == 0 && status.st_uid != ::geteuid())
    {
        errno = EACCES;
        auto error = systemError ("shm_open " + name);
        cleanup();
        throw error;
    }
}

bool waitWhileBeingMade (const std::function<bool()>& made)
{
    const auto deadline = std::chrono::steady_clock::now() + makingTime;
    while (! made())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (makingPause);
    }
    return true;
}

void MappedObject::waitUntilSizedAndMap()
{
    bool statFailed = false;
    const bool sized = waitWhileBeingMade ([&]
    {
        struct stat status {};
        statFailed = ::fstat (descriptor, &status) != 0;
        return statFailed || static_cast<std::size_t> (status.st_size) >= size;
    });

    if (statFailed)
    {
        auto error = systemError ("invalid shared-memory size " + name);
        cleanup();
        throw error;
    }

    if (! sized)
    {
        cleanup();
        throw std::runtime_error ("Shared-memory object did not become ready: " + name);
    }

    void* const address = ::mmap (nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    if (address == MAP_FAILED)
    {
        auto error = systemError ("mmap " + name);
        cleanup();
        throw error;
    }
    mapping = address;
}

void MappedObject::cleanup() noexcept
{
    if (mapping != nullptr)
    {
        ::munmap (mapping, size);
        mapping = nullptr;
    }
    if (descriptor >= 0)
    {
        ::close (descriptor);
        descriptor = -1;
    }
    if (unlinkOnCleanup)
    {
        ::shm_unlink (name.c_str());
        unlinkOnCleanup = false;
    }
}

} // namespace velmoran::bridge
