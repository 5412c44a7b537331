#include "BarEligibilityEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace tolv::studio
{
namespace
{
constexpr double kTwoTo61 = 2305843009213693952.0;
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int64_t>::max();

// A quarter-note distance this small means "on the bar line".
constexpr double kOnBarLineQuarters = 1e-9;

// How far a host's quarter-note positions may stray from the exact ones (in quarter notes).
// Hosts round their positions to ticks of 1/960 or 1/1920 of a beat; the bar start derived
// from two such positions then differs by up to one tick. Beyond this the host's musical
// position has left the grid: that is a jump, not rounding.
constexpr double kHostPrecisionQuarters = 1.0 / 240.0;

[[noreturn]] void refuse (const char* text)
{
    throw std::invalid_argument (text);
}

// Rounds a sample position given relative to a grid's start; halves go up, which matches
// rounding halves away from zero for the non-negative positions hosts report.
std::int64_t roundToSample (double value) noexcept
{
    return static_cast<std::int64_t> (std::floor (value + 0.5));
}

// The start of the bar that holds ppq, when bars of quarterNotesPerBar start at position 0:
// where a host that gives no usable bar start has its bars.
double meterBarStart (double ppq, double quarterNotesPerBar) noexcept
{
    auto bar = std::floor (ppq / quarterNotesPerBar) * quarterNotesPerBar;

    if (ppq - bar >= quarterNotesPerBar - kOnBarLineQuarters)
        bar += quarterNotesPerBar;

    return bar;
}

// Signed distance from a position to the nearest line of a grid, both relative to the same origin.
double distanceToNearestLine (double position, double anchor, double barLength) noexcept
{
    const auto fromAnchor = position - anchor;
    return fromAnchor - barLength * std::round (fromAnchor / barLength);
}

// How close a grid line must come to the start or end of the delivered audio to be taken as
// lying on it. Zero for hosts whose positions are exact, so a bar is complete only when every
// one of its samples was delivered; for rounding hosts the grid itself is only as exact as the
// first block's position, so a line within the host's observed imprecision of an edge is the
// edge. Never so wide that a bar could shrink to nothing.
std::int64_t snapDistance (double tolerance, double precisionLimit, double exactBarLength) noexcept
{
    if (tolerance < 1e-3)
        return 0;

    const auto widest = std::min (precisionLimit, std::floor ((exactBarLength - 1.0) / 2.0));
    return static_cast<std::int64_t> (std::max (0.0, std::min (std::ceil (2.0 * tolerance) + 1.0, widest)));
}
} // namespace

//==============================================================================
bool BarEligibilityEngine::valid (const AudioBlockObservation& block) noexcept
{
    return block.frameCount > 0
        && std::isfinite (block.ppqPosition) && std::isfinite (block.lastBarStartPpq)
        && std::isfinite (block.bpm) && std::isfinite (block.sampleRate)
        && block.bpm > 0.0 && block.sampleRate > 0.0
        && block.numerator > 0 && block.denominator > 0;
}

bool BarEligibilityEngine::sameTiming (const AudioBlockObservation& block) const noexcept
{
    return block.sampleRate == sampleRate && block.bpm == bpm
        && block.numerator == numerator && block.denominator == denominator;
}

// Places the block's first frame in its bar. The host's last bar start is used only when it
// can be right: not after the position (beyond rounding) and less than a bar before it. Some
// hosts report the bar number times four quarter notes instead; such a block is placed on the
// open run's grid, or, when it starts a run, on bars of the current meter counted from 0.
BarEligibilityEngine::Placement BarEligibilityEngine::place (const AudioBlockObservation& block, bool continuesRun) const
{
    const auto samplesPerQuarter = (block.sampleRate * 60.0) / block.bpm;
    const auto quarterNotesPerBar = (static_cast<double> (block.numerator) * 4.0) / static_cast<double> (block.denominator);

    Placement placement;
    placement.exactBarLength = quarterNotesPerBar * samplesPerQuarter;
    placement.samplesPerQuarter = samplesPerQuarter;
    placement.precisionLimit = kHostPrecisionQuarters * samplesPerQuarter + 1.0;
    const bool hostBarTrusted = block.lastBarStartPpq <= block.ppqPosition + kHostPrecisionQuarters
                             && block.ppqPosition - block.lastBarStartPpq < quarterNotesPerBar;

    const auto placeFromBarStart = [&] (double barStartPpq)
    {
        placement.lineOffset = -((block.ppqPosition - barStartPpq) * samplesPerQuarter);
        placement.onBarLine = std::abs (block.ppqPosition - barStartPpq) <= kOnBarLineQuarters;
    };

    if (hostBarTrusted)
        placeFromBarStart (block.lastBarStartPpq);
    else if (continuesRun)
    {
        const auto& grid = grids.back();
        const auto position = static_cast<double> (block.timeInSamples - grid.coverStart);
        const auto nearest = distanceToNearestLine (position, grid.anchorOffset, grid.exactBarLength);
        const auto fromLine = position - grid.anchorOffset;

        const auto snap = snapDistance (grid.tolerance, grid.precisionLimit, grid.exactBarLength);

        if (std::abs (nearest) <= std::max (static_cast<double> (snap), 1e-6))
        {
            placement.lineOffset = -nearest;
            placement.onBarLine = true;
            placement.onRunGrid = true;
        }
        else if (sameTiming (block))
            placement.lineOffset = -(fromLine - grid.exactBarLength * std::floor (fromLine / grid.exactBarLength));
        else
        {
            // Off the grid with new timing: the run breaks here, and the next one starts on
            // bars of the new meter.
            placeFromBarStart (meterBarStart (block.ppqPosition, quarterNotesPerBar));
            placement.onBarLine = false;
        }
    }
    else
        placeFromBarStart (meterBarStart (block.ppqPosition, quarterNotesPerBar));

    const auto exactOffset = -placement.lineOffset;

    if (! std::isfinite (exactOffset) || ! std::isfinite (placement.exactBarLength)
        || std::abs (exactOffset) > kTwoTo61 || placement.exactBarLength > kTwoTo61
        || block.timeInSamples > kMaxPosition - static_cast<std::int64_t> (block.frameCount))
        refuse ("Audio-block timing exceeds supported range");

    // 2^63 itself is refused as well: no sample position can hold it.
    if (std::abs (static_cast<double> (block.timeInSamples) - exactOffset) >= kTwoTo63)
        refuse ("Calculated bar start exceeds supported range");

    const auto barLength = roundToSample (placement.exactBarLength);

    if (barLength < 1)
        refuse ("Calculated bar length is invalid");

    if (block.timeInSamples + static_cast<std::int64_t> (block.frameCount) > kMaxPosition - barLength)
        refuse ("Calculated bar end exceeds supported range");

    return placement;
}

bool BarEligibilityEngine::timingBreaksRun (const AudioBlockObservation& block, const Placement& placement) const noexcept
{
    if (block.sampleRate != sampleRate)
        return true;

    if (block.bpm == bpm && block.numerator == numerator && block.denominator == denominator)
        return false;

    return ! placement.onBarLine;
}

// How far the block's quarter-note position lies from where the grid's first block and the
// samples since then put it, in samples. Hosts that round their positions stray by up to a tick.
double BarEligibilityEngine::positionDrift (const AudioBlockObservation& block) const noexcept
{
    const auto& grid = grids.back();
    return (block.ppqPosition - grid.ppqAtStart) * grid.samplesPerQuarter
         - static_cast<double> (block.timeInSamples - grid.coverStart);
}

// A block of unchanged timing whose position strays further from the grid than any rounding
// explains: the host's musical position jumped (or stands still) while its samples run on.
bool BarEligibilityEngine::leavesGrid (const AudioBlockObservation& block) const noexcept
{
    return sameTiming (block) && std::abs (positionDrift (block)) > grids.back().precisionLimit;
}

//==============================================================================
ObservationResult BarEligibilityEngine::observe (const AudioBlockObservation& block)
{
    ObservationResult result;
    const bool gap = hasPreviousBlock
                  && (block.sequence != expectedSequence || block.timeInSamples != expectedTimeInSamples);
    const bool continues = hasPreviousBlock && ! gap;
    const bool jumped = continues && leavesGrid (block);
    Placement placement;

    try
    {
        if (! valid (block))
            refuse ("Invalid audio-block timing observation");

        placement = place (block, continues && ! jumped);
    }
    catch (const std::invalid_argument&)
    {
        // A refused block cannot be placed, but the bars captured before it are sound.
        if (! hasPreviousBlock)
            throw;

        result.closedRun = evaluate (CaptureEndReason::Discontinuity);
        reset();
        return result;
    }

    bool startsRun = ! hasPreviousBlock;

    if (hasPreviousBlock)
    {
        std::optional<CaptureEndReason> reason;

        if (gap)
            reason = CaptureEndReason::Discontinuity;
        else if (timingBreaksRun (block, placement))
            reason = CaptureEndReason::TimingChanged;

        if (reason.has_value())
        {
            result.closedRun = evaluate (*reason);
            reset();
            startsRun = true;
        }
    }

    observeContinuousBlock (block, placement, startsRun, jumped);

    expectedSequence = block.sequence + 1;
    expectedTimeInSamples = block.timeInSamples + static_cast<std::int64_t> (block.frameCount);
    bpm = block.bpm;
    sampleRate = block.sampleRate;
    numerator = block.numerator;
    denominator = block.denominator;
    hasPreviousBlock = true;
    return result;
}

// The grid is fixed when a run starts and when tempo or meter change on a bar line. A block
// whose position jumped off the grid starts a new grid where it lies: the audio stays one run,
// but no bar spans the jump. A new grid inside a run keeps the host's imprecision learnt so
// far; other blocks only tell how far the host's positions stray.
void BarEligibilityEngine::observeContinuousBlock (const AudioBlockObservation& block, const Placement& placement,
                                                  bool startsRun, bool jumped)
{
    if (startsRun || jumped || ! sameTiming (block))
    {
        const auto tolerance = startsRun ? 0.0 : grids.back().tolerance;
        grids.push_back ({ block.timeInSamples, block.ppqPosition, placement.lineOffset, placement.exactBarLength,
                           placement.samplesPerQuarter, tolerance, placement.precisionLimit, 0.0, 0.0,
                           ! placement.onRunGrid });
        return;
    }

    auto& grid = grids.back();
    const auto drift = positionDrift (block);
    grid.tolerance = std::max (grid.tolerance, std::abs (drift));
    grid.driftLow = std::min (grid.driftLow, drift);
    grid.driftHigh = std::max (grid.driftHigh, drift);
}

//==============================================================================
CaptureCandidate BarEligibilityEngine::evaluate (CaptureEndReason reason) const
{
    CaptureCandidate candidate;
    candidate.reason = reason;
    candidate.reserved4End = reason == CaptureEndReason::Reserved4;

    if (grids.empty() || reason == CaptureEndReason::Cancelled)
        return candidate;

    // How far the first block's rounded position moved the grid's lines off the host's true
    // grid. Without the correction a pass that starts between two of the host's ticks keeps
    // that error, up to half a tick, in every bar, and Latest Edits joins it to other passes a
    // few samples off, keeping slivers of the pass it replaces; with it, passes agree on their
    // bars to about a sample. Hosts with exact positions stray by nothing and keep their lines
    // as placed.
    auto anchorError = 0.0;

    for (std::size_t i = 0; i < grids.size(); ++i)
    {
        const auto& grid = grids[i];
        const auto coverEnd = i + 1 < grids.size() ? grids[i + 1].coverStart : expectedTimeInSamples;
        const auto length = coverEnd - grid.coverStart;
        const auto snap = snapDistance (grid.tolerance, grid.precisionLimit, grid.exactBarLength);

        if (grid.anchoredOnPosition)
            anchorError = snap > 0 ? (grid.driftLow + grid.driftHigh) / 2.0 : 0.0;

        const auto anchor = grid.anchorOffset - anchorError;

        // Grid lines relative to coverStart, edges snapped; bar k runs from line k to line k + 1.
        const auto line = [&] (double k)
        {
            const auto at = roundToSample (anchor + k * grid.exactBarLength);

            if (std::abs (at) <= snap)
                return std::int64_t { 0 };

            if (std::abs (at - length) <= snap)
                return length;

            return at;
        };

        // The first line at or after the start, found by division rather than bar by bar.
        auto k = std::floor (-anchor / grid.exactBarLength);
        while (line (k) >= 0)
            k -= 1.0;
        while (line (k) < 0)
            k += 1.0;

        for (auto start = line (k); start < length; k += 1.0)
        {
            const auto end = line (k + 1.0);

            if (end <= length && end > start)
                candidate.eligibleSpans.push_back ({ grid.coverStart + start, grid.coverStart + end, 0 });

            start = std::max (start, end);
        }
    }

    candidate.editsEligible = ! candidate.eligibleSpans.empty();
    candidate.fullMixEligible = candidate.editsEligible
                             && reason != CaptureEndReason::Reserved1 && reason != CaptureEndReason::Reserved4;
    return candidate;
}

CaptureCandidate BarEligibilityEngine::finish (CaptureEndReason reason)
{
    auto candidate = evaluate (reason);
    reset();
    return candidate;
}

void BarEligibilityEngine::reset() noexcept
{
    grids.clear();
    expectedSequence = 0;
    expectedTimeInSamples = 0;
    bpm = 0.0;
    sampleRate = 0.0;
    numerator = 0;
    denominator = 0;
    hasPreviousBlock = false;
}

} // namespace tolv::studio
