/*
 * Creates and announces the plug-in's capture ring in shared memory, then moves packets and health
 * counts into it from the audio thread. Impl builds things in a fixed order: open the registry,
 * create and size the ring, fill its header, attach the index view, and only then claim a registry
 * slot. tryPush hands packets over through RingIndices. deactivate records the first termination
 * reason and frees the slot. Destruction deactivates, then removes the ring before letting go of
 * the registry.
 */
#include "SharedCaptureWriter.h"

#include "CaptureRing.h"
#include "EndpointRegistry.h"
#include "RingIndices.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

namespace velmoran::bridge
{

namespace
{
    /** Only the writer's own thread changes these counters, so a load and a store suffice. */
    void bump (std::uint64_t& counter) noexcept
    {
        std::atomic_ref<std::uint64_t> value (counter);
        value.store (value.load (std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    void initialiseRing (CaptureRing& ring, const ProjectId& projectId)
    {
        // Zeroing the header sets both indices and every counter to 0. It also leaves magic unset
        // while the remaining fields are filled.
        std::memset (&ring.header, 0, sizeof (ring.header));
        ring.header.formatVersion = captureFormatVersion;
        ring.header.formatRevision = captureFormatRevision;
        for (auto& slot : ring.slots)
            std::construct_at (&slot);
        ring.header.projectId = projectId;
        // Magic is stored last, with release. A reader that acquires it and finds it set also sees
        // the versions and project id it then compares.
        std::atomic_ref<std::uint32_t> (ring.header.magic).store (ringMagic, std::memory_order_release);
    }
} // namespace

struct SharedCaptureWriter::Impl
{
    Impl (const ProjectId& projectId,
          const std::string& runtimeInstanceId,
          const std::string& displayName,
          const std::string& creationDate)
        : registry (openRegistry()), channel (ringName (runtimeInstanceId))
    {
        // These lengths are checked before the ring exists, so overlong metadata leaves no
        // shared-memory object behind.
        if (channel.size() > maxChannelNameLength || displayName.size() > maxDisplayNameLength
            || creationDate.size() > maxCreationDateLength)
            throw std::invalid_argument ("TOLV shared metadata is too long");

        ringObject = std::make_unique<MappedObject> (channel, ringSize, true);
        ring = static_cast<CaptureRing*> (ringObject->data());
        initialiseRing (*ring, projectId);
        // The index view is attached only after the header is zeroed, because its constructor
        // loads readIndex as its starting copy. It is held in an optional because it binds to the
        // ring's words, which are only known here.
        indices.emplace (ring->header.writeIndex, ring->header.readIndex);
        // The slot is claimed last, so discovery never reports a ring that is half made. If the
        // claim throws, ringObject's cleanup unlinks the new ring.
        slot = &claimRegistrySlot (*registry.registry, projectId, channel, displayName, creationDate);
    }

    ~Impl()
    {
        deactivate (EndpointTermination::Disconnected);
    }

    Impl (const Impl&) = delete;
    Impl& operator= (const Impl&) = delete;

    void deactivate (EndpointTermination reason) noexcept
    {
        // The exchange succeeds only from None, so later reasons never overwrite the first one.
        // Its release pairs with the reader's acquire in termination().
        auto expected = static_cast<std::uint32_t> (EndpointTermination::None);
        std::atomic_ref<std::uint32_t> (ring->header.termination)
            .compare_exchange_strong (expected, static_cast<std::uint32_t> (reason), std::memory_order_release, std::memory_order_relaxed);

        if (slot != nullptr)
        {
            releaseRegistrySlot (*slot);
            // Clearing the pointer makes the destructor's own deactivate skip the release after an
            // explicit call.
            slot = nullptr;
        }
    }

    // Destroyed in reverse: the ring is removed before the registry mapping is released.
    RegistryHandle registry;
    std::string channel;
    std::unique_ptr<MappedObject> ringObject;
    CaptureRing* ring = nullptr;
    RegistrySlot* slot = nullptr;
    std::optional<RingIndices<ringSlotCount>> indices;
};

SharedCaptureWriter::SharedCaptureWriter (ProjectId projectId,
                                          std::string runtimeInstanceId,
                                          std::string displayName,
                                          std::string creationDate)
    : impl (std::make_unique<Impl> (projectId, runtimeInstanceId, displayName, creationDate))
{
}

SharedCaptureWriter::~SharedCaptureWriter() = default;
SharedCaptureWriter::SharedCaptureWriter (SharedCaptureWriter&&) noexcept = default;
SharedCaptureWriter& SharedCaptureWriter::operator= (SharedCaptureWriter&&) noexcept = default;

bool SharedCaptureWriter::tryPush (const CapturePacket<framesPerPacket>& packet) noexcept
{
    auto& header = impl->ring->header;
    const auto slot = impl->indices->slotToFill();

    if (! slot)
    {
        // A full ring drops the packet rather than waiting, which keeps the audio thread free of
        // blocking.
        bump (header.droppedPackets);
        return false;
    }

    // Only the bytes in use for frameCount are copied. Publishing comes after the copy, so a
    // consumer that acquires the write index sees the whole packet.
    std::memcpy (&impl->ring->slots[*slot], &packet, packetBytesInUse<framesPerPacket> (packet.frameCount));
    impl->indices->publishFilled();
    bump (header.pushedPackets);
    return true;
}

void SharedCaptureWriter::reportAudioCallback (bool playing, bool offline, bool stereo, bool hasSamplePosition) noexcept
{
    auto& header = impl->ring->header;
    bump (header.audioCallbacks);
    if (playing)
        bump (header.playingCallbacks);
    if (offline)
        bump (header.nonRealtimeCallbacks);
    if (! stereo)
        bump (header.nonStereoCallbacks);
    if (! hasSamplePosition)
        bump (header.unpositionedCallbacks);
}

void SharedCaptureWriter::deactivate (EndpointTermination reason) noexcept
{
    impl->deactivate (reason);
}

const std::string& SharedCaptureWriter::channelName() const noexcept
{
    return impl->channel;
}

std::uint64_t SharedCaptureWriter::droppedPacketCount() const noexcept
{
    // This relaxed load gives a recent count but no ordering with the packets themselves.
    return std::atomic_ref<std::uint64_t> (impl->ring->header.droppedPackets).load (std::memory_order_relaxed);
}

} // namespace velmoran::bridge
