#include "MixPlanner.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>

namespace tolv::studio
{

namespace
{

constexpr std::uint32_t kCompleteBar = 0;

PlannedSourceSlice makeSlice (const ImmutableSourceSegment& segment, const SegmentTimelineSpan& span)
{
    PlannedSourceSlice slice;
    slice.segmentId = segment.segmentId;
    slice.relativePath = segment.relativePath;
    slice.sampleRate = segment.sampleRate;
    slice.sourceFrameCount = segment.frameCount;
    slice.sourceCrc32 = segment.audioCrc32;
    slice.timelineStart = span.timelineStart;
    slice.timelineEnd = span.timelineEnd;
    slice.sourceStartFrame = span.sourceOffset;
    return slice;
}

bool continuesSeamlessly (const PlannedSourceSlice& last, const PlannedSourceSlice& next)
{
    return last.segmentId == next.segmentId && last.relativePath == next.relativePath
        && last.timelineEnd == next.timelineStart
        && next.sourceStartFrame == last.sourceStartFrame + last.length();
}

/** Orders the slices on the timeline, joins seamless neighbours of one segment and numbers the output. */
void coalesceAndAssignOutput (MixPlan& plan)
{
    std::sort (plan.slices.begin(), plan.slices.end(),
               [] (const auto& a, const auto& b) { return a.timelineStart < b.timelineStart; });

    std::vector<PlannedSourceSlice> merged;
    merged.reserve (plan.slices.size());

    for (const auto& slice : plan.slices)
    {
        if (slice.timelineEnd <= slice.timelineStart)
            throw std::logic_error ("Mix plan contains an empty source slice");

        if (! merged.empty() && continuesSeamlessly (merged.back(), slice))
            merged.back().timelineEnd = slice.timelineEnd;
        else
            merged.push_back (slice);
    }

    std::uint64_t running = 0;
    for (auto& slice : merged)
    {
        slice.outputStartFrame = running;
        if (slice.length() > std::numeric_limits<std::uint64_t>::max() - running)
            throw std::overflow_error ("Mix output length exceeds supported range");
        running += slice.length();
    }

    plan.slices = std::move (merged);
    plan.totalFrames = running;
}

/** The stretches of the timeline that newer spans already hold, as disjoint intervals keyed by
    their start; touching intervals are joined. */
using CoveredStretches = std::map<std::int64_t, std::int64_t>;

/** Adds the parts of a span that no newer span covers as slices, and marks the whole span as
    covered. Spans are taken newest first, so every timeline position ends up with exactly the
    newest span that reaches it; each covered stretch is merged away at most once, which keeps
    the whole plan at n log n in the number of spans. */
void addUncoveredParts (std::vector<PlannedSourceSlice>& slices, CoveredStretches& covered,
                        const ImmutableSourceSegment& segment, const SegmentTimelineSpan& span)
{
    const auto start = span.timelineStart;
    const auto end = span.timelineEnd;

    const auto addPart = [&] (std::int64_t from, std::int64_t to)
    {
        auto part = makeSlice (segment, span);
        part.timelineStart = from;
        part.timelineEnd = to;
        part.sourceStartFrame = span.sourceOffset + (static_cast<std::uint64_t> (from) - static_cast<std::uint64_t> (start));
        slices.push_back (std::move (part));
    };

    auto next = covered.upper_bound (start);
    if (next != covered.begin() && std::prev (next)->second >= start)
        --next;

    auto cursor = start;
    auto mergedStart = start;
    auto mergedEnd = end;

    while (next != covered.end() && next->first <= end)
    {
        if (next->first > cursor)
            addPart (cursor, next->first);

        cursor = std::max (cursor, next->second);
        mergedStart = std::min (mergedStart, next->first);
        mergedEnd = std::max (mergedEnd, next->second);
        next = covered.erase (next);
    }

    if (cursor < end)
        addPart (cursor, end);

    covered.emplace (mergedStart, mergedEnd);
}

std::uint64_t cutCount (const MixPlan& plan) noexcept
{
    return plan.slices.empty() ? 0 : plan.slices.size() - 1;
}

} // namespace

MixPlan MixPlanner::latestEdits (const CaptureManifest& manifest)
{
    ManifestStore::validate (manifest);

    // The newest capture wins every position it reaches, so the spans are laid out newest
    // first and each keeps what is still free; the plan is named after the newest pass.
    MixPlan plan;
    CoveredStretches covered;
    bool named = false;

    for (auto segment = manifest.segments.rbegin(); segment != manifest.segments.rend(); ++segment)
    {
        if (! segment->editsEligible)
            continue;

        if (! named)
        {
            plan.captureOrdinal = segment->captureOrdinal;
            named = true;
        }

        for (auto span = segment->spans.rbegin(); span != segment->spans.rend(); ++span)
            if (span->kind == kCompleteBar)
                addUncoveredParts (plan.slices, covered, *segment, *span);
    }

    coalesceAndAssignOutput (plan);
    return plan;
}

MixPlan MixPlanner::strongestSinglePassFullMix (const CaptureManifest& manifest)
{
    ManifestStore::validate (manifest);

    MixPlan best;
    auto bestCuts = std::numeric_limits<std::uint64_t>::max();

    for (const auto& segment : manifest.segments)
    {
        if (! segment.fullMixEligible)
            continue;

        MixPlan candidate;
        candidate.captureOrdinal = segment.captureOrdinal;
        for (const auto& span : segment.spans)
            if (span.kind == kCompleteBar)
                candidate.slices.push_back (makeSlice (segment, span));

        coalesceAndAssignOutput (candidate);
        const auto cuts = cutCount (candidate);

        const bool longer = candidate.totalFrames > best.totalFrames;
        const bool sameLength = candidate.totalFrames == best.totalFrames;
        const bool fewerCuts = sameLength && cuts < bestCuts;
        const bool laterTie = sameLength && cuts == bestCuts && candidate.captureOrdinal > best.captureOrdinal;

        if (longer || fewerCuts || laterTie)
        {
            best = std::move (candidate);
            bestCuts = cuts;
        }
    }

    return best;
}

} // namespace tolv::studio
