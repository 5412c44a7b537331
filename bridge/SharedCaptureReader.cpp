#include "SharedCaptureReader.h"

#include "CaptureRing.h"
#include "EndpointRegistry.h"
#include "RingIndices.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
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

    /** The rings this process holds, by name. The ring's lock belongs to the process and any
        descriptor of the object that the process closes gives it up, so every reader of one ring
        in the process shares the one descriptor that took the lock: otherwise a reader that goes
        (the worker letting an endpoint go while the drainer opens its ring again) would leave the
        one that stays reading a ring that a second studio can then take as well. The descriptor
        closes under the same lock under which readers look it up, so none opens the object again
        while the last one closes it. */
    class HeldRings
    {
    public:
        static HeldRings& processWide()
        {
            static HeldRings rings;
            return rings;
        }

        /** The process's holding of the ring: shared when a reader of the process holds it
            already, else opened and locked now. Throws RingHeldElsewhere when another process
            holds it. */
        std::shared_ptr<MappedObject> hold (const std::string& name)
        {
            std::unique_lock lock (mutex);
            // A holding whose last reader went is closed first: its close would give up a new lock.
            closed.wait (lock, [&] { return ! held.contains (name) || ! held.at (name).expired(); });

            if (const auto found = held.find (name); found != held.end())
                return found->second.lock();

            auto ring = std::make_unique<MappedObject> (name, ringSize, false);
            if (! ring->tryHoldExclusively())
                throw RingHeldElsewhere();

            std::shared_ptr<MappedObject> holding (ring.release(), [this, name] (MappedObject* object) { release (name, object); });
            held.emplace (name, holding);
            return holding;
        }

    private:
        void release (const std::string& name, MappedObject* object) noexcept
        {
            {
                const std::lock_guard lock (mutex);
                held.erase (name);
                delete object;
            }
            closed.notify_all();
        }

        std::mutex mutex;
        std::condition_variable closed;
        std::map<std::string, std::weak_ptr<MappedObject>> held;
    };

    /** Maps the endpoint's ring and holds it, refusing any name that is not one of our ring
        names and a ring that another process holds. */
    std::shared_ptr<MappedObject> openRing (const CaptureEndpoint& endpoint)
    {
        if (! isRingName (endpoint.channelName))
            throw staleChannel();

        return HeldRings::processWide().hold (endpoint.channelName);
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
    std::shared_ptr<MappedObject> ringObject;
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
