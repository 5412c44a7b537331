#pragma once

#include "FileSync.h"
#include "MixPlanner.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace tolv::studio
{

/** Where one plan slice landed in the rendered output: at its plan position, whatever the joins. */
struct RenderedSliceMapping
{
    ManifestId segmentId {};
    std::int64_t timelineStart = 0;
    std::int64_t timelineEnd = 0;
    std::uint64_t outputStartFrame = 0;
    std::uint64_t outputEndFrame = 0;
    std::uint32_t fadeInFrames = 0;     // frames of the blend (or of each fade) at the join before the slice; 0 for a cut
    std::uint32_t fadeOutFrames = 0;    // the same at the join after it
};

struct MixRenderResult
{
    std::uint64_t framesWritten = 0;
    std::vector<RenderedSliceMapping> slices;
};

/** Renders a mix plan into one stereo float WAV of exactly the plan's frames, proving every
    segment against its manifest data. Every slice plays at its plan position, so each bar sits
    at its own timeline frame; a join between different segments is blended with an equal-power
    crossfade made of the audio that a segment holds beyond its slice (see MixLayout.h), and one
    recording that goes on in the next segment is joined without a blend. */
class MixRenderer
{
public:
    /** Replaces the output file only when the whole mix was written; throws on every failure.
        With replacedFile, the file that the new mix replaced is handed back still open, so its
        space is given back when the caller closes it rather than inside the rename. */
    static MixRenderResult render (const MixPlan& plan,
                                   const std::filesystem::path& songFolder,
                                   const std::filesystem::path& outputPath,
                                   std::uint32_t sampleRate,
                                   double crossfadeMs,
                                   FileDescriptor* replacedFile = nullptr);

    /** The same render, for an output file that holds the render of the previous plan at this
        rate and crossfade: only the frames in which the two renders differ are rendered (and
        only the segments they use are read and proven); the frames before and after them are
        copied from the current file inside the kernel. Every sample equals what render gives.
        When the output is missing, its header does not show a render of the previous plan
        (another rate or length), or a segment that decides one of the previous plan's joins
        cannot be read, the whole mix is rendered. The caller vouches that the file's samples
        are that render. */
    static MixRenderResult rerender (const MixPlan& previous,
                                     const MixPlan& plan,
                                     const std::filesystem::path& songFolder,
                                     const std::filesystem::path& outputPath,
                                     std::uint32_t sampleRate,
                                     double crossfadeMs,
                                     FileDescriptor* replacedFile = nullptr);
};

} // namespace tolv::studio
