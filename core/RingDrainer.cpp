#include "RingDrainer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace tolv::studio
{

using velmoran::bridge::SharedCapturePacket;

namespace
{

/** A backlog emptied after a burst keeps at most this much memory. */
constexpr std::size_t kRetainedBacklogBytes = std::size_t (1) << 20;

} // namespace

void PacketBacklog::push (const SharedCapturePacket& packet)
{
    // While the worker pops and the drainer pushes, the backlog may never run empty: the
    // packets already popped are dropped from the front once they make up half of it.
    if (readOffset > 0 && readOffset >= bytes.size() / 2)
    {
        bytes.erase (bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t> (readOffset));
        readOffset = 0;
    }

    const auto size = velmoran::bridge::packetBytesInUse<velmoran::bridge::framesPerPacket> (packet.frameCount);
    const auto* first = reinterpret_cast<const std::byte*> (&packet);
    bytes.insert (bytes.end(), first, first + size);
}

bool PacketBacklog::pop (SharedCapturePacket& packet)
{
    if (empty())
        return false;

    auto* target = reinterpret_cast<std::byte*> (&packet);
    std::memcpy (target, bytes.data() + readOffset, velmoran::bridge::packetHeaderSize);

    const auto size = velmoran::bridge::packetBytesInUse<velmoran::bridge::framesPerPacket> (packet.frameCount);
    std::memcpy (target + velmoran::bridge::packetHeaderSize,
                 bytes.data() + readOffset + velmoran::bridge::packetHeaderSize,
                 size - velmoran::bridge::packetHeaderSize);
    readOffset += size;

    if (empty())
    {
        if (bytes.capacity() > kRetainedBacklogBytes)
            std::vector<std::byte>().swap (bytes);

        bytes.clear();
        readOffset = 0;
    }

    return true;
}

//==============================================================================
DrainedRing::DrainedRing (velmoran::bridge::SharedCaptureReader readerToUse, std::size_t backlogLimitBytes)
    : ring (std::move (readerToUse)), backlogLimit (backlogLimitBytes)
{
}

bool DrainedRing::next (SharedCapturePacket& packet)
{
    const std::lock_guard lock (mutex);
    return backlog.pop (packet) || ring.tryPop (packet);
}

bool DrainedRing::drainIntoBacklog (SharedCapturePacket& scratch)
{
    const std::lock_guard lock (mutex);
    if (failed)
        return false;

    try
    {
        while (backlog.pendingBytes() < backlogLimit && ring.tryPop (scratch))
            backlog.push (scratch);
    }
    catch (const std::exception&)
    {
        // A corrupt ring: the worker's own pop meets the same error and drops the endpoint.
        failed = true;
    }

    return ! failed;
}

//==============================================================================
RingDrainer::RingDrainer()
    : helper ([this] (std::stop_token stopToken) { run (stopToken); })
{
}

RingDrainer::~RingDrainer()
{
    helper.request_stop();
    helper.join();
}

void RingDrainer::add (DrainedRing& ring)
{
    const std::lock_guard lock (listMutex);
    rings.push_back (&ring);
}

void RingDrainer::remove (DrainedRing& ring)
{
    const std::lock_guard lock (listMutex);
    std::erase (rings, &ring);
}

void RingDrainer::run (std::stop_token stopToken)
{
    // Heap-held: a packet is 16 KiB, more than a helper thread's stack should carry.
    auto scratch = std::make_unique<SharedCapturePacket>();

    while (! stopToken.stop_requested())
    {
        bool anyRing = false;
        {
            const std::lock_guard lock (listMutex);
            anyRing = ! rings.empty();
            for (auto* ring : rings)
                ring->drainIntoBacklog (*scratch);
        }

        // 64-frame blocks at 48 kHz arrive every 1.3 ms and a ring holds 128 of them; a new
        // ring starts empty, so a studio without endpoints can look rarely.
        std::this_thread::sleep_for (anyRing ? std::chrono::microseconds (500) : std::chrono::microseconds (50000));
    }
}

} // namespace tolv::studio
