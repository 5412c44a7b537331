/*
 * Checks how stitch markers, each a proportion of the mix and a bar number, are derived from a
 * capture manifest's bar spans and a mix plan's slices. A parameterized table feeds stitchMarkers
 * a one-segment manifest built from Bar values and a plan built from Slice starts. It covers how
 * the bar length is chosen, along with the empty, negative and out-of-range cases. Two more tests
 * use a temporary song folder. There, the folder overload must agree with the manifest overload
 * applied to MixPlanner's plans, and its markers must fall where the rendered latest-edits mix
 * plays each slice.
 */
#include "ZibSongDescription.h"

#include "CaptureStateFiles.h"
#include "MixPlanner.h"
#include "MixRenderer.h"
#include "MixTestSupport.h"
#include "SongAssets.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace
{

using tolv::studio::MixPlan;
using tolv::studio::PlannedSourceSlice;
using tolv::studio::SegmentTimelineSpan;
using tolv::sync::StitchMarker;

// One span on the capture timeline. Only kind 0 counts toward the bar length, as
// OnlyCompleteBarsCount shows.
struct Bar
{
    std::int64_t start;
    std::int64_t end;
    std::uint32_t kind = 0;
};

struct Slice
{
    std::int64_t timelineStart;
    std::uint64_t outputStartFrame;
};

struct MarkerCase
{
    const char* name;
    std::vector<Bar> bars;
    std::vector<Slice> slices;
    std::uint64_t totalFrames;
    std::vector<StitchMarker> expected;
};

// All bars go into a single segment, so the rule sees them as one list of spans.
tolv::studio::CaptureManifest manifestWithBars (const std::vector<Bar>& bars)
{
    std::vector<SegmentTimelineSpan> spans;
    for (const auto& bar : bars)
        spans.push_back ({ bar.start, bar.end, 0, bar.kind });
    return tolv::studio::test::makeManifest ({ tolv::studio::test::makeSegment (1, spans, 1000000) });
}

// Only each slice's timeline start and output start are set; the expected markers in the table
// follow from these alone.
MixPlan planOf (const std::vector<Slice>& slices, std::uint64_t totalFrames)
{
    MixPlan plan;
    plan.totalFrames = totalFrames;
    for (const auto& slice : slices)
    {
        PlannedSourceSlice planned;
        planned.timelineStart = slice.timelineStart;
        planned.outputStartFrame = slice.outputStartFrame;
        plan.slices.push_back (planned);
    }
    return plan;
}

class StitchMarkerRule : public ::testing::TestWithParam<MarkerCase>
{
};

TEST_P (StitchMarkerRule, GivesTheExpectedMarkers)
{
    const auto& param = GetParam();
    EXPECT_EQ (tolv::sync::stitchMarkers (manifestWithBars (param.bars), planOf (param.slices, param.totalFrames)),
               param.expected);
}

const std::vector<Slice> twoSlices { { 0, 0 }, { 192000, 500 } };

// Worked example: the complete bars in MedianOfThree measure 100, 96000 and 96000, so the bar
// length is 96000. The second slice starts at timeline 192000, giving 192000 / 96000 + 1 = bar 3,
// at output frame 500 of 1000, proportion 0.5. In OnlyCompleteBarsCount the length is 100, and
// timeline 250 gives bar 3. In ProportionClampedToOne, 1500 / 1000 is cut to 1.0.
INSTANTIATE_TEST_SUITE_P (
    Table, StitchMarkerRule,
    ::testing::Values (
        // The median is the upper middle element: a short bar does not shrink the bar length.
        MarkerCase { "MedianOfThree", { { 0, 100 }, { 100, 96100 }, { 96100, 192100 } }, twoSlices, 1000, { { 0.0, 1 }, { 0.5, 3 } } },
        MarkerCase { "UpperMiddleOfTwo", { { 0, 100 }, { 100, 96100 } }, twoSlices, 1000, { { 0.0, 1 }, { 0.5, 3 } } },
        MarkerCase { "OnlyCompleteBarsCount", { { 0, 100 }, { 100, 96100, 1 }, { 0, 100, 2 } }, { { 250, 0 } }, 10, { { 0.0, 3 } } },
        MarkerCase { "SingleEmptyBar", { { 5, 5 } }, twoSlices, 1000, {} },
        MarkerCase { "NoCompleteBar", { { 0, 96000, 1 } }, twoSlices, 1000, {} },
        MarkerCase { "NoSlices", { { 0, 96000 } }, {}, 1000, {} },
        MarkerCase { "NoFrames", { { 0, 96000 } }, twoSlices, 0, {} },
        MarkerCase { "BeforeTheTimelineIsBarZero", { { 0, 96000 } }, { { -1, 0 } }, 1000, { { 0.0, 0 } } },
        MarkerCase { "ProportionClampedToOne", { { 0, 96000 } }, { { 96000, 1500 } }, 1000, { { 1.0, 2 } } }),
    [] (const auto& caseInfo) { return std::string (caseInfo.param.name); });

// The window draws its bar markers from the song folder with the same function the sync uses.
TEST (StitchMarkersOfASongFolder, FollowTheNewestRevisionAndItsPlan)
{
    tolv::studio::test::TemporaryFolder folder;
    const auto song = folder.path();
    EXPECT_TRUE (tolv::sync::stitchMarkers (song, true).empty());

    using tolv::studio::test::makeSegment;
    // Segment 2 covers bar 2 (timeline 96000 to 192000) again. The latest edits use it there,
    // while the full mix yields a single marker. The edits therefore gain a marker for bar 2
    // halfway through 192000 frames.
    auto manifest = tolv::studio::test::makeManifest (
        { makeSegment (1, { { 0, 96000, 0, 0 }, { 96000, 192000, 96000, 0 } }, 192000),
          makeSegment (2, { { 96000, 192000, 0, 0 } }, 96000, false, true) });
    tolv::studio::ManifestStore::saveAtomically (tolv::studio::revisionManifestPath (song, manifest.revisionId), manifest);

    const auto fullMix = tolv::sync::stitchMarkers (song, true);
    const auto edits = tolv::sync::stitchMarkers (song, false);
    EXPECT_EQ (fullMix, tolv::sync::stitchMarkers (manifest, tolv::studio::MixPlanner::strongestSinglePassFullMix (manifest)));
    EXPECT_EQ (edits, tolv::sync::stitchMarkers (manifest, tolv::studio::MixPlanner::latestEdits (manifest)));
    EXPECT_EQ (fullMix, (std::vector<StitchMarker> { { 0.0, 1 } }));
    EXPECT_EQ (edits, (std::vector<StitchMarker> { { 0.0, 1 }, { 0.5, 2 } }));

    // A manifest that cannot be read gives no markers rather than an error.
    tolv::studio::test::writeFile (tolv::studio::revisionManifestPath (song, manifest.revisionId), "TSMF broken");
    EXPECT_TRUE (tolv::sync::stitchMarkers (song, true).empty());
}

// A marker stands where its slice's first frame plays in the rendered mix: the bar's own frame.
TEST (StitchMarkersOfASongFolder, StandWhereTheRenderedLatestEditsPlaysEachSlice)
{
    using tolv::studio::test::makeSegment;
    using tolv::studio::test::testSample;
    tolv::studio::test::TemporaryFolder folder;
    const auto song = folder.path();

    // Four bars of 4800 frames, then bar 2 again by a pass that started 800 frames before it.
    constexpr std::int64_t bar = 4800;
    auto first = makeSegment (1, { { 0, bar, 0, 0 }, { bar, 2 * bar, bar, 0 }, { 2 * bar, 3 * bar, 2 * bar, 0 }, { 3 * bar, 4 * bar, 3 * bar, 0 } },
                              4 * bar);
    // Bar 2's first frame is frame 800 of segment 2's own audio, which the sample check below
    // relies on.
    auto second = makeSegment (2, { { bar, 2 * bar, 800, 0 } }, bar + 1600);
    tolv::studio::test::writeSegmentWave (song, first, 1);
    tolv::studio::test::writeSegmentWave (song, second, 2);
    const auto manifest = tolv::studio::test::makeManifest ({ first, second });
    tolv::studio::ManifestStore::saveAtomically (tolv::studio::revisionManifestPath (song, manifest.revisionId), manifest);

    const auto plan = tolv::studio::MixPlanner::latestEdits (manifest);
    tolv::studio::MixRenderer::render (plan, song, tolv::studio::latestEditsPath (song), 48000, 5.0);
    const auto bytes = tolv::studio::test::readFile (tolv::studio::latestEditsPath (song));
    // The rendered file is read as a 56-byte header followed by 8 bytes per frame, with the left
    // channel a float in each frame's first 4 bytes.
    const auto mixFrames = static_cast<double> ((bytes.size() - 56) / 8);
    const auto leftAt = [&bytes] (std::size_t frame)
    {
        float sample = 0;
        std::memcpy (&sample, bytes.data() + 56 + 8 * frame, sizeof sample);
        return sample;
    };

    const auto markers = tolv::sync::stitchMarkers (song, false);
    // For each marker, the segment and the frame of its audio that should sound there: segment 1
    // at frame 0, segment 2 at frame 800, then segment 1 again at frame 9600.
    const std::pair<std::uint8_t, std::uint64_t> firstFrames[] = { { 1, 0 }, { 2, 800 }, { 1, 2 * bar } };
    ASSERT_EQ (markers.size(), std::size (firstFrames));
    for (std::size_t i = 0; i < markers.size(); ++i)
    {
        // Turning each proportion back into a frame must land exactly on a bar boundary, 0, 4800
        // and 9600, with bar numbers 1 to 3.
        const auto frame = static_cast<std::size_t> (std::llround (markers[i].proportion * mixFrames));
        EXPECT_EQ (frame, static_cast<std::size_t> (i * bar)) << "marker " << i;
        EXPECT_EQ (markers[i].barNumber, static_cast<std::int64_t> (i + 1)) << "marker " << i;
        EXPECT_EQ (leftAt (frame), testSample (firstFrames[i].first, firstFrames[i].second, 0)) << "marker " << i;
    }
}

} // namespace
