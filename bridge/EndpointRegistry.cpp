/*
 * Keeps a per-user shared-memory registry in which each capture writer announces its ring, and
 * derives the registry's and rings' object names from the user id and the optional
 * VELMORAN_CAPTURE_NAMESPACE. openRegistry creates the registry or, when it already exists,
 * attaches to it; the creator publishes the magic last, and attachers wait for it. A writer
 * reserves a slot by moving it from Free to Claiming, fills it, then publishes it as Active.
 * discoverEndpoints reads only Active slots, and when a slot's owner process is gone it unlinks
 * that ring and frees the slot.
 */
#include "EndpointRegistry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmoran::bridge
{

namespace
{
    // Used both to build the default registry name and, in ringNamePrefix, to recognise it.
    constexpr std::string_view defaultRegistryPrefix = "/vlmr_reg_2_";
    constexpr std::size_t runtimeIdLength = 12;
    constexpr std::size_t namespaceTagLength = 6;

    // Shared-memory fields stay plain u32 so the layout is unchanged; atomic_ref gives both
    // processes atomic access to the same word.
    std::atomic_ref<std::uint32_t> atomicWord (std::uint32_t& word) noexcept
    {
        return std::atomic_ref<std::uint32_t> (word);
    }

    std::string userId()
    {
        return std::to_string (::getuid());
    }

    /** 32-bit FNV-1a as 8 lowercase hex digits. */
    std::string fnv1aHex (std::string_view text)
    {
        // Example: empty text leaves the hash at its start value, giving "811c9dc5".
        std::uint32_t hash = 0x811C9DC5u;
        for (const char c : text)
        {
            hash ^= static_cast<std::uint8_t> (c);
            hash *= 0x01000193u;
        }

        static constexpr char digits[] = "0123456789abcdef";
        std::string hex (8, '0');
        // Digit i holds nibble i counted from the low end and fills from the right, so the most
        // significant nibble comes first.
        for (std::size_t i = 0; i < hex.size(); ++i)
            hex[hex.size() - 1 - i] = digits[(hash >> (4 * i)) & 0xFu];
        return hex;
    }

    std::string ringNamePrefix()
    {
        const auto registry = registryName();
        // A custom registry ends in the 8-digit namespace hash, and its first 6 digits tag the
        // rings: "/vlt_reg_1000_1a2b3c4d" gives "/vlt_1000_1a2b3c_".
        if (registry.starts_with (defaultRegistryPrefix))
            return "/vlmr_" + userId() + "_";

        const auto lastUnderscore = registry.rfind ('_');
        const auto suffix = lastUnderscore == std::string::npos ? registry : registry.substr (lastUnderscore + 1);
        return "/vlt_" + userId() + "_" + suffix.substr (0, namespaceTagLength) + "_";
    }

    bool isHexDigit (char c) noexcept
    {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // Hex digits are kept in order and any other characters are skipped. The function returns as
    // soon as the 12th digit is collected, so anything after it is ignored.
    std::string sanitizeRuntimeId (std::string_view runtimeId)
    {
        std::string digits;
        for (const char c : runtimeId)
        {
            if (isHexDigit (c))
                digits += c;
            if (digits.size() == runtimeIdLength)
                return digits;
        }
        throw std::invalid_argument ("Runtime instance ID must contain at least 12 hex characters");
    }

    /** A text field bounded by its capacity; empty when it is not NUL-terminated within it. */
    template <std::size_t Capacity>
    std::string boundedText (const char (&field)[Capacity], std::size_t maxLength)
    {
        // A length equal to Capacity means no terminator was found. A length above maxLength is
        // refused as well: creationDate allows 6 characters in 8 bytes.
        const auto length = ::strnlen (field, Capacity);
        return length <= maxLength ? std::string (field, length) : std::string();
    }

    template <std::size_t Capacity>
    void writeText (char (&field)[Capacity], const std::string& text) noexcept
    {
        // Text shorter than Capacity is copied with its NUL. Anything longer is cut with no
        // terminator, which boundedText later reads back as empty.
        std::memcpy (field, text.c_str(), std::min (text.size() + 1, Capacity));
    }

    // Signal 0 only probes whether the process exists; pids below 1 are refused because kill would
    // address process groups.
    bool ownerIsAlive (std::int32_t pid) noexcept
    {
        // EPERM: the process exists under another user.
        return pid >= 1 && (::kill (pid, 0) == 0 || errno == EPERM);
    }

    RegistryHandle createRegistry (const std::string& name)
    {
        // The version fields and slots are written before the magic is stored with release, so an
        // attacher that acquires the magic also sees them.
        auto object = std::make_unique<MappedObject> (name, registrySize, true);
        auto* const registry = static_cast<EndpointRegistry*> (object->data());
        registry->formatVersion = captureFormatVersion;
        registry->formatRevision = captureFormatRevision;
        std::memset (registry->slots, 0, sizeof (registry->slots));
        object->keepAfterCleanup();
        atomicWord (registry->magic).store (registryMagic, std::memory_order_release);
        return { std::move (object), registry };
    }

    RegistryHandle attachRegistry (const std::string& name)
    {
        auto object = std::make_unique<MappedObject> (name, registrySize, false);
        auto* const registry = static_cast<EndpointRegistry*> (object->data());

        // A registry whose magic is never published, or whose version or revision differs, is
        // refused with a runtime_error, which openRegistry then inspects.
        const bool published = waitWhileBeingMade ([registry]
                                                   { return atomicWord (registry->magic).load (std::memory_order_acquire) == registryMagic; });
        if (! published || registry->formatVersion != captureFormatVersion || registry->formatRevision != captureFormatRevision)
            throw std::runtime_error ("TOLV shared registry is incompatible");

        return { std::move (object), registry };
    }

    /** The name of a user, or its number when the system knows no name for it. */
    std::string userName (uid_t user)
    {
        // When the lookup fails or finds nobody, the result reads naturally in the message, as
        // "the user with id 1001".
        std::vector<char> buffer (16384);
        passwd entry {};
        passwd* found = nullptr;
        if (::getpwuid_r (user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
            return found->pw_name;
        return "with id " + std::to_string (user);
    }

    /** An object of another user under the registry's name: it can be neither used nor removed
        by us, so the user is told whose it is and what to do instead of a bare system error. */
    void refuseRegistryOfAnotherUser (const std::string& name)
    {
        const auto path = std::string (sharedMemoryFolder) + name;
        struct stat status {};
        // If stat fails or the object is ours, nothing is thrown here and openRegistry rethrows
        // the original error.
        if (::stat (path.c_str(), &status) != 0 || status.st_uid == ::geteuid())
            return;

        throw RegistryHeldByAnotherUser ("Capture is blocked: the user " + userName (status.st_uid)
                                         + " holds the capture registry " + path
                                         + ". Ask an administrator to remove it, or restart the computer.");
    }

    void reapDeadWriter (RegistrySlot& slot) noexcept
    {
        // Only a name of our own form is ever unlinked: a slot's text is not proof of ownership.
        const auto length = ::strnlen (slot.channelName, channelNameCapacity);
        // Requiring a terminator within the field ensures shm_unlink reads a bounded C string.
        if (length < channelNameCapacity && isRingName (std::string_view (slot.channelName, length)))
            ::shm_unlink (slot.channelName);

        // Only a slot still Active is freed; one already freed, or being claimed meanwhile, is
        // left untouched.
        auto expected = SlotState::Active;
        atomicWord (slot.state).compare_exchange_strong (expected, SlotState::Free, std::memory_order_acq_rel);
    }
} // namespace

std::string registryName()
{
    const char* const space = std::getenv ("VELMORAN_CAPTURE_NAMESPACE");
    // An unset or empty namespace gives the default name, for uid 1000 "/vlmr_reg_2_1000".
    if (space == nullptr || *space == '\0')
        return std::string (defaultRegistryPrefix) + userId();
    return "/vlt_reg_" + userId() + "_" + fnv1aHex (space);
}

std::string ringName (std::string_view runtimeInstanceId)
{
    return ringNamePrefix() + sanitizeRuntimeId (runtimeInstanceId);
}

bool isRingName (std::string_view name)
{
    const auto prefix = ringNamePrefix();
    if (name.size() != prefix.size() + runtimeIdLength || ! name.starts_with (prefix))
        return false;
    const auto id = name.substr (prefix.size());
    return std::all_of (id.begin(), id.end(), isHexDigit);
}

RegistryHandle openRegistry()
{
    const auto name = registryName();
    try
    {
        // Creation comes first. A runtime_error with errno EEXIST means another process made the
        // registry, so we attach; any other failure propagates.
        return createRegistry (name);
    }
    catch (const std::runtime_error&)
    {
        if (errno != EEXIST)
            throw;
    }

    try
    {
        return attachRegistry (name);
    }
    catch (const std::runtime_error&)
    {
        // Throws only when another user owns the name; otherwise the attach error is rethrown.
        refuseRegistryOfAnotherUser (name);
        throw;
    }
}

RegistrySlot& claimRegistrySlot (EndpointRegistry& registry,
                                 const ProjectId& projectId,
                                 const std::string& channelName,
                                 const std::string& displayName,
                                 const std::string& creationDate)
{
    for (auto& slot : registry.slots)
    {
        auto expected = SlotState::Free;
        // The compare-exchange reserves the slot, so two processes never fill the same slot, and
        // discovery skips Claiming slots, so half-written text is never read.
        if (! atomicWord (slot.state).compare_exchange_strong (expected, SlotState::Claiming, std::memory_order_acq_rel))
            continue;

        slot.ownerPid = static_cast<std::int32_t> (::getpid());
        slot.projectId = projectId;
        writeText (slot.channelName, channelName);
        writeText (slot.displayName, displayName);
        writeText (slot.creationDate, creationDate);
        // The release store publishes the fields written above together with the state.
        atomicWord (slot.state).store (SlotState::Active, std::memory_order_release);
        return slot;
    }
    // All 32 slots are taken, whether Active or Claiming.
    throw std::runtime_error ("TOLV shared registry has no free instance slots");
}

void releaseRegistrySlot (RegistrySlot& slot) noexcept
{
    // The slot's fields stay as they are until the next claimant overwrites them.
    atomicWord (slot.state).store (SlotState::Free, std::memory_order_release);
}

std::vector<CaptureEndpoint> discoverEndpoints()
{
    // Each call opens the registry, creating it if absent; the mapping is released when the handle
    // goes out of scope on return.
    const auto handle = openRegistry();
    std::vector<CaptureEndpoint> endpoints;

    for (auto& slot : handle.registry->slots)
    {
        if (atomicWord (slot.state).load (std::memory_order_acquire) != SlotState::Active)
            continue;

        if (! ownerIsAlive (slot.ownerPid))
        {
            reapDeadWriter (slot);
            continue;
        }

        // The name is checked again because shared text may be unterminated or not of this
        // namespace's ring form.
        auto channel = boundedText (slot.channelName, maxChannelNameLength);
        if (channel.empty() || ! isRingName (channel))
            continue;

        endpoints.push_back ({ std::move (channel),
                               slot.projectId,
                               slot.ownerPid,
                               boundedText (slot.displayName, maxDisplayNameLength),
                               boundedText (slot.creationDate, maxCreationDateLength) });
    }
    return endpoints;
}

} // namespace velmoran::bridge
