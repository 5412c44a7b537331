#pragma once

// One mapped POSIX shared-memory object, shared by the endpoint registry and the capture rings.
// Transport-internal: the plug-in and the studio go through SharedCaptureWriter and
// SharedCaptureReader instead.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>

namespace velmoran::bridge
{

/** A runtime_error reading context + ": " + the system's message for the current errno. */
std::runtime_error systemError (const std::string& context);

/** Waits until made() holds for an object that another process is making (sizing it, filling in
    its header); false when it still does not after a couple of seconds, far longer than the
    making takes even while a busy machine holds its maker back: the maker ended midway. */
bool waitWhileBeingMade (const std::function<bool()>& made);

/** Opens (or, with create set, exclusively creates, sizes and reserves) a shared-memory object
    and maps size bytes of it read-write. An existing object that another user owns is refused
    with the error shm_open gives for an object closed to us. A created object is unlinked again
    when the holder goes unless keepAfterCleanup() is called. */
class MappedObject
{
public:
    MappedObject (std::string name, std::size_t size, bool create);
    ~MappedObject();

    MappedObject (const MappedObject&) = delete;
    MappedObject& operator= (const MappedObject&) = delete;

    /** Lets the object outlive this holder (the registry stays for every later process). */
    void keepAfterCleanup() noexcept { unlinkOnCleanup = false; }

    void* data() const noexcept { return mapping; }

    /** Takes an exclusive lock of this process on the object for as long as this holder keeps
        it open; false, with nothing changed, when another process has it. Holders in one process
        share the lock, and closing any of them gives it up: a process that holds an object opens
        it once. Throws std::runtime_error when the system refuses the lock for another reason. */
    bool tryHoldExclusively();

private:
    /** Unmaps, closes and, when still flagged, unlinks the object. Safe to call repeatedly. */
    void cleanup() noexcept;
    void refuseForeignOwner();
    void waitUntilSizedAndMap();

    std::string name;
    std::size_t size;
    int descriptor = -1;
    void* mapping = nullptr;
    bool unlinkOnCleanup;
};

} // namespace velmoran::bridge
