#pragma once

#include "MappedObject.h"

#include <cstdint>
#include <string>

namespace tolv::tools
{

/**
    Holds a test host back while its plug-in's capture ring fills up. A DAW plays at the pace
    of its sound card; the test host plays far faster, and a ring holds only 128 packets, so
    without waiting for the studio to read them the plug-in would drop packets. The pacer only
    reads the ring's indices and drop count.
*/
class CaptureRingPacer
{
public:
    /** Maps the ring of the one capture endpoint that this process owns; throws
        std::runtime_error when this process owns none or several. */
    CaptureRingPacer();

    /** Waits until at most a quarter of the ring is pending; throws std::runtime_error when
        the studio reads nothing for 10 s. */
    void waitForRoom();

    /** Waits until the studio has read every pending packet, with the same time-out. */
    void waitUntilDrained();

    std::uint64_t droppedPackets();

private:
    void waitWhilePendingAbove (std::uint64_t packets);

    velmoran::bridge::MappedObject mapping;
};

} // namespace tolv::tools
