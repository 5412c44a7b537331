#pragma once

#include "ManifestStore.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tolv::studio
{

/** A stretch of one immutable segment WAV that a mix plays. */
struct PlannedSourceSlice
{
    ManifestId segmentId {};
    std::filesystem::path relativePath;
    std::uint32_t sampleRate = 0;
    std::uint64_t sourceFrameCount = 0;
    std::uint32_t sourceCrc32 = 0;
    std::int64_t timelineStart = 0;
    std::int64_t timelineEnd = 0;
    std::uint64_t sourceStartFrame = 0;
    std::uint64_t outputStartFrame = 0;

    /** Timeline frames the slice covers; unsigned wrap-around gives the exact value for any end above the start. */
    std::uint64_t length() const noexcept
    {
        return static_cast<std::uint64_t> (timelineEnd) - static_cast<std::uint64_t> (timelineStart);
    }

    /** Paths compare element by element, as file-system paths do. */
    friend bool operator== (const PlannedSourceSlice&, const PlannedSourceSlice&) = default;
};

/** A mix as slices of segment audio laid end to end, in output order. */
struct MixPlan
{
    std::vector<PlannedSourceSlice> slices;
    std::uint64_t totalFrames = 0;
    std::uint64_t captureOrdinal = 0;
};

/** Builds the two mixes of a song revision from its capture manifest. */
class MixPlanner
{
public:
    /** The single accepted pass with the most complete-bar audio. */
    static MixPlan strongestSinglePassFullMix (const CaptureManifest& manifest);

    /** For every stretch of the timeline, the newest accepted pass that reached it. */
    static MixPlan latestEdits (const CaptureManifest& manifest);
};

} // namespace tolv::studio
