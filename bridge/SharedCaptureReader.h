#pragma once

#include "CaptureRecords.h"
#include "TransportErrors.h"

#include <memory>
#include <vector>

namespace velmoran::bridge
{

/** The ring's statistics counters. */
struct CaptureHealth
{
    std::uint64_t audioCallbacks = 0;
    std::uint64_t playingCallbacks = 0;
    std::uint64_t nonRealtimeCallbacks = 0;
    std::uint64_t nonStereoCallbacks = 0;
    std::uint64_t unpositionedCallbacks = 0;
    std::uint64_t pushedPackets = 0;
    std::uint64_t droppedPackets = 0;
};

/**
    The studio's end of one capture endpoint: maps the ring that discovery reported, checks that
    it belongs to the announced song and pops its packets. Never removes the ring. Its process
    (one studio) is the ring's only reader while it exists: two studios would each take part of
    every pass. Within the process, one reader at a time takes packets, and the ring stays held
    until the last reader of the process goes.
*/
class SharedCaptureReader
{
public:
    /** Throws RingHeldElsewhere when another process (another studio) reads the ring,
        std::runtime_error when the ring cannot be mapped or does not match the endpoint. */
    explicit SharedCaptureReader (const CaptureEndpoint& endpoint);
    ~SharedCaptureReader();

    SharedCaptureReader (SharedCaptureReader&&) noexcept;
    SharedCaptureReader& operator= (SharedCaptureReader&&) noexcept;

    /** Copies the oldest pending packet out; false when none is pending. Throws
        std::runtime_error "TOLV capture channel is corrupt" when the ring's indices are
        inconsistent, since nothing read from such a ring could be trusted. */
    bool tryPop (CapturePacket<framesPerPacket>& packet);

    EndpointTermination termination() const noexcept;
    const CaptureEndpoint& endpoint() const noexcept;
    CaptureHealth health() const noexcept;

    /** The live endpoints in registry slot order; frees the slots and rings of dead writers.
        Throws RegistryHeldByAnotherUser when another user's object has taken the registry's
        name, std::runtime_error when the registry cannot be opened for another reason. */
    static std::vector<CaptureEndpoint> discover();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace velmoran::bridge
