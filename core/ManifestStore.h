#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tolv::studio
{

/** A 16-byte identity: song (project), revision or segment. */
using ManifestId = std::array<std::uint8_t, 16>;

/** One accepted bar of a segment on the host's sample timeline: [timelineStart, timelineEnd),
    played from frame sourceOffset of the segment's WAV. Kind 0 is a complete bar; kinds 1 and 2
    are accepted and ignored by every reader. */
struct SegmentTimelineSpan
{
    std::int64_t timelineStart = 0;
    std::int64_t timelineEnd = 0;
    std::uint64_t sourceOffset = 0;
    std::uint32_t kind = 0;

    bool operator== (const SegmentTimelineSpan&) const = default;
};

/** One committed pass: its immutable segment WAV and the bars of it that were accepted. */
struct ImmutableSourceSegment
{
    ManifestId segmentId {};
    std::filesystem::path relativePath;
    std::uint32_t sampleRate = 0;
    std::uint16_t channelCount = 2;
    std::uint64_t frameCount = 0;
    std::uint32_t audioCrc32 = 0;
    std::uint64_t captureOrdinal = 0;
    bool fullMixEligible = false;
    bool editsEligible = false;
    bool reserved4End = false;
    std::vector<SegmentTimelineSpan> spans;

    bool operator== (const ImmutableSourceSegment&) const = default;
};

/** One song revision: the segments in capture order (strictly increasing captureOrdinal). */
struct CaptureManifest
{
    ManifestId projectId {};
    ManifestId revisionId {};
    std::vector<ImmutableSourceSegment> segments;

    bool operator== (const CaptureManifest&) const = default;
};

/** Checks capture manifests and keeps them on disk as TSMF files: a 16-byte header ("TSMF",
    version 1, revision 1, payload length, CRC-32 of the payload) and a little-endian payload.
    Saves replace the whole file through path + ".tmp" and are durable when they return; loads
    check length, checksum and every bound before anything is trusted. Holds no state. */
struct ManifestStore
{
    /** Throws std::invalid_argument naming the first rule the manifest breaks. */
    static void validate (const CaptureManifest& manifest);

    /** Validates and writes the manifest atomically; the previous file at path stays intact
        when anything fails. */
    static void saveAtomically (const std::filesystem::path& path, const CaptureManifest& manifest);

    /** Reads, checks, decodes and validates a manifest file. Throws std::runtime_error for an
        unreadable or malformed file, std::invalid_argument for a rule the contents break. */
    static CaptureManifest load (const std::filesystem::path& path);

    /** Whether a segment path stays inside its song folder: relative, without an empty, "." or
        ".." element, and without a NUL byte that would make the file opened differ from the path. */
    static bool isSafeRelativePath (const std::filesystem::path& path);

    static constexpr std::uint32_t maxSegments = 100000;
    static constexpr std::uint32_t maxSpansPerSegment = 1000000;
    static constexpr std::size_t maxPathBytes = 1024;
};

} // namespace tolv::studio
