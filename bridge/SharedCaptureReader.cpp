#include "SharedCaptureReader.h"

#include "CaptureRing.h"
#include "EndpointRegistry.h"
#include "RingIndices.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace velmoran::bridge
{

namespace
{
    std::uint64_t counter (std::uint64_t& value) noexcept
    {
        return std::atomic_ref<std::uint64_t> (value).load (std::memory_order_relaxed);
    }

    std::runtime_error staleChannel()
    {
        return std::runtime_error ("TOLV capture channel is incompatible or stale");
    }

    /** Maps the endpoint's ring and holds it, refusing any name that is not one of our ring
        names and a ring that another reader holds. */
    std::unique_ptr<MappedObject> openRing (const CaptureEndpoint& endpoint)
    {
        if (! isRingName (endpoint.channelName))
            throw staleChannel();

        auto ring = std::make_unique<MappedObject> (endpoint.channelName, ringSize, false);
        if (! ring->tryHoldExclusively())
            throw RingHeldElsewhere();
        return ring;
    }

    bool belongsTo (CaptureRing& ring, const CaptureEndpoint& endpoint) noexcept
    {
        return std::atomic_ref<std::uint32_t> (ring.header.magic).load (std::memory_order_acquire) == ringMagic
            && ring.header.formatVersion == captureFormatVersion && ring.header.formatRevision == captureFormatRevision
            && ring.header.projectId == endpoint.projectId;
    }
} // namespace

struct SharedCaptureReader::Impl
{
    explicit Impl (const CaptureEndpoint& endpointToOpen)
        : endpoint (endpointToOpen), ringObject (openRing (endpoint)), ring (static_cast<CaptureRing*> (ringObject->data()))
    {
        if (! belongsTo (*ring, endpoint))
            throw staleChannel();
    }

    CaptureEndpoint endpoint;
    std::unique_ptr<MappedObject> ringObject;
    CaptureRing* ring;
    RingIndices<ringSlotCount> indices { ring->header.writeIndex, ring->header.readIndex };
};

SharedCaptureReader::SharedCaptureReader (const CaptureEndpoint& endpoint)
    : impl (std::make_unique<Impl> (endpoint))
{
}

SharedCaptureReader::~SharedCaptureReader() = default;
SharedCaptureReader::SharedCaptureReader (SharedCaptureReader&&) noexcept = default;
SharedCaptureReader& SharedCaptureReader::operator= (SharedCaptureReader&&) noexcept = default;

bool SharedCaptureReader::tryPop (CapturePacket<framesPerPacket>& packet)
{
    const auto slot = impl->indices.slotToTake();
    if (! slot)
        return false;

    const auto& stored = impl->ring->slots[*slot];
    std::memcpy (&packet, &stored, packetBytesInUse<framesPerPacket> (stored.frameCount));
    impl->indices.releaseTaken();
    return true;
}

EndpointTermination SharedCaptureReader::termination() const noexcept
{
    return static_cast<EndpointTermination> (
        std::atomic_ref<std::uint32_t> (impl->ring->header.termination).load (std::memory_order_acquire));
}

const CaptureEndpoint& SharedCaptureReader::endpoint() const noexcept
{
    return impl->endpoint;
}

CaptureHealth SharedCaptureReader::health() const noexcept
{
    auto& header = impl->ring->header;
    return { counter (header.audioCallbacks),     counter (header.playingCallbacks),
             counter (header.nonRealtimeCallbacks), counter (header.nonStereoCallbacks),
             counter (header.unpositionedCallbacks), counter (header.pushedPackets),
             counter (header.droppedPackets) };
}

std::vector<CaptureEndpoint> SharedCaptureReader::discover()
{
    return discoverEndpoints();
}

} // namespace velmoran::bridge
