#pragma once

#include "MixPlanner.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace tolv::studio
{

/** How two neighbouring slices meet at the output frame where the later one starts. Every slice
    stays at its plan position whatever the join: a blend takes the audio that a segment holds
    beyond its slice rather than moving the slices over each other. */
enum class JoinKind
{
    cut,            ///< the earlier slice's last frame, then the later slice's first
    blendBefore,    ///< ends at the join: the earlier slice's last frames into the later segment's audio before its slice
    blendAfter,     ///< starts at the join: the earlier segment's audio after its slice into the later slice's first frames
    fadeOutIn       ///< the earlier slice fades out over its last frames, the later one fades in over its first
};

struct SliceJoin
{
    JoinKind kind = JoinKind::cut;
    std::uint64_t frames = 0;    ///< frames of the blend, or of each of the two fades; 0 for a cut
};

enum class PieceKind
{
    plain,        ///< a slice's own audio
    crossfade,    ///< the outgoing audio blended into the incoming
    fadeOut,      ///< the outgoing audio alone, fading out
    fadeIn        ///< the incoming audio alone, fading in
};

/** Frames of one slice's segment: the slice's index in the plan and the segment frame that plays
    at a piece's first output frame. */
struct SourceRun
{
    std::size_t slice = 0;
    std::uint64_t frame = 0;
};

/** A stretch of output frames made the same way throughout. A blend or fade piece always covers
    its whole blend, so output frame start + k is step k of it. */
struct OutputPiece
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    PieceKind kind = PieceKind::plain;
    std::uint64_t blendFrames = 0;    ///< the length of the blend or fade; 0 for plain audio
    SourceRun outgoing;               ///< the earlier side: read by crossfade and fadeOut
    SourceRun incoming;               ///< the later side, or the slice itself: read by all but fadeOut

    bool readsOutgoing() const noexcept { return kind == PieceKind::crossfade || kind == PieceKind::fadeOut; }
    bool readsIncoming() const noexcept { return kind != PieceKind::fadeOut; }
};

/** A plan laid out as the output of a render: the joins, and the pieces that cover the output
    frames [0, frames) in order. */
struct MixLayout
{
    std::vector<SliceJoin> joins;    ///< entry i: the join before slice i; entry 0 is always a cut
    std::vector<OutputPiece> pieces;
    std::uint64_t frames = 0;
};

/** Whether the later slice goes on with the earlier one's very recording (one pass that the WAV
    size limit split over two segments): the given number of the earlier segment's frames after
    its slice are, bit for bit, the later slice's first frames. */
using ContinuityTest = std::function<bool (const PlannedSourceSlice& earlier, const PlannedSourceSlice& later, std::uint64_t frames)>;

/** Lays a plan out for a render at this rate with crossfades of this many milliseconds. Each
    slice must start at the plan position that the slices before it make, with a safe path and
    the render's rate; otherwise throws std::runtime_error "Mix plan source metadata is inconsistent".
    The continuity test is asked only about joins where the later slice starts at its segment's
    first frame, on the timeline frame where the earlier slice ends, and the earlier segment
    holds audio past it. */
MixLayout layoutMix (const MixPlan& plan, std::uint32_t sampleRate, double crossfadeMs, const ContinuityTest& continues);

/** The same layout from joins decided before, when the segment audio that decided them may be
    gone. Throws std::runtime_error "Mix plan source metadata is inconsistent" for slices as
    above, and for joins that do not fit their slices as layoutMix makes them (a cut first,
    a blend of at most half of either slice). */
MixLayout layoutWithJoins (const MixPlan& plan, std::uint32_t sampleRate, std::vector<SliceJoin> joins);

/** A plan with its layout, for asking which sample lands at an output frame. */
struct LaidOutMix
{
    const MixPlan& plan;
    const MixLayout& layout;
};

/** A plan and its layout kept together, to tell later which frames of its render a newer
    render changes; it needs none of the segment files it was laid out from. */
struct LaidOutPlan
{
    MixPlan plan;
    MixLayout layout;

    LaidOutMix view() const noexcept { return { plan, layout }; }
};

/** Output frames [first, last). */
struct FrameRange
{
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

/** The output frames of the newer render that a file holding the older render has to be given,
    frame for frame at the same position: every frame whose sample differs, and the frames past
    the older render's end. In order, none empty, none touching the next. */
std::vector<FrameRange> changedFrames (const LaidOutMix& older, const LaidOutMix& newer);

/** Output frames at the start that the renders of two mixes share. */
std::uint64_t sharedHead (const LaidOutMix& older, const LaidOutMix& newer) noexcept;

/** Output frames at the end that the renders of two mixes share, counted back from each one's end. */
std::uint64_t sharedTail (const LaidOutMix& older, const LaidOutMix& newer) noexcept;

} // namespace tolv::studio
