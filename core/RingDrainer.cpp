#include "RingDrainer.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <memory>

namespace tolv::studio
{

using velmoran::bridge::SharedCapturePacket;

void PacketBacklog::push (const SharedCapturePacket& packet)
{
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
        bytes.clear();
        readOffset = 0;
    }

    return true;
}

RingDrainer::Scope::Scope (RingDrainer& owner)
    : drainer (owner), outermost (owner.depth++ == 0)
{
    if (outermost && ! drainer.rings.empty())
        drainer.helper = std::jthread ([this] (std::stop_token stopToken) { drainer.drainUntil (stopToken); });
}

RingDrainer::Scope::~Scope()
{
    --drainer.depth;

    if (outermost && drainer.helper.joinable())
    {
        drainer.helper.request_stop();
        drainer.helper.join();
    }
}

void RingDrainer::add (velmoran::bridge::SharedCaptureReader& reader, PacketBacklog& backlog)
{
    assert (depth == 0);
    rings.emplace_back (&reader, &backlog);
}

void RingDrainer::remove (const velmoran::bridge::SharedCaptureReader& reader)
{
    assert (depth == 0);
    std::erase_if (rings, [&reader] (const auto& ring) { return ring.first == &reader; });
}

void RingDrainer::drainUntil (std::stop_token stopToken)
{
    // Heap-held: a packet is 16 KiB, more than a helper thread's stack should carry.
    auto packet = std::make_unique<SharedCapturePacket>();

    while (! stopToken.stop_requested())
    {
        bool anyPopped = false;

        for (auto& [reader, backlog] : rings)
            while (reader->tryPop (*packet))
            {
                backlog->push (*packet);
                anyPopped = true;
            }

        if (! anyPopped)
            std::this_thread::sleep_for (std::chrono::microseconds (500));
    }
}

} // namespace tolv::studio
