#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tolv::studio
{

/** The timing of one audio block as the host reported it. */
struct AudioBlockObservation
{
    std::uint64_t sequence = 0;
    std::int64_t timeInSamples = 0;
    std::uint32_t frameCount = 0;
    double ppqPosition = 0.0;
    double lastBarStartPpq = 0.0;
    double bpm = 0.0;
    double sampleRate = 0.0;
    std::int32_t numerator = 0;
    std::int32_t denominator = 0;
};

/** One complete bar on the host's sample timeline, [start, end). Kind 0 is a complete bar. */
struct EligibleSpan
{
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint32_t kind = 0;

    bool operator== (const EligibleSpan&) const = default;
};

/** Why a pass ended. */
enum class CaptureEndReason : std::uint32_t
{
    PlaybackStopped = 0,
    Reserved1 = 1,
    Discontinuity = 2,
    StreamEnded = 3,
    Reserved4 = 4,
    TimingChanged = 5,
    Cancelled = 6
};

/** An evaluated pass: its complete bars, ascending, and what they may be used for. */
struct CaptureCandidate
{
    std::vector<EligibleSpan> eligibleSpans;
    CaptureEndReason reason = CaptureEndReason::PlaybackStopped;
    bool fullMixEligible = false;
    bool editsEligible = false;
    bool reserved4End = false;
};

/** What one observation did: the run it closed, if any. */
struct ObservationResult
{
    std::optional<CaptureCandidate> closedRun;
};

/** Decides which bars of a playback pass were captured whole.

    A run is a stretch of blocks without a sequence or sample gap and without a change of
    rate, or of tempo or meter away from a bar line. When a run starts, its bar grid is fixed
    from the first block's quarter-note position and continues in samples with the exact bar
    length, so hosts that round their positions (or report a wrong bar start) cannot make bars
    wander from block to block; how the later positions stray round that grid then corrects
    the rounding of the first one. The grid changes only when tempo or meter change on a bar line,
    or when the host's position jumps by more than rounding explains (no bar spans the jump).

    Blocks whose values cannot be placed (not finite, no tempo or rate, meter out of range,
    positions beyond the supported range) are refused: an open run then ends as a
    Discontinuity and keeps its complete bars, and the refused block joins no run, so
    hasOpenRun() is false afterwards and the block's audio belongs to no segment. With no run
    open, a refused block throws std::invalid_argument and changes nothing.

    The cost of one observation does not depend on the block's values or the run's length. */
class BarEligibilityEngine
{
public:
    /** Records one block; returns the run this block closed, if any. */
    ObservationResult observe (const AudioBlockObservation& block);

    /** Evaluates the open run with the given reason and returns to idle. */
    CaptureCandidate finish (CaptureEndReason reason);

    /** The complete bars of the open run so far, as finish would give them, leaving the run open. */
    CaptureCandidate completeBarsSoFar() const { return evaluate (CaptureEndReason::StreamEnded); }

    /** Drops the open run without evaluating it. */
    void reset() noexcept;

    bool hasOpenRun() const noexcept { return hasPreviousBlock; }

private:
    /** One stretch of a run that keeps one bar grid: from coverStart to the next grid's
        coverStart, or to the run's end. Bar lines lie at coverStart + anchorOffset +
        k × exactBarLength, rounded to whole samples. tolerance is how far the host's
        quarter-note positions strayed from its sample positions so far (in samples);
        precisionLimit is the most they may stray before a block counts as a jump.
        driftLow and driftHigh are the extremes of that straying, signed: a host that rounds
        its positions strays evenly round the true grid, so their midpoint tells how far the
        first block's rounding moved the anchor. anchoredOnPosition is false for a grid whose
        anchor was taken over from the grid before it, which it then shares that error with. */
    struct BarGrid
    {
        std::int64_t coverStart = 0;
        double ppqAtStart = 0.0;
        double anchorOffset = 0.0;
        double exactBarLength = 0.0;
        double samplesPerQuarter = 0.0;
        double tolerance = 0.0;
        double precisionLimit = 0.0;
        double driftLow = 0.0;
        double driftHigh = 0.0;
        bool anchoredOnPosition = true;
    };

    /** Where one block lies: the bar line that holds its first frame, as an offset from that
        frame (zero or negative, or a rounding's worth after it), with the bar length of the
        block's timing. */
    struct Placement
    {
        double lineOffset = 0.0;
        double exactBarLength = 0.0;
        double samplesPerQuarter = 0.0;
        double precisionLimit = 0.0;
        bool onBarLine = false;
        bool onRunGrid = false; ///< placed on a line of the open run's grid rather than by its own position
    };

    static bool valid (const AudioBlockObservation& block) noexcept;
    Placement place (const AudioBlockObservation& block, bool continuesRun) const;
    bool timingBreaksRun (const AudioBlockObservation& block, const Placement& placement) const noexcept;
    bool leavesGrid (const AudioBlockObservation& block) const noexcept;
    double positionDrift (const AudioBlockObservation& block) const noexcept;
    bool sameTiming (const AudioBlockObservation& block) const noexcept;
    void observeContinuousBlock (const AudioBlockObservation& block, const Placement& placement, bool startsRun, bool jumped);
    CaptureCandidate evaluate (CaptureEndReason reason) const;

    std::vector<BarGrid> grids;
    std::uint64_t expectedSequence = 0;
    std::int64_t expectedTimeInSamples = 0;
    double bpm = 0.0;
    double sampleRate = 0.0;
    std::int32_t numerator = 0;
    std::int32_t denominator = 0;
    bool hasPreviousBlock = false;
};

} // namespace tolv::studio
