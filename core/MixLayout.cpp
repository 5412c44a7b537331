#include "MixLayout.h"

#include "SourceWave.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tolv::studio
{

namespace
{

void requireConsistentSlice (const PlannedSourceSlice& slice, std::uint64_t planPosition, std::uint32_t sampleRate)
{
    if (! ManifestStore::isSafeRelativePath (slice.relativePath) || slice.outputStartFrame != planPosition || slice.sampleRate != sampleRate)
        throw std::runtime_error ("Mix plan source metadata is inconsistent");
}

/** Frames the slice's segment holds after the slice; none for a slice that does not fit its segment. */
std::uint64_t framesAfter (const PlannedSourceSlice& slice) noexcept
{
    const auto length = slice.length();
    return rangeInside (slice.sourceStartFrame, length, slice.sourceFrameCount)
             ? slice.sourceFrameCount - slice.sourceStartFrame - length
             : 0;
}

/** The crossfade at a join between two segments: the longest one, or half of either slice when
    that is shorter, so that the joins at both ends of a slice never reach into each other. */
std::uint64_t crossfadeFrames (const PlannedSourceSlice& earlier, const PlannedSourceSlice& later, std::uint64_t longest) noexcept
{
    const auto frames = std::min ({ earlier.length() / 2, later.length() / 2, longest });
    return std::min<std::uint64_t> (frames, std::numeric_limits<std::uint32_t>::max());
}

/** A join between different segments is blended where the audio for it exists: the new take's
    first frame is heard at full level when its segment reaches back far enough; otherwise the
    old take's segment carries on past the join; when neither does, each side fades on its own. */
SliceJoin joinBetween (const PlannedSourceSlice& earlier, const PlannedSourceSlice& later, std::uint64_t longest,
                       const ContinuityTest& continues)
{
    // Pieces of one segment with a gap between them are butt-joined, as they always were.
    if (earlier.segmentId == later.segmentId)
        return {};

    const auto frames = crossfadeFrames (earlier, later, longest);
    if (frames == 0)
        return {};

    const auto after = framesAfter (earlier);
    const bool startsItsRecordingThere = earlier.timelineEnd == later.timelineStart && later.sourceStartFrame == 0;
    if (startsItsRecordingThere && after > 0 && continues (earlier, later, std::min (after, frames)))
        return {};

    if (later.sourceStartFrame >= frames)
        return { JoinKind::blendBefore, frames };

    if (after >= frames)
        return { JoinKind::blendAfter, frames };

    return { JoinKind::fadeOutIn, frames };
}

/** The frames a join takes from the start of the slice after it. */
std::uint64_t headFrames (const SliceJoin& join) noexcept
{
    return join.kind == JoinKind::blendAfter || join.kind == JoinKind::fadeOutIn ? join.frames : 0;
}

/** The frames a join takes from the end of the slice before it. */
std::uint64_t tailFrames (const SliceJoin& join) noexcept
{
    return join.kind == JoinKind::blendBefore || join.kind == JoinKind::fadeOutIn ? join.frames : 0;
}

/** The pieces of slice i's stretch of the output: the part of the join before it that lies in
    the slice, its own audio, and the part of the join after it that lies in the slice. */
void appendPiecesOfSlice (MixLayout& layout, const MixPlan& plan, std::size_t i, std::uint64_t start)
{
    const auto& slice = plan.slices[i];
    const auto length = slice.length();
    const auto& in = layout.joins[i];
    const auto out = i + 1 < layout.joins.size() ? layout.joins[i + 1] : SliceJoin {};
    const auto head = headFrames (in);
    const auto tail = tailFrames (out);

    if (head > 0)
    {
        // The earlier segment's audio after its slice blends in, or this slice fades in alone.
        const auto& previous = plan.slices[i - 1];
        const bool blend = in.kind == JoinKind::blendAfter;
        const auto outgoing = blend ? SourceRun { i - 1, previous.sourceStartFrame + previous.length() } : SourceRun {};
        layout.pieces.push_back ({ start, start + head, blend ? PieceKind::crossfade : PieceKind::fadeIn, head, outgoing,
                                   { i, slice.sourceStartFrame } });
    }

    if (length > head + tail)
        layout.pieces.push_back ({ start + head, start + length - tail, PieceKind::plain, 0, {}, { i, slice.sourceStartFrame + head } });

    if (tail > 0)
    {
        // This slice blends into the later segment's audio before its slice, or fades out alone.
        const bool blend = out.kind == JoinKind::blendBefore;
        const auto incoming = blend ? SourceRun { i + 1, plan.slices[i + 1].sourceStartFrame - tail } : SourceRun {};
        layout.pieces.push_back ({ start + length - tail, start + length, blend ? PieceKind::crossfade : PieceKind::fadeOut, tail,
                                   { i, slice.sourceStartFrame + length - tail }, incoming });
    }
}

bool sameSource (const PlannedSourceSlice& a, const PlannedSourceSlice& b) noexcept
{
    return a.segmentId == b.segmentId && a.relativePath == b.relativePath && a.sampleRate == b.sampleRate
        && a.sourceFrameCount == b.sourceFrameCount && a.sourceCrc32 == b.sourceCrc32;
}

/** Whether output frame a of one render and output frame b of another hold the same sample.
    Within two pieces that agree at one frame, the frames after it agree as well: plain audio
    moves one source frame per output frame, a blend one step with it. */
bool sameFrame (const LaidOutMix& x, const OutputPiece& p, std::uint64_t a,
                const LaidOutMix& y, const OutputPiece& q, std::uint64_t b) noexcept
{
    const auto ka = a - p.start;
    const auto kb = b - q.start;
    if (p.kind != q.kind || p.blendFrames != q.blendFrames || (p.kind != PieceKind::plain && ka != kb))
        return false;

    const auto sameRun = [&] (const SourceRun& r, const SourceRun& s)
    {
        return sameSource (x.plan.slices[r.slice], y.plan.slices[s.slice]) && r.frame + ka == s.frame + kb;
    };

    return (! p.readsOutgoing() || sameRun (p.outgoing, q.outgoing)) && (! p.readsIncoming() || sameRun (p.incoming, q.incoming));
}

} // namespace

MixLayout layoutMix (const MixPlan& plan, std::uint32_t sampleRate, double crossfadeMs, const ContinuityTest& continues)
{
    MixLayout layout;
    std::vector<std::uint64_t> starts;
    starts.reserve (plan.slices.size());

    for (const auto& slice : plan.slices)
    {
        requireConsistentSlice (slice, layout.frames, sampleRate);
        starts.push_back (layout.frames);
        layout.frames += slice.length();
    }

    const auto longest = static_cast<std::uint64_t> (std::llround (crossfadeMs * sampleRate / 1000.0));
    layout.joins.resize (plan.slices.size());
    for (std::size_t i = 1; i < plan.slices.size(); ++i)
        layout.joins[i] = joinBetween (plan.slices[i - 1], plan.slices[i], longest, continues);

    for (std::size_t i = 0; i < plan.slices.size(); ++i)
        appendPiecesOfSlice (layout, plan, i, starts[i]);

    return layout;
}

std::uint64_t sharedHead (const LaidOutMix& older, const LaidOutMix& newer) noexcept
{
    const auto& a = older.layout.pieces;
    const auto& b = newer.layout.pieces;
    std::size_t i = 0, j = 0;
    std::uint64_t frame = 0;

    while (i < a.size() && j < b.size() && sameFrame (older, a[i], frame, newer, b[j], frame))
    {
        frame = std::min (a[i].end, b[j].end);
        i += a[i].end == frame ? 1 : 0;
        j += b[j].end == frame ? 1 : 0;
    }

    return frame;
}

std::uint64_t sharedTail (const LaidOutMix& older, const LaidOutMix& newer) noexcept
{
    const auto& a = older.layout.pieces;
    const auto& b = newer.layout.pieces;
    auto i = a.size(), j = b.size();
    std::uint64_t shared = 0;

    while (i > 0 && j > 0)
    {
        const auto x = older.layout.frames - shared - 1;
        const auto y = newer.layout.frames - shared - 1;
        if (! sameFrame (older, a[i - 1], x, newer, b[j - 1], y))
            break;

        const auto run = std::min (x - a[i - 1].start, y - b[j - 1].start) + 1;
        shared += run;
        i -= x - a[i - 1].start + 1 == run ? 1 : 0;
        j -= y - b[j - 1].start + 1 == run ? 1 : 0;
    }

    return shared;
}

} // namespace tolv::studio
