#pragma once

// Fixed-layout records that cross the process boundary between the plug-in and the studio.
// Both sides copy them byte for byte into and out of shared memory, so every offset and size
// is a wire format, pinned by the assertions at the end of this file.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace velmoran::bridge
{

using ProjectId = std::array<std::uint8_t, 16>;

/** A four-character code held in one u32 whose most significant byte is the first character. */
constexpr std::uint32_t fourCharCode (const char (&code)[5]) noexcept
{
    return (std::uint32_t (std::uint8_t (code[0])) << 24) | (std::uint32_t (std::uint8_t (code[1])) << 16)
         | (std::uint32_t (std::uint8_t (code[2])) << 8) | std::uint32_t (std::uint8_t (code[3]));
}

inline constexpr std::uint32_t packetMagic = fourCharCode ("TOLV");
inline constexpr std::uint16_t captureFormatVersion = 1;
inline constexpr std::uint16_t captureFormatRevision = 2;

inline constexpr std::uint32_t framesPerPacket = 2048;
inline constexpr std::uint32_t captureChannelCount = 2;
inline constexpr std::size_t packetHeaderSize = 112;
inline constexpr std::size_t packetSize = 16496;
inline constexpr std::size_t transportFrameSize = 72;

/** Bits of TransportFrame::flags. */
namespace TransportFlags
{
    inline constexpr std::uint32_t Playing = 1;
    inline constexpr std::uint32_t Recording = 2;
    inline constexpr std::uint32_t Looping = 4;
    inline constexpr std::uint32_t PlayingWithoutPosition = 8;
} // namespace TransportFlags

/** The host's transport state at the first frame of a packet. */
struct TransportFrame
{
    std::int64_t timeInSamples = 0;
    double ppqPosition = 0.0;
    double lastBarStartPpq = 0.0;
    double loopStartPpq = 0.0;
    double loopEndPpq = 0.0;
    double bpm = 0.0;
    double sampleRate = 0.0;
    std::int32_t numerator = 0;
    std::int32_t denominator = 0;
    std::uint32_t flags = 0;
    std::uint32_t padding = 0;
};

/** The transport of a packet prepared before use: idle, 120 bpm, 48 kHz, 4/4. */
inline constexpr TransportFrame preformattedTransport { 0, 0.0, 0.0, 0.0, 0.0, 120.0, 48000.0, 4, 4, 0, 0 };

/** One slice of stereo audio with its transport state. A default-constructed packet is the
    pre-formatted packet: magic and versions set, no frames, 2 channels, idle transport. */
template <std::size_t FramesPerPacket>
struct CapturePacket
{
    std::uint32_t magic = packetMagic;
    std::uint16_t formatVersion = captureFormatVersion;
    std::uint16_t formatRevision = captureFormatRevision;
    ProjectId projectId {};
    std::uint64_t sequence = 0;
    std::uint32_t frameCount = 0;
    std::uint32_t channelCount = captureChannelCount;
    TransportFrame transport = preformattedTransport;
    std::array<float, FramesPerPacket * captureChannelCount> samples {};
};

/** Bytes of a packet that carry data: the header and its first frameCount frames (bounded by the
    array, since a packet read from shared memory may claim more). The rest of samples holds
    leftovers that nobody interprets, so copies stop here. */
template <std::size_t FramesPerPacket>
constexpr std::size_t packetBytesInUse (std::uint32_t frameCount) noexcept
{
    return offsetof (CapturePacket<FramesPerPacket>, samples)
         + std::min<std::size_t> (frameCount, FramesPerPacket) * captureChannelCount * sizeof (float);
}

/** Why a writer ended its endpoint; written once into the ring header. */
enum class EndpointTermination : std::uint32_t
{
    None = 0,
    Disconnected = 1,
    SongIdentityChanged = 2
};

/** One live endpoint as discovery reports it. */
struct CaptureEndpoint
{
    std::string channelName;
    ProjectId projectId {};
    std::int32_t ownerPid = 0;
    std::string displayName;
    std::string creationDate;
};

using SharedCapturePacket = CapturePacket<framesPerPacket>;

static_assert (sizeof (TransportFrame) == transportFrameSize);
static_assert (std::is_standard_layout_v<TransportFrame> && std::is_trivially_copyable_v<TransportFrame>);
static_assert (offsetof (TransportFrame, timeInSamples) == 0);
static_assert (offsetof (TransportFrame, ppqPosition) == 8);
static_assert (offsetof (TransportFrame, lastBarStartPpq) == 16);
static_assert (offsetof (TransportFrame, loopStartPpq) == 24);
static_assert (offsetof (TransportFrame, loopEndPpq) == 32);
static_assert (offsetof (TransportFrame, bpm) == 40);
static_assert (offsetof (TransportFrame, sampleRate) == 48);
static_assert (offsetof (TransportFrame, numerator) == 56);
static_assert (offsetof (TransportFrame, denominator) == 60);
static_assert (offsetof (TransportFrame, flags) == 64);
static_assert (offsetof (TransportFrame, padding) == 68);

static_assert (sizeof (SharedCapturePacket) == packetSize);
static_assert (std::is_standard_layout_v<SharedCapturePacket> && std::is_trivially_copyable_v<SharedCapturePacket>);
static_assert (offsetof (SharedCapturePacket, magic) == 0);
static_assert (offsetof (SharedCapturePacket, formatVersion) == 4);
static_assert (offsetof (SharedCapturePacket, formatRevision) == 6);
static_assert (offsetof (SharedCapturePacket, projectId) == 8);
static_assert (offsetof (SharedCapturePacket, sequence) == 24);
static_assert (offsetof (SharedCapturePacket, frameCount) == 32);
static_assert (offsetof (SharedCapturePacket, channelCount) == 36);
static_assert (offsetof (SharedCapturePacket, transport) == 40);
static_assert (offsetof (SharedCapturePacket, samples) == packetHeaderSize);
static_assert (sizeof (EndpointTermination) == 4);

} // namespace velmoran::bridge
