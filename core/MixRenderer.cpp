#include "MixRenderer.h"

#include "FloatWaveWriter.h"
#include "MixLayout.h"
#include "SourceWave.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

constexpr std::uint64_t kHeaderBytes = FloatWaveWriter::headerBytes;
constexpr std::uint64_t kBytesPerFrame = FloatWaveWriter::bytesPerFrame;

void requireRenderable (const MixPlan& plan, std::uint32_t sampleRate, double crossfadeMs)
{
    if (plan.slices.empty() || sampleRate == 0 || plan.totalFrames == 0)
        throw std::invalid_argument ("Cannot render an empty or invalid mix plan");

    if (! std::isfinite (crossfadeMs) || crossfadeMs < 0.0 || crossfadeMs > 100.0)
        throw std::invalid_argument ("Stitch crossfade must be between 0 and 100 ms");
}

/** The two gains of step k of an equal-power blend of n frames, whose angle never reaches 0 or a right angle. */
struct EqualPowerStep
{
    float rising = 0.0f;     // sin: the incoming side
    float falling = 0.0f;    // cos: the outgoing side
};

EqualPowerStep equalPowerStep (std::uint64_t k, std::uint64_t frames) noexcept
{
    constexpr double halfPi = std::numbers::pi / 2.0;
    const double t = (static_cast<double> (k + 1) / static_cast<double> (frames + 1)) * halfPi;
    return { static_cast<float> (std::sin (t)), static_cast<float> (std::cos (t)) };
}

/** Compares the frames of the two segments in the song folder, bit for bit. */
ContinuityTest continuityIn (const fs::path& songFolder, std::uint32_t sampleRate)
{
    return [&songFolder, sampleRate] (const PlannedSourceSlice& earlier, const PlannedSourceSlice& later, std::uint64_t frames)
    {
        const auto past = SourceWave::ofSlice (songFolder, earlier, sampleRate).readFrames (earlier.sourceStartFrame + earlier.length(), frames);
        const auto first = SourceWave::ofSlice (songFolder, later, sampleRate).readFrames (later.sourceStartFrame, frames);
        return std::memcmp (past.data(), first.data(), past.size() * sizeof (float)) == 0;
    };
}

MixLayout layoutOf (const MixPlan& plan, const fs::path& songFolder, std::uint32_t sampleRate, double crossfadeMs)
{
    return layoutMix (plan, sampleRate, crossfadeMs, continuityIn (songFolder, sampleRate));
}

/** Where every slice of the plan lands: at its plan position, with the blends at its ends. */
std::vector<RenderedSliceMapping> mappingOf (const MixPlan& plan, const MixLayout& layout)
{
    std::vector<RenderedSliceMapping> slices;
    slices.reserve (plan.slices.size());

    for (std::size_t i = 0; i < plan.slices.size(); ++i)
    {
        const auto& slice = plan.slices[i];
        const auto fadeOut = i + 1 < layout.joins.size() ? layout.joins[i + 1].frames : 0;
        slices.push_back ({ slice.segmentId, slice.timelineStart, slice.timelineEnd, slice.outputStartFrame,
                            slice.outputStartFrame + slice.length(), static_cast<std::uint32_t> (layout.joins[i].frames),
                            static_cast<std::uint32_t> (fadeOut) });
    }

    return slices;
}

/** Renders any range of a laid-out plan's output frames into a writer, opening and proving only
    the segments whose audio those frames use: each segment's header when a slice of it is first
    read, its CRC-32 once per render. */
class RangeRenderer
{
public:
    RangeRenderer (const LaidOutMix& mixToRender, const fs::path& folder, std::uint32_t rate, FloatWaveWriter& output)
        : mix (mixToRender), songFolder (folder), sampleRate (rate), writer (output)
    {
    }

    /** Appends the output frames [first, last); returns how many were written. */
    std::uint64_t render (std::uint64_t first, std::uint64_t last)
    {
        const auto& pieces = mix.layout.pieces;
        const auto endsAfter = [] (std::uint64_t frame, const OutputPiece& p) { return frame < p.end; };
        auto piece = std::upper_bound (pieces.begin(), pieces.end(), first, endsAfter);
        std::uint64_t written = 0;

        for (; piece != pieces.end() && piece->start < last; ++piece)
        {
            const auto from = std::max (piece->start, first);
            const auto to = std::min (piece->end, last);
            closeSourcesBefore (piece->readsOutgoing() ? piece->outgoing.slice : piece->incoming.slice);
            renderPiece (*piece, from - piece->start, to - from);
            written += to - from;
        }

        return written;
    }

private:
    void renderPiece (const OutputPiece& piece, std::uint64_t step, std::uint64_t frames)
    {
        if (piece.kind == PieceKind::plain)
        {
            sourceOf (piece.incoming.slice).copyFrames (piece.incoming.frame + step, frames, writer, block);
            return;
        }

        const auto outgoing = piece.readsOutgoing() ? sourceOf (piece.outgoing.slice).readFrames (piece.outgoing.frame + step, frames)
                                                    : std::vector<float>();
        const auto incoming = piece.readsIncoming() ? sourceOf (piece.incoming.slice).readFrames (piece.incoming.frame + step, frames)
                                                    : std::vector<float>();
        std::vector<float> blended (2 * frames);

        for (std::uint64_t k = 0; k < frames; ++k)
        {
            const auto gains = equalPowerStep (step + k, piece.blendFrames);
            for (std::uint64_t index = 2 * k; index < 2 * k + 2; ++index)
            {
                switch (piece.kind)
                {
                    case PieceKind::crossfade: blended[index] = std::fma (outgoing[index], gains.falling, incoming[index] * gains.rising); break;
                    case PieceKind::fadeOut:   blended[index] = outgoing[index] * gains.falling; break;
                    case PieceKind::fadeIn:    blended[index] = incoming[index] * gains.rising; break;
                    case PieceKind::plain:     break;
                }
            }
        }

        writer.appendInterleaved (blended);
    }

    /** The slice's segment, opened and proven; its slice must lie inside it. */
    SourceWave& sourceOf (std::size_t index)
    {
        if (const auto open = sources.find (index); open != sources.end())
            return open->second;

        const auto& slice = mix.plan.slices[index];
        auto source = SourceWave::ofSlice (songFolder, slice, sampleRate);
        if (! verifiedSegments.contains (slice.segmentId))
        {
            source.verifyChecksum (slice.sourceCrc32, block);
            verifiedSegments.insert (slice.segmentId);
        }

        if (! rangeInside (slice.sourceStartFrame, slice.length(), source.frameCount))
            throw std::runtime_error ("Mix slice exceeds immutable source WAV");

        return sources.emplace (index, std::move (source)).first->second;
    }

    /** Pieces come in output order, so a slice before the lowest one a piece reads is done with. */
    void closeSourcesBefore (std::size_t index)
    {
        sources.erase (sources.begin(), sources.lower_bound (index));
    }

    const LaidOutMix& mix;
    const fs::path& songFolder;
    std::uint32_t sampleRate;
    FloatWaveWriter& writer;
    std::map<std::size_t, SourceWave> sources;
    std::set<ManifestId> verifiedSegments;
    SourceWave::Block block;
};

/** The shared tail, shortened where that helps the file system share its blocks: a copy shares
    blocks only when it starts at the same block-aligned offset in both files, which the tail of
    two renders whose lengths differ by whole blocks can. The frames given up are rendered. */
std::uint64_t blockAlignedTail (std::uint64_t tail, std::uint64_t previousFrames, std::uint64_t frames) noexcept
{
    constexpr std::uint64_t blockBytes = 4096;
    constexpr std::uint64_t framesPerBlock = blockBytes / kBytesPerFrame;
    const auto lengthsDiffer = previousFrames > frames ? previousFrames - frames : frames - previousFrames;
    if (lengthsDiffer % framesPerBlock != 0)
        return tail;

    // The first frame at or after the tail's start whose bytes begin a block.
    const auto start = frames - tail;
    const auto offset = (kHeaderBytes + kBytesPerFrame * start) % blockBytes;
    const auto aligned = start + (offset == 0 ? 0 : (blockBytes - offset) / kBytesPerFrame);
    return aligned <= frames ? frames - aligned : tail;
}

/** Whether a file holds a mix of this many frames at this rate: a valid header and the sizes. */
bool holdsRenderOf (int descriptor, std::uint64_t frames, std::uint32_t sampleRate)
{
    std::array<char, kHeaderBytes> header {};
    if (::pread (descriptor, header.data(), header.size(), 0) != static_cast<ssize_t> (header.size()))
        return false;

    struct stat status {};
    const auto* h = header.data();
    return ::fstat (descriptor, &status) == 0 && isStudioWaveHeader (h) && headerU32 (h + 24) == sampleRate
        && headerU32 (h + 44) == frames && headerU32 (h + 52) == kBytesPerFrame * frames
        && static_cast<std::uint64_t> (status.st_size) == kHeaderBytes + kBytesPerFrame * frames;
}

/** The layout of the plan that the current file was rendered from; none when a segment it needs
    to decide a join cannot be read, in which case nothing of the file is reused. */
std::optional<MixLayout> layoutOfPrevious (const MixPlan& previous, const fs::path& songFolder, std::uint32_t sampleRate, double crossfadeMs)
{
    try
    {
        return layoutOf (previous, songFolder, sampleRate, crossfadeMs);
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

void requireWholeMix (std::uint64_t framesWritten, const MixPlan& plan)
{
    if (framesWritten != plan.totalFrames)
        throw std::logic_error ("Crossfaded output length does not match render plan");
}

void commitKeepingReplaced (FloatWaveWriter& writer, const fs::path& outputPath, FileDescriptor&& current, FileDescriptor* replacedFile)
{
    if (replacedFile != nullptr && ! current)
        current = openForReading (outputPath);

    writer.commit();

    if (replacedFile != nullptr)
        *replacedFile = std::move (current);
}

MixRenderResult renderAll (const LaidOutMix& mix, const fs::path& songFolder, const fs::path& outputPath, std::uint32_t sampleRate,
                           FileDescriptor&& current, FileDescriptor* replacedFile)
{
    FloatWaveWriter writer (outputPath, sampleRate, 2);
    MixRenderResult result { 0, mappingOf (mix.plan, mix.layout) };
    result.framesWritten = RangeRenderer (mix, songFolder, sampleRate, writer).render (0, mix.layout.frames);
    requireWholeMix (result.framesWritten, mix.plan);

    commitKeepingReplaced (writer, outputPath, std::move (current), replacedFile);
    return result;
}

} // namespace

MixRenderResult MixRenderer::render (const MixPlan& plan,
                                     const fs::path& songFolder,
                                     const fs::path& outputPath,
                                     std::uint32_t sampleRate,
                                     double crossfadeMs,
                                     FileDescriptor* replacedFile)
{
    requireRenderable (plan, sampleRate, crossfadeMs);
    const auto layout = layoutOf (plan, songFolder, sampleRate, crossfadeMs);
    return renderAll ({ plan, layout }, songFolder, outputPath, sampleRate, {}, replacedFile);
}

MixRenderResult MixRenderer::rerender (const MixPlan& previous,
                                       const MixPlan& plan,
                                       const fs::path& songFolder,
                                       const fs::path& outputPath,
                                       std::uint32_t sampleRate,
                                       double crossfadeMs,
                                       FileDescriptor* replacedFile)
{
    requireRenderable (plan, sampleRate, crossfadeMs);
    const auto layout = layoutOf (plan, songFolder, sampleRate, crossfadeMs);
    const LaidOutMix newer { plan, layout };

    auto current = openForReading (outputPath);
    const auto previousLayout = current && ! previous.slices.empty() ? layoutOfPrevious (previous, songFolder, sampleRate, crossfadeMs)
                                                                      : std::nullopt;
    if (! previousLayout || ! holdsRenderOf (current.get(), previousLayout->frames, sampleRate))
        return renderAll (newer, songFolder, outputPath, sampleRate, std::move (current), replacedFile);

    const LaidOutMix older { previous, *previousLayout };
    const auto head = sharedHead (older, newer);
    const auto tail = blockAlignedTail (std::min (sharedTail (older, newer), layout.frames - head), previousLayout->frames, layout.frames);

    FloatWaveWriter writer (outputPath, sampleRate, 2);
    writer.appendCopiedFrames (current.get(), 0, head);

    MixRenderResult result { 0, mappingOf (plan, layout) };
    result.framesWritten = RangeRenderer (newer, songFolder, sampleRate, writer).render (head, layout.frames - tail);
    writer.appendCopiedFrames (current.get(), previousLayout->frames - tail, tail);
    result.framesWritten += head + tail;
    requireWholeMix (result.framesWritten, plan);

    commitKeepingReplaced (writer, outputPath, std::move (current), replacedFile);
    return result;
}

} // namespace tolv::studio
