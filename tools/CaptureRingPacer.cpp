/*
 * Paces a producer that writes into this process's own shared capture ring. On construction it
 * finds the one capture endpoint owned by this process, throwing if there is none or more than
 * one, and maps that ring. waitForRoom blocks until at most a quarter of the ring's slots are
 * pending, and waitUntilDrained blocks until none are. Both poll the ring's read and write indices
 * and throw when reading stalls.
 */
#include "CaptureRingPacer.h"

#include "CaptureRing.h"
#include "SharedCaptureReader.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace tolv::tools
{
namespace
{
/** How long the studio may read nothing before the host gives up. */
constexpr auto stallTimeout = std::chrono::seconds (10);

std::string ownCaptureChannel()
{
    std::string channel;

    for (const auto& endpoint : velmoran::bridge::SharedCaptureReader::discover())
    {
        if (endpoint.ownerPid != ::getpid())
            continue;

        if (! channel.empty())
            throw std::runtime_error ("This process owns more than one capture endpoint");

        channel = endpoint.channelName;
    }

    if (channel.empty())
        throw std::runtime_error ("This process owns no capture endpoint");

    return channel;
}

std::uint64_t load (std::uint64_t& value)
{
    // The indices live in memory shared with another process, so each read goes through an acquire
    // atomic_ref rather than a plain load.
    return std::atomic_ref<std::uint64_t> (value).load (std::memory_order_acquire);
}

velmoran::bridge::CaptureRingHeader& header (const velmoran::bridge::MappedObject& mapping)
{
    return static_cast<velmoran::bridge::CaptureRing*> (mapping.data())->header;
}
} // namespace

CaptureRingPacer::CaptureRingPacer()
    : mapping (ownCaptureChannel(), velmoran::bridge::ringSize, false)
{
}

void CaptureRingPacer::waitForRoom() { waitWhilePendingAbove (velmoran::bridge::ringSlotCount / 4); }

void CaptureRingPacer::waitUntilDrained() { waitWhilePendingAbove (0); }

std::uint64_t CaptureRingPacer::droppedPackets() { return load (header (mapping).droppedPackets); }

void CaptureRingPacer::waitWhilePendingAbove (std::uint64_t packets)
{
    auto& ring = header (mapping);
    auto deadline = std::chrono::steady_clock::now() + stallTimeout;
    auto lastRead = load (ring.readIndex);

    // The unsigned difference counts unread packets. The deadline resets whenever readIndex moves,
    // so only a reader that stops for ten seconds times out, not a slow one.
    while (load (ring.writeIndex) - load (ring.readIndex) > packets)
    {
        if (const auto read = load (ring.readIndex); read != lastRead)
        {
            lastRead = read;
            deadline = std::chrono::steady_clock::now() + stallTimeout;
        }
        else if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error ("The studio stopped reading the capture ring");

        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
}

} // namespace tolv::tools
