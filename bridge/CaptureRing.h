#pragma once

// Byte layout of one capture ring: a 256-byte header and 128 packet slots in one shared-memory
// object, written by exactly one SharedCaptureWriter and read by exactly one SharedCaptureReader.
// Transport-internal.

#include "CaptureRecords.h"

namespace velmoran::bridge
{

inline constexpr std::uint32_t ringMagic = fourCharCode ("VCAP");
inline constexpr std::uint64_t ringSlotCount = 128;
inline constexpr std::size_t ringSize = 2111744;

struct CaptureRingHeader
{
    std::uint32_t magic;
    std::uint16_t formatVersion;
    std::uint16_t formatRevision;
    ProjectId projectId;
    std::uint32_t termination;
    std::uint8_t reserved0[36];
    std::uint64_t writeIndex; // own cache line: written by the writer only
    std::uint8_t reserved1[56];
    std::uint64_t readIndex; // own cache line: written by the reader only
    std::uint8_t reserved2[56];
    std::uint64_t droppedPackets;
    std::uint64_t audioCallbacks;
    std::uint64_t playingCallbacks;
    std::uint64_t nonRealtimeCallbacks;
    std::uint64_t nonStereoCallbacks;
    std::uint64_t unpositionedCallbacks;
    std::uint64_t pushedPackets;
    std::uint64_t reserved3;
};

struct CaptureRing
{
    CaptureRingHeader header;
    CapturePacket<framesPerPacket> slots[ringSlotCount];
};

static_assert (sizeof (CaptureRingHeader) == 256);
static_assert (offsetof (CaptureRingHeader, formatVersion) == 4);
static_assert (offsetof (CaptureRingHeader, formatRevision) == 6);
static_assert (offsetof (CaptureRingHeader, projectId) == 8);
static_assert (offsetof (CaptureRingHeader, termination) == 24);
static_assert (offsetof (CaptureRingHeader, writeIndex) == 64);
static_assert (offsetof (CaptureRingHeader, readIndex) == 128);
static_assert (offsetof (CaptureRingHeader, droppedPackets) == 192);
static_assert (offsetof (CaptureRingHeader, audioCallbacks) == 200);
static_assert (offsetof (CaptureRingHeader, playingCallbacks) == 208);
static_assert (offsetof (CaptureRingHeader, nonRealtimeCallbacks) == 216);
static_assert (offsetof (CaptureRingHeader, nonStereoCallbacks) == 224);
static_assert (offsetof (CaptureRingHeader, unpositionedCallbacks) == 232);
static_assert (offsetof (CaptureRingHeader, pushedPackets) == 240);
static_assert (offsetof (CaptureRing, slots) == 256);
static_assert (sizeof (CaptureRing) == ringSize);
static_assert (std::is_standard_layout_v<CaptureRing>);

} // namespace velmoran::bridge
