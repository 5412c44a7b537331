#include "MixRenderer.h"

#include "FloatWaveWriter.h"
#include "MixLayout.h"
#include "SourceWave.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <unistd.h>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

constexpr std::uint64_t kHeaderBytes = FloatWaveWriter::headerBytes;
constexpr std::uint64_t kBytesPerFrame = FloatWaveWriter::bytesPerFrame;
// 1 MiB of output: a fraction of a millisecond to render, so a stop is heard at once.
constexpr std::uint64_t kFramesBetweenStops = 16 * SourceWave::blockFrames;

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

/** Renders any range of a laid-out plan's output frames into a sink, opening and proving only
    the segments whose audio those frames use: each segment's header when a slice of it is first
    read, its CRC-32 unless the run's proofs already hold it. */
class RangeRenderer
{
public:
    RangeRenderer (LaidOutMix mixToRender, const fs::path& folder, std::uint32_t rate, FrameSink& output, VerifiedSegments& proofs,
                   RenderStop stopToAsk = {})
        : mix (mixToRender), songFolder (folder), sampleRate (rate), writer (output), verified (proofs), stop (std::move (stopToAsk))
    {
    }

    /** Appends the output frames [first, last); returns how many were written. A piece may be a
        whole hour of one segment: it is rendered a block at a time, asking the stop before each. */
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

            for (auto at = from; at < to; at += kFramesBetweenStops)
            {
                stop.check();
                renderPiece (*piece, at - piece->start, std::min (kFramesBetweenStops, to - at));
            }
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
        verified.prove (source, slice.sourceCrc32, block, stop);

        if (! rangeInside (slice.sourceStartFrame, slice.length(), source.frameCount))
            throw std::runtime_error ("Mix slice exceeds immutable source WAV");

        return sources.emplace (index, std::move (source)).first->second;
    }

    /** Pieces come in output order, so a slice before the lowest one a piece reads is done with. */
    void closeSourcesBefore (std::size_t index)
    {
        sources.erase (sources.begin(), sources.lower_bound (index));
    }

    LaidOutMix mix;
    const fs::path& songFolder;
    std::uint32_t sampleRate;
    FrameSink& writer;
    VerifiedSegments& verified;
    RenderStop stop;
    std::map<std::size_t, SourceWave> sources;
    SourceWave::Block block;
};

/** Writes frames over a file at the positions they take in it, gathered into large writes. */
class FrameOverwriter final : public FrameSink
{
public:
    explicit FrameOverwriter (int descriptor) : file (descriptor) {}

    void moveTo (std::uint64_t frame)
    {
        flush();
        offset = kHeaderBytes + kBytesPerFrame * frame;
    }

    void appendInterleaved (std::span<const float> samples) override
    {
        const auto bytes = std::as_bytes (samples);
        if (pending.size() + bytes.size() > FloatWaveWriter::writeBytes)
            flush();
        pending.insert (pending.end(), bytes.begin(), bytes.end());
    }

    void flush()
    {
        writeAt (offset, pending);
        offset += pending.size();
        pending.clear();
    }

    void writeAt (std::uint64_t at, std::span<const std::byte> bytes) const
    {
        for (std::size_t done = 0; done < bytes.size();)
        {
            const auto written = ::pwrite (file, bytes.data() + done, bytes.size() - done, static_cast<off_t> (at + done));
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                throw std::runtime_error ("Failed while writing WAV audio");
            done += static_cast<std::size_t> (written);
        }
    }

private:
    int file;
    std::uint64_t offset = kHeaderBytes;
    std::vector<std::byte> pending;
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

void requireWholeMix (std::uint64_t framesWritten, const MixPlan& plan)
{
    if (framesWritten != plan.totalFrames)
        throw std::logic_error ("Crossfaded output length does not match render plan");
}

MixRenderResult renderAll (const LaidOutMix& mix, const fs::path& songFolder, const fs::path& outputPath, std::uint32_t sampleRate,
                           VerifiedSegments* verified, const RenderStop& stop)
{
    VerifiedSegments ownProofs;
    // Nothing new is opened once a stop is asked.
    stop.check();
    FloatWaveWriter writer (outputPath, sampleRate, 2, stop.releaser());
    MixRenderResult result { 0, mappingOf (mix.plan, mix.layout) };
    result.framesWritten = RangeRenderer (mix, songFolder, sampleRate, writer, verified != nullptr ? *verified : ownProofs, stop)
                               .render (0, mix.layout.frames);
    requireWholeMix (result.framesWritten, mix.plan);

    // The last chance: once committed, the new mix is in place.
    stop.check();
    writer.commit (stop);
    return result;
}

} // namespace

MixRenderResult MixRenderer::render (const MixPlan& plan,
                                     const fs::path& songFolder,
                                     const fs::path& outputPath,
                                     std::uint32_t sampleRate,
                                     double crossfadeMs,
                                     VerifiedSegments* verified,
                                     const RenderStop& stop)
{
    const auto laidOut = layOut (plan, songFolder, sampleRate, crossfadeMs);
    return renderAll (laidOut.view(), songFolder, outputPath, sampleRate, verified, stop);
}

MixRenderResult MixRenderer::rerender (const MixPlan& previous,
                                       const MixPlan& plan,
                                       const fs::path& songFolder,
                                       const fs::path& outputPath,
                                       std::uint32_t sampleRate,
                                       double crossfadeMs,
                                       VerifiedSegments* verified,
                                       const RenderStop& stop)
{
    const auto laidOut = layOut (plan, songFolder, sampleRate, crossfadeMs);
    const auto& layout = laidOut.layout;
    const auto newer = laidOut.view();

    const auto current = openForReading (outputPath);
    const auto held = current ? layOutHeld (previous, songFolder, sampleRate, crossfadeMs) : std::nullopt;
    if (! held || ! holdsMixOf (current.get(), held->layout.frames, sampleRate))
        return renderAll (newer, songFolder, outputPath, sampleRate, verified, stop);

    const auto older = held->view();
    const auto head = sharedHead (older, newer);
    const auto tail = blockAlignedTail (std::min (sharedTail (older, newer), layout.frames - head), held->layout.frames, layout.frames);

    VerifiedSegments ownProofs;
    // Nothing new is opened once a stop is asked.
    stop.check();
    FloatWaveWriter writer (outputPath, sampleRate, 2, stop.releaser());
    writer.appendCopiedFrames (current.get(), 0, head);

    MixRenderResult result { 0, mappingOf (plan, layout) };
    result.framesWritten = RangeRenderer (newer, songFolder, sampleRate, writer, verified != nullptr ? *verified : ownProofs, stop)
                               .render (head, layout.frames - tail);
    writer.appendCopiedFrames (current.get(), held->layout.frames - tail, tail);
    result.framesWritten += head + tail;
    requireWholeMix (result.framesWritten, plan);

    stop.check();
    writer.commit (stop);
    return result;
}

LaidOutPlan MixRenderer::layOut (const MixPlan& plan, const fs::path& songFolder, std::uint32_t sampleRate, double crossfadeMs)
{
    requireRenderable (plan, sampleRate, crossfadeMs);
    return { plan, layoutOf (plan, songFolder, sampleRate, crossfadeMs) };
}

std::optional<LaidOutPlan> MixRenderer::layOutHeld (const MixPlan& held, const fs::path& songFolder, std::uint32_t sampleRate,
                                                    double crossfadeMs)
{
    if (held.slices.empty())
        return std::nullopt;

    try
    {
        return LaidOutPlan { held, layoutOf (held, songFolder, sampleRate, crossfadeMs) };
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

std::uint64_t MixRenderer::overwrite (const LaidOutPlan* held,
                                      const LaidOutPlan& mix,
                                      const fs::path& songFolder,
                                      int file,
                                      std::uint32_t sampleRate,
                                      VerifiedSegments* verified)
{
    const auto frames = mix.layout.frames;
    if (frames > FloatWaveWriter::maxDataBytes / kBytesPerFrame)
        throw std::length_error ("Classic WAV limit reached; RF64 writer is required");

    const auto changed = held != nullptr ? changedFrames (held->view(), mix.view()) : std::vector<FrameRange> { { 0, frames } };

    VerifiedSegments ownProofs;
    FrameOverwriter out (file);
    RangeRenderer renderer (mix.view(), songFolder, sampleRate, out, verified != nullptr ? *verified : ownProofs);
    std::uint64_t written = 0;

    for (const auto& range : changed)
    {
        out.moveTo (range.first);
        written += renderer.render (range.first, range.last);
    }
    out.flush();

    out.writeAt (0, FloatWaveWriter::header (sampleRate, 2, frames));
    if (::ftruncate (file, static_cast<off_t> (kHeaderBytes + kBytesPerFrame * frames)) != 0)
        throw std::runtime_error ("Failed while flushing WAV");

    syncDescriptorData (file, "Failed while flushing WAV: ");
    return written;
}

} // namespace tolv::studio
