/*
 * Pins the byte layout of a default-constructed capture packet by reading raw offsets. The header
 * takes bytes 0 to 39 and the transport frame starts at 40. It also checks that packetBytesInUse
 * counts only the header plus the frames in use and clamps at the full packet.
 */
#include "CaptureRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace velmoran::bridge
{
namespace
{

// memcpy from any byte offset keeps unaligned reads defined.
template <typename T>
T readAt (const void* record, std::size_t offset)
{
    T value;
    std::memcpy (&value, static_cast<const std::uint8_t*> (record) + offset, sizeof value);
    return value;
}

TEST (CaptureRecords, PreformattedPacketHoldsTheWireValuesAtTheirOffsets)
{
    const auto packet = std::make_unique<CapturePacket<framesPerPacket>>();
    const auto* bytes = reinterpret_cast<const std::uint8_t*> (packet.get());

    // A four-character code lies in memory reversed: the first character is the high byte.
    EXPECT_EQ (0, std::memcmp (bytes, "VLOT", 4));
    EXPECT_EQ (1, readAt<std::uint16_t> (bytes, 4));
    EXPECT_EQ (2, readAt<std::uint16_t> (bytes, 6));
    EXPECT_EQ (0u, readAt<std::uint64_t> (bytes, 24));
    EXPECT_EQ (0u, readAt<std::uint32_t> (bytes, 32));
    EXPECT_EQ (2u, readAt<std::uint32_t> (bytes, 36));
    // The transport frame starts at byte 40. Its defaults are 120 bpm, 48 kHz, 4/4 and flags 0.
    EXPECT_EQ (120.0, readAt<double> (bytes, 40 + 40));
    EXPECT_EQ (48000.0, readAt<double> (bytes, 40 + 48));
    EXPECT_EQ (4, readAt<std::int32_t> (bytes, 40 + 56));
    EXPECT_EQ (4, readAt<std::int32_t> (bytes, 40 + 60));
    EXPECT_EQ (0u, readAt<std::uint32_t> (bytes, 40 + 64));
    for (std::size_t i = 8; i < 24; ++i)
        EXPECT_EQ (0, bytes[i]) << "projectId byte " << i;
    for (const float sample : packet->samples)
        ASSERT_EQ (0.0f, sample);
}

TEST (CaptureRecords, DataCarryingBytesStopAfterTheFramesAndNeverPassTheArray)
{
    // The first 112 bytes are header and transport, followed by 8 bytes per stereo frame. A count
    // above 2048, up to 0xFFFFFFFF, clamps to packetSize.
    EXPECT_EQ (112u, packetBytesInUse<framesPerPacket> (0));
    EXPECT_EQ (112u + 904u * 8u, packetBytesInUse<framesPerPacket> (904));
    EXPECT_EQ (packetSize, packetBytesInUse<framesPerPacket> (2048));
    EXPECT_EQ (packetSize, packetBytesInUse<framesPerPacket> (0xFFFFFFFFu));
}

} // namespace
} // namespace velmoran::bridge
