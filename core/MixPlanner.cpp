#include "MixPlanner.h"

#include <algorithm>
#include <limits>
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

/** Lays a newer slice over the list: older slices keep only what lies outside it. */
void overlay (std::vector<PlannedSourceSlice>& slices, PlannedSourceSlice newer)
{
    std::vector<PlannedSourceSlice> result;
    result.reserve (slices.size() + 2);

    for (const auto& older : slices)
    {
        if (older.timelineEnd <= newer.timelineStart || older.timelineStart >= newer.timelineEnd)
        {
            result.push_back (older);
            continue;
        }

        if (older.timelineStart < newer.timelineStart)
        {
            auto left = older;
            left.timelineEnd = newer.timelineStart;
            result.push_back (left);
        }

        if (older.timelineEnd > newer.timelineEnd)
        {
            auto right = older;
            right.timelineStart = newer.timelineEnd;
            right.sourceStartFrame = older.sourceStartFrame
                                   + (static_cast<std::uint64_t> (newer.timelineEnd) - static_cast<std::uint64_t> (older.timelineStart));
            result.push_back (right);
        }
    }

    result.push_back (std::move (newer));
    slices = std::move (result);
}

std::uint64_t cutCount (const MixPlan& plan) noexcept
{
    return plan.slices.empty() ? 0 : plan.slices.size() - 1;
}

} // namespace

MixPlan MixPlanner::latestEdits (const CaptureManifest& manifest)
{
    ManifestStore::validate (manifest);

    MixPlan plan;
    for (const auto& segment : manifest.segments)
    {
        if (! segment.editsEligible)
            continue;

        for (const auto& span : segment.spans)
            if (span.kind == kCompleteBar)
                overlay (plan.slices, makeSlice (segment, span));

        plan.captureOrdinal = segment.captureOrdinal;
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
