#pragma once

#include "CaptureStateFiles.h"
#include "FloatWaveWriter.h"
#include "ManifestStore.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolv::studio::test
{

/** A segment id derived from a small number, never all zero. */
inline ManifestId segmentIdFor (std::uint8_t number)
{
    ManifestId id {};
    id[0] = 0xA0;
    id[15] = number;
    return id;
}

inline std::filesystem::path segmentPathFor (std::uint8_t number)
{
    return std::filesystem::path ("segments") / (idHex (segmentIdFor (number)) + ".wav");
}

/** A segment of one pass; the ordinal doubles as the number its id and path derive from. */
inline ImmutableSourceSegment makeSegment (std::uint8_t ordinal,
                                           std::vector<SegmentTimelineSpan> spans,
                                           std::uint64_t frameCount,
                                           bool fullMixEligible = true,
                                           bool editsEligible = true)
{
    ImmutableSourceSegment segment;
    segment.segmentId = segmentIdFor (ordinal);
    segment.relativePath = segmentPathFor (ordinal);
    segment.sampleRate = 48000;
    segment.frameCount = frameCount;
    segment.captureOrdinal = ordinal;
    segment.fullMixEligible = fullMixEligible;
    segment.editsEligible = editsEligible;
    segment.spans = std::move (spans);
    return segment;
}

inline CaptureManifest makeManifest (std::vector<ImmutableSourceSegment> segments)
{
    CaptureManifest manifest;
    manifest.projectId[0] = 1;
    manifest.revisionId[0] = 2;
    manifest.segments = std::move (segments);
    return manifest;
}

/** The sample a test segment holds at a frame and channel: exact in float and distinct per segment. */
inline float testSample (std::uint8_t segment, std::uint64_t frame, std::uint64_t channel)
{
    return static_cast<float> (segment) * 10000.0f + static_cast<float> (frame) + (channel == 0 ? 0.0f : 0.5f);
}

/** Writes the segment's WAV below the song folder with test samples and sets its frame count and
    CRC. Its frame f holds the samples of frame firstFrame + f of the number's recording, so two
    segments of one number hold the same audio where their recordings overlap. */
inline void writeSegmentWave (const std::filesystem::path& songFolder, ImmutableSourceSegment& segment, std::uint8_t number,
                              std::uint64_t firstFrame = 0)
{
    FloatWaveWriter writer (songFolder / segment.relativePath, segment.sampleRate, 2);
    std::vector<float> samples;
    samples.reserve (2 * segment.frameCount);
    for (std::uint64_t frame = firstFrame; frame < firstFrame + segment.frameCount; ++frame)
    {
        samples.push_back (testSample (number, frame, 0));
        samples.push_back (testSample (number, frame, 1));
    }
    writer.appendInterleaved (samples);
    segment.audioCrc32 = writer.audioCrc32();
    writer.commit();
}

} // namespace tolv::studio::test
