/*
 * Checks the two plans MixPlanner builds from a capture manifest: latestEdits, where each timeline
 * position plays the newest complete bar that reaches it, and strongestSinglePassFullMix, which
 * plays one chosen pass. A table of small manifests is compared slice by slice against both plans.
 * A seeded random test checks latestEdits against a position-by-position reading of the rule.
 * Other tests cover refusal of an unsafe segment path and PlannedSourceSlice equality. A segment
 * is named throughout by the last byte of its id, which here equals its makeSegment ordinal.
 */
#include "MixPlanner.h"
#include "MixTestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>

namespace tolv::studio::test
{
namespace
{

/** A slice as the examples state it: which segment, where on the timeline, source and output starts. */
struct ExpectedSlice
{
    // The last byte of the slice's segment id, which the expected values give as the makeSegment
    // ordinal.
    std::uint8_t segment;
    std::int64_t timelineStart;
    std::int64_t timelineEnd;
    // Source frame the slice starts reading from: the span's source offset plus how far the slice
    // starts into that span.
    std::uint64_t sourceStart;
    // The slice's first frame in the rendered file; output frames run on with no gaps, even where
    // the timeline has them.
    std::uint64_t outputStart;

    bool operator== (const ExpectedSlice&) const = default;
};

struct ExpectedPlan
{
    std::vector<ExpectedSlice> slices;
    std::uint64_t totalFrames;
    // The ordinal the plan is named after: for Latest Edits the newest edits-eligible segment,
    // even when it adds no slice; for the full mix the chosen pass.
    std::uint64_t captureOrdinal;
};

struct PlannerCase
{
    std::string name;
    std::vector<ImmutableSourceSegment> segments;
    ExpectedPlan edits;
    ExpectedPlan full;
};

std::vector<ExpectedSlice> describe (const MixPlan& plan)
{
    std::vector<ExpectedSlice> slices;
    for (const auto& slice : plan.slices)
    {
        // Every slice is also checked for the file path that belongs to its segment and for the 48
        // kHz rate, so a wrong path shows up against that slice.
        EXPECT_EQ (slice.relativePath, segmentPathFor (slice.segmentId[15]));
        EXPECT_EQ (slice.sampleRate, 48000u);
        slices.push_back ({ slice.segmentId[15], slice.timelineStart, slice.timelineEnd, slice.sourceStartFrame,
                            slice.outputStartFrame });
    }
    return slices;
}

void expectPlan (const MixPlan& plan, const ExpectedPlan& expected)
{
    EXPECT_EQ (describe (plan), expected.slices);
    EXPECT_EQ (plan.totalFrames, expected.totalFrames);
    EXPECT_EQ (plan.captureOrdinal, expected.captureOrdinal);
}

// As these tables use them, kind 0 is a complete bar, and spans of other kinds are played by
// neither plan.
SegmentTimelineSpan bar (std::int64_t start, std::int64_t end, std::uint64_t source, std::uint32_t kind = 0)
{
    return { start, end, source, kind };
}

class MixPlannerExamples : public ::testing::TestWithParam<PlannerCase>
{
};

// Both plans come from one manifest; SCOPED_TRACE labels which of the two a failure belongs to.
TEST_P (MixPlannerExamples, BothPlans)
{
    const auto manifest = makeManifest (GetParam().segments);
    {
        SCOPED_TRACE ("Latest Edits");
        expectPlan (MixPlanner::latestEdits (manifest), GetParam().edits);
    }
    {
        SCOPED_TRACE ("Latest Full Mix");
        expectPlan (MixPlanner::strongestSinglePassFullMix (manifest), GetParam().full);
    }
}

// No slices, no frames and ordinal 0: what a plan looks like when no segment is eligible for it.
const ExpectedPlan kEmpty { {}, 0, 0 };

// makeSegment's two trailing flags decide which plans a segment can enter: true, false keeps it
// out of Latest Edits, and false, true keeps it out of the full mix. In
// CoveredStartKeepsTheRightRest, segment 1 plays 100..300 from source 10, so its rest from 150
// reads from 10 + 50 = 60. The full-mix rows rank passes by frames played, then by fewer slices,
// then by the later pass: passes 1 to 3 each play 1000 frames but pass 1 has a gap, so pass 3
// beats pass 2, and pass 4 plays only 999.
INSTANTIATE_TEST_SUITE_P (
    Table,
    MixPlannerExamples,
    ::testing::Values (
        PlannerCase { "OnlyFullMixEligible",
                      { makeSegment (1, { bar (0, 100, 0) }, 100, true, false) },
                      kEmpty,
                      { { { 1, 0, 100, 0, 0 } }, 100, 1 } },
        PlannerCase { "OnlyEditsEligible",
                      { makeSegment (1, { bar (0, 100, 0) }, 100, false, true) },
                      { { { 1, 0, 100, 0, 0 } }, 100, 1 },
                      kEmpty },
        PlannerCase { "GapKeepsSlicesApart",
                      { makeSegment (1, { bar (0, 100, 0), bar (100, 200, 100), bar (300, 400, 300) }, 400) },
                      { { { 1, 0, 200, 0, 0 }, { 1, 300, 400, 300, 200 } }, 300, 1 },
                      { { { 1, 0, 200, 0, 0 }, { 1, 300, 400, 300, 200 } }, 300, 1 } },
        PlannerCase { "NewerPassReplacesTheMiddle",
                      { makeSegment (1, { bar (0, 1000, 0) }, 1000), makeSegment (2, { bar (400, 600, 50) }, 250) },
                      { { { 1, 0, 400, 0, 0 }, { 2, 400, 600, 50, 400 }, { 1, 600, 1000, 600, 600 } }, 1000, 2 },
                      { { { 1, 0, 1000, 0, 0 } }, 1000, 1 } },
        PlannerCase { "CoveredSliceIsRemoved",
                      { makeSegment (1, { bar (100, 200, 0) }, 100), makeSegment (2, { bar (0, 300, 0) }, 300) },
                      { { { 2, 0, 300, 0, 0 } }, 300, 2 },
                      { { { 2, 0, 300, 0, 0 } }, 300, 2 } },
        PlannerCase { "CoveredStartKeepsTheRightRest",
                      { makeSegment (1, { bar (100, 300, 10) }, 210), makeSegment (2, { bar (0, 150, 0) }, 150) },
                      { { { 2, 0, 150, 0, 0 }, { 1, 150, 300, 60, 150 } }, 300, 2 },
                      { { { 1, 100, 300, 10, 0 } }, 200, 1 } },
        PlannerCase { "TouchingPassesStayApart",
                      { makeSegment (1, { bar (0, 100, 0) }, 100), makeSegment (2, { bar (100, 200, 0) }, 100) },
                      { { { 1, 0, 100, 0, 0 }, { 2, 100, 200, 0, 100 } }, 200, 2 },
                      { { { 2, 100, 200, 0, 0 } }, 100, 2 } },
        PlannerCase { "LaterPassWithoutCompleteBarsOnlyNamesThePlan",
                      { makeSegment (1, { bar (0, 100, 0) }, 100), makeSegment (2, { bar (0, 50, 0, 1), bar (50, 100, 50, 2) }, 100) },
                      { { { 1, 0, 100, 0, 0 } }, 100, 2 },
                      { { { 1, 0, 100, 0, 0 } }, 100, 1 } },
        PlannerCase { "FullMixPrefersFewerCutsThenLaterPass",
                      { makeSegment (1, { bar (0, 500, 0), bar (600, 1100, 600) }, 1100, true, false),
                        makeSegment (2, { bar (0, 1000, 0) }, 1000, true, false),
                        makeSegment (3, { bar (0, 1000, 0) }, 1000, true, false),
                        makeSegment (4, { bar (0, 999, 0) }, 999, true, false) },
                      kEmpty,
                      { { { 3, 0, 1000, 0, 0 } }, 1000, 3 } },
        PlannerCase { "FullMixKeepsTheLongerEarlierPass",
                      { makeSegment (1, { bar (0, 2000, 0) }, 2000), makeSegment (2, { bar (0, 1999, 0) }, 1999) },
                      { { { 2, 0, 1999, 0, 0 }, { 1, 1999, 2000, 1999, 1999 } }, 2000, 2 },
                      { { { 1, 0, 2000, 0, 0 } }, 2000, 1 } },
        PlannerCase { "NegativePositionsSortFirst",
                      { makeSegment (1, { bar (0, 100, 0) }, 100), makeSegment (2, { bar (-200, -100, 0) }, 100) },
                      { { { 2, -200, -100, 0, 0 }, { 1, 0, 100, 0, 100 } }, 200, 2 },
                      { { { 2, -200, -100, 0, 0 } }, 100, 2 } },
        PlannerCase { "EligiblePassesWithoutCompleteBarsGiveAnEmptyNamedPlan",
                      { makeSegment (1, { bar (0, 100, 0, 1) }, 100), makeSegment (2, { bar (0, 100, 0, 2) }, 100) },
                      { {}, 0, 2 },
                      { {}, 0, 2 } }),
    [] (const auto& caseInfo) { return caseInfo.param.name; });

TEST (MixPlanner, RefusesAnInvalidManifest)
{
    auto manifest = makeManifest ({ makeSegment (1, { bar (0, 100, 0) }, 100) });
    // A path that climbs out of the song folder.
    manifest.segments[0].relativePath = "../outside.wav";

    // The inner catch checks the message, then rethrows, so EXPECT_THROW still sees an exception
    // of the named type.
    EXPECT_THROW (
        {
            try
            {
                MixPlanner::latestEdits (manifest);
            }
            catch (const std::invalid_argument& error)
            {
                EXPECT_STREQ (error.what(), "Segment audio path must be safe and relative");
                throw;
            }
        },
        std::invalid_argument);
    // The full-mix planner refuses the same manifest.
    EXPECT_THROW (MixPlanner::strongestSinglePassFullMix (manifest), std::invalid_argument);
}

/** Random passes over a short timeline; each segment starts where its first span starts. */
std::vector<ImmutableSourceSegment> randomPasses (std::mt19937& random)
{
    // Both bounds are inclusive, as with std::uniform_int_distribution.
    const auto pick = [&random] (int low, int high) { return std::uniform_int_distribution<int> (low, high) (random); };

    std::vector<ImmutableSourceSegment> segments;
    // Between 1 and 12 segments, numbered 1 to count, which become their ordinals.
    const auto count = pick (1, 12);
    for (int number = 1; number <= count; ++number)
    {
        // Starts can be negative, to cover positions before timeline zero.
        const std::int64_t segmentStart = pick (-60, 360);
        std::vector<SegmentTimelineSpan> spans;
        std::int64_t position = segmentStart;
        for (int span = pick (1, 5); span > 0; --span)
        {
            // The first span starts at the segment start; each later one starts 0 to 30 frames
            // after the previous end, so a gap of 0 gives touching spans whose source frames also
            // run on.
            position += spans.empty() ? 0 : pick (0, 30);
            const auto end = position + pick (1, 60);
            // A source offset of position - segmentStart ties each span to the segment's own
            // frames; about one span in six is kind 1, which neither plan plays.
            spans.push_back (bar (position, end, static_cast<std::uint64_t> (position - segmentStart), pick (0, 5) == 0 ? 1u : 0u));
            position = end;
        }

        // Up to 10 spare frames after the last span, so a segment can hold audio beyond its bars.
        const auto frames = static_cast<std::uint64_t> (position - segmentStart + pick (0, 10));
        // Every segment can enter the full mix; four in five can enter Latest Edits.
        segments.push_back (makeSegment (static_cast<std::uint8_t> (number), std::move (spans), frames, true, pick (0, 4) != 0));
    }
    return segments;
}

TEST (MixPlannerLatestEdits, EveryPositionPlaysTheNewestCompleteBarThatReachesIt)
{
    // A fixed seed makes every round reproducible, and SCOPED_TRACE names the round that failed.
    std::mt19937 random (2112);

    for (int round = 0; round < 500; ++round)
    {
        SCOPED_TRACE (round);
        const auto manifest = makeManifest (randomPasses (random));

        // The rule, position by position: later segments and later spans overwrite earlier ones.
        std::map<std::int64_t, std::pair<std::uint8_t, std::uint64_t>> expected;
        // Stays 0 when no segment is edits-eligible, which must then be the plan's ordinal.
        std::uint64_t expectedOrdinal = 0;
        for (const auto& segment : manifest.segments)
        {
            if (! segment.editsEligible)
                continue;
            // Taken from the last eligible segment in manifest order, even if none of its spans is
            // a complete bar.
            expectedOrdinal = segment.captureOrdinal;
            for (const auto& span : segment.spans)
                for (auto t = span.timelineStart; span.kind == 0 && t < span.timelineEnd; ++t)
                    expected[t] = { segment.segmentId[15], span.sourceOffset + static_cast<std::uint64_t> (t - span.timelineStart) };
        }

        const auto plan = MixPlanner::latestEdits (manifest);

        std::map<std::int64_t, std::pair<std::uint8_t, std::uint64_t>> played;
        std::uint64_t output = 0;
        for (std::size_t i = 0; i < plan.slices.size(); ++i)
        {
            const auto& slice = plan.slices[i];
            ASSERT_LT (slice.timelineStart, slice.timelineEnd);
            // Output frames run on with no gaps: each slice starts where the previous one ended.
            EXPECT_EQ (slice.outputStartFrame, output);
            output += slice.length();
            for (auto t = slice.timelineStart; t < slice.timelineEnd; ++t)
                EXPECT_TRUE (played.emplace (t, std::pair (slice.segmentId[15], slice.sourceStartFrame + static_cast<std::uint64_t> (t - slice.timelineStart))).second);

            if (i > 0)
            {
                const auto& previous = plan.slices[i - 1];
                EXPECT_LT (previous.timelineStart, slice.timelineStart);
                // Two neighbours count as mergeable when they are the same segment, touch on the
                // timeline and read on from the same source frame.
                const bool mergeable = previous.segmentId == slice.segmentId && previous.timelineEnd == slice.timelineStart
                                    && previous.sourceStartFrame + previous.length() == slice.sourceStartFrame;
                EXPECT_FALSE (mergeable) << "seamless neighbours of one pass must be one slice";
            }
        }

        EXPECT_EQ (played, expected);
        // One output frame per position played: timeline gaps take no room in the output.
        EXPECT_EQ (plan.totalFrames, expected.size());
        EXPECT_EQ (plan.captureOrdinal, expectedOrdinal);
    }
}

TEST (PlannedSourceSlice, EqualityComparesEveryFieldAndPathsByElement)
{
    const auto plan = MixPlanner::latestEdits (makeManifest ({ makeSegment (1, { bar (0, 100, 0) }, 100) }));
    const auto slice = plan.slices.at (0);

    auto doubled = slice;
    // std::filesystem::path compares element by element, and a doubled separator adds no element,
    // so the copy equals the slice when the planned path is segments/ followed by the file name,
    // as the expectation requires.
    doubled.relativePath = std::filesystem::path ("segments//") / slice.relativePath.filename();
    EXPECT_EQ (doubled, slice);

    auto changed = slice;
    // The checksum, one byte of the id and the output start each break equality on their own.
    changed.sourceCrc32 ^= 1;
    EXPECT_NE (changed, slice);
    changed = slice;
    changed.segmentId[3] = 7;
    EXPECT_NE (changed, slice);
    changed = slice;
    changed.outputStartFrame = 1;
    EXPECT_NE (changed, slice);
}

} // namespace
} // namespace tolv::studio::test
