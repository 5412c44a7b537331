#pragma once

#include "MixLayout.h"
#include "MixPlanner.h"
#include "RenderStop.h"
#include "SourceWave.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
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
        With verified, a segment proven earlier in the run is not read again to prove it;
        without, each segment is proven once per render. The stop is asked between blocks and
        before the output replaces the file: a render it ends throws RenderStopped. */
    static MixRenderResult render (const MixPlan& plan,
                                   const std::filesystem::path& songFolder,
                                   const std::filesystem::path& outputPath,
                                   std::uint32_t sampleRate,
                                   double crossfadeMs,
                                   VerifiedSegments* verified = nullptr,
                                   const RenderStop& stop = {});

    /** The same render, for an output file that holds the render of the previous plan at this
        rate and crossfade: only the frames in which the two renders differ are rendered (and
        only the segments they use are read and proven); the frames before and after them are
        copied from the current file inside the kernel. Every sample equals what render gives.
        When the output is missing, its header does not show a render of the previous plan
        (another rate or length), or a segment that decides one of the previous plan's joins
        cannot be read, the whole mix is rendered. The caller vouches that the file's samples
        are that render. The stop is asked as render asks it. */
    static MixRenderResult rerender (const MixPlan& previous,
                                     const MixPlan& plan,
                                     const std::filesystem::path& songFolder,
                                     const std::filesystem::path& outputPath,
                                     std::uint32_t sampleRate,
                                     double crossfadeMs,
                                     VerifiedSegments* verified = nullptr,
                                     const RenderStop& stop = {});

    /** Lays a plan out for a render, reading the few segment frames that decide its joins;
        throws what render throws for the plan's arguments and metadata. */
    static LaidOutPlan layOut (const MixPlan& plan, const std::filesystem::path& songFolder, std::uint32_t sampleRate, double crossfadeMs);

    /** The layout of the plan whose render a file holds, as its caller vouches; none when the
        plan is empty, or when a segment that decides one of its joins cannot be read, so that
        nothing of the file can be reused. */
    static std::optional<LaidOutPlan> layOutHeld (const MixPlan& held,
                                                  const std::filesystem::path& songFolder,
                                                  std::uint32_t sampleRate,
                                                  double crossfadeMs);

    /** Turns an open file that holds the render of held (a whole mix WAV of the same rate) into
        the render of mix, in place: writes the header and only the frames in which the two
        renders differ, gives the file the new length and waits until its data is on disk.
        Without held, every frame is written. Returns the frames written. Every sample then
        equals what render gives; on failure the file holds neither render. */
    static std::uint64_t overwrite (const LaidOutPlan* held,
                                    const LaidOutPlan& mix,
                                    const std::filesystem::path& songFolder,
                                    int file,
                                    std::uint32_t sampleRate,
                                    VerifiedSegments* verified = nullptr);
};

} // namespace tolv::studio
