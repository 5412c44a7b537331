#pragma once

#include "MixPlanner.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tolv::studio
{

/** Where one plan slice landed in the rendered output. */
struct RenderedSliceMapping
{
    ManifestId segmentId {};
    std::int64_t timelineStart = 0;
    std::int64_t timelineEnd = 0;
    std::uint64_t outputStartFrame = 0;
    std::uint64_t outputEndFrame = 0;
    std::uint32_t fadeInFrames = 0;
    std::uint32_t fadeOutFrames = 0;
};

struct MixRenderResult
{
    std::uint64_t framesWritten = 0;
    std::vector<RenderedSliceMapping> slices;
};

/** Renders a mix plan into one stereo float WAV, proving every segment against its manifest data
    and blending joins between different segments with an equal-power crossfade. */
class MixRenderer
{
public:
    /** Replaces the output file only when the whole mix was written; throws on every failure. */
    static MixRenderResult render (const MixPlan& plan,
                                   const std::filesystem::path& songFolder,
                                   const std::filesystem::path& outputPath,
                                   std::uint32_t sampleRate,
                                   double crossfadeMs);
};

} // namespace tolv::studio
