#pragma once

// The per-user endpoint registry: one shared-memory object with 32 slots in which every live
// plug-in connection announces its ring. Transport-internal; the public entry points are
// SharedCaptureWriter (which claims a slot) and SharedCaptureReader::discover.

#include "CaptureRecords.h"
#include "MappedObject.h"
#include "TransportErrors.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmoran::bridge
{

/** Where shm_open keeps its objects on Linux: an object named "/x" is the file /dev/shm/x. */
inline constexpr const char* sharedMemoryFolder = "/dev/shm";

inline constexpr std::uint32_t registryMagic = fourCharCode ("VREG");
inline constexpr std::size_t registrySlotCount = 32;
inline constexpr std::size_t registrySize = 8256;

inline constexpr std::size_t channelNameCapacity = 32;
inline constexpr std::size_t displayNameCapacity = 192;
inline constexpr std::size_t creationDateCapacity = 8;
inline constexpr std::size_t maxChannelNameLength = channelNameCapacity - 1;
inline constexpr std::size_t maxDisplayNameLength = displayNameCapacity - 1;
inline constexpr std::size_t maxCreationDateLength = 6;

/** Values of RegistrySlot::state. */
namespace SlotState
{
    inline constexpr std::uint32_t Free = 0;
    inline constexpr std::uint32_t Active = 1;
    inline constexpr std::uint32_t Claiming = 2;
} // namespace SlotState

struct RegistrySlot
{
    std::uint32_t state;
    std::int32_t ownerPid;
    ProjectId projectId;
    char channelName[channelNameCapacity];
    char displayName[displayNameCapacity];
    char creationDate[creationDateCapacity];
};

struct EndpointRegistry
{
    std::uint32_t magic;
    std::uint16_t formatVersion;
    std::uint16_t formatRevision;
    std::uint8_t reserved[56];
    RegistrySlot slots[registrySlotCount];
};

static_assert (sizeof (RegistrySlot) == 256);
static_assert (offsetof (RegistrySlot, ownerPid) == 4);
static_assert (offsetof (RegistrySlot, projectId) == 8);
static_assert (offsetof (RegistrySlot, channelName) == 24);
static_assert (offsetof (RegistrySlot, displayName) == 56);
static_assert (offsetof (RegistrySlot, creationDate) == 248);
static_assert (sizeof (EndpointRegistry) == registrySize);
static_assert (offsetof (EndpointRegistry, formatVersion) == 4);
static_assert (offsetof (EndpointRegistry, formatRevision) == 6);
static_assert (offsetof (EndpointRegistry, slots) == 64);
static_assert (std::is_standard_layout_v<EndpointRegistry> && std::is_trivially_copyable_v<EndpointRegistry>);

/** The registry's object name for this user and the current VELMORAN_CAPTURE_NAMESPACE. */
std::string registryName();

/** The shared-memory name of a connection's ring: this namespace's prefix followed by the first
    12 hex digits of the runtime instance id (other characters skipped, case kept). Throws
    std::invalid_argument when the id has fewer than 12 hex digits. */
std::string ringName (std::string_view runtimeInstanceId);

/** True only for names of exactly the form ringName gives in the current namespace. */
bool isRingName (std::string_view name);

/** An open registry: the mapping is released when the handle goes away (never unlinked). */
struct RegistryHandle
{
    std::unique_ptr<MappedObject> object;
    EndpointRegistry* registry = nullptr;
};

/** Opens the registry, creating it when no process has yet. Throws RegistryHeldByAnotherUser
    when an object of another user holds its name. */
RegistryHandle openRegistry();

/** Claims a free slot, fills it and makes it visible to discovery. */
RegistrySlot& claimRegistrySlot (EndpointRegistry& registry,
                                 const ProjectId& projectId,
                                 const std::string& channelName,
                                 const std::string& displayName,
                                 const std::string& creationDate);

/** Gives a claimed slot back. */
void releaseRegistrySlot (RegistrySlot& slot) noexcept;

/** Lists the live endpoints in slot order, freeing the slots and rings of dead writers. */
std::vector<CaptureEndpoint> discoverEndpoints();

} // namespace velmoran::bridge
