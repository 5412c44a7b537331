/*
 * Checks the mix WAV that MixRenderer writes, sample for sample, against samples the tests compute
 * themselves from testSample. render is run on planner-built and hand-built plans.
 * outcomeByTheRule restates how each join is made: a cut, one recording, a blend before or after
 * the join, or a fade out and in. A table of join cases is compared against it bit for bit.
 * Further tables check each refusal's message and that nothing is left at the output path, and
 * check rerender, which brings an existing mix to a new plan, against a full render of that plan.
 */
#include "MixPlanner.h"
#include "MixRenderer.h"
#include "MixTestSupport.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <tuple>
#include <unistd.h>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

/** The samples of a rendered mix, after checking the header's frame count. */
std::vector<float> readMix (const fs::path& file, std::uint64_t expectedFrames)
{
    const auto bytes = readFile (file);
    // A mix is a 56-byte header followed by 8 bytes per frame, two float channels.
    EXPECT_EQ (bytes.size(), 56 + 8 * expectedFrames);
    std::uint32_t frames = 0;
    // The frame count the header stores at byte 44 must agree with the file size.
    std::memcpy (&frames, bytes.data() + 44, 4);
    EXPECT_EQ (frames, expectedFrames);

    // The samples are interleaved, so channel ch of frame f sits at index 2 * f + ch.
    std::vector<float> samples ((bytes.size() - 56) / 4);
    std::memcpy (samples.data(), bytes.data() + 56, samples.size() * 4);
    return samples;
}

/** Step k of an equal-power blend of n frames: the angle ((k + 1) / (n + 1)) of a right angle,
    its sine for the incoming side and its cosine for the outgoing one, each rounded to float. */
std::pair<float, float> equalPower (std::uint64_t k, std::uint64_t frames)
{
    // Counting from k + 1 over n + 1 keeps both ends strictly inside the right angle: for n = 240,
    // k = 0 gives an angle of pi / 482 and k = 239 gives 240/241 of pi / 2, so neither gain
    // reaches exactly 0 or 1 inside a blend.
    const double t = (static_cast<double> (k + 1) / static_cast<double> (frames + 1)) * (std::numbers::pi / 2.0);
    return { static_cast<float> (std::sin (t)), static_cast<float> (std::cos (t)) };
}

/** One crossfaded frame: the incoming side's part rounded first, the outgoing side's added with one rounding. */
float blend (float tail, float head, std::uint64_t k, std::uint64_t frames)
{
    const auto [s, c] = equalPower (k, frames);
    const float headPart = head * s;
    // The samples are compared with exact equality, so the rounding order matters: head * s is
    // rounded to float first, then tail * c + headPart is computed by fma with a single rounding.
    return std::fma (tail, c, headPart);
}

/** The halves of the fallback, where no side holds audio beyond the join. */
float fadedOut (float tail, std::uint64_t k, std::uint64_t frames)
{
    // Multiplied by the cosine alone, with no incoming side added.
    return tail * equalPower (k, frames).second;
}

float fadedIn (float head, std::uint64_t k, std::uint64_t frames)
{
    // Multiplied by the sine alone, with no outgoing side added.
    return head * equalPower (k, frames).first;
}

class MixRendererTest : public ::testing::Test
{
protected:
    TemporaryFolder song;
    // The fixture writes segments into a temporary song folder and renders to output.
    fs::path output = song.path() / "Mix" / "Latest Full Mix.wav";

    /** Three passes, each reaching one third of the song, read from different source offsets. */
    CaptureManifest threePasses()
    {
        // Span fields are timeline start, timeline end, source offset and kind. With 1500 frames
        // each, A holds 200 frames before its slice and 300 after, B holds 300 before and 200
        // after, and C holds 100 before and 400 after.
        auto manifest = makeManifest ({ makeSegment (1, { { 0, 1000, 200, 0 } }, 1500),
                                        makeSegment (2, { { 1000, 2000, 300, 0 } }, 1500),
                                        makeSegment (3, { { 2000, 3000, 100, 0 } }, 1500) });
        for (auto& segment : manifest.segments)
            writeSegmentWave (song.path(), segment, static_cast<std::uint8_t> (segment.captureOrdinal));
        return manifest;
    }

    /** One slice of a segment already written with writeSegmentWave; plan order fixes the output start. */
    static PlannedSourceSlice sliceOf (const ImmutableSourceSegment& segment, std::int64_t start, std::uint64_t length, std::uint64_t source)
    {
        PlannedSourceSlice slice;
        slice.segmentId = segment.segmentId;
        slice.relativePath = segment.relativePath;
        slice.sampleRate = segment.sampleRate;
        slice.sourceFrameCount = segment.frameCount;
        slice.sourceCrc32 = segment.audioCrc32;
        slice.timelineStart = start;
        slice.timelineEnd = start + static_cast<std::int64_t> (length);
        slice.sourceStartFrame = source;
        return slice;
    }

    static MixPlan planOf (std::vector<PlannedSourceSlice> slices)
    {
        MixPlan plan;
        for (auto& slice : slices)
        {
            // Output starts follow plan order: slices of 1000 and 1000 frames start at 0 and 1000,
            // for 2000 in total.
            slice.outputStartFrame = plan.totalFrames;
            plan.totalFrames += static_cast<std::uint64_t> (slice.timelineEnd - slice.timelineStart);
        }
        plan.slices = std::move (slices);
        return plan;
    }

    ImmutableSourceSegment writtenSegment (std::uint8_t number, std::uint64_t frames, std::uint32_t sampleRate = 48000)
    {
        // A single span covers all of the segment's frames from timeline 0 and source 0.
        auto segment = makeSegment (number, { { 0, static_cast<std::int64_t> (frames), 0, 0 } }, frames);
        segment.sampleRate = sampleRate;
        writeSegmentWave (song.path(), segment, number);
        return segment;
    }
};

TEST_F (MixRendererTest, ThreeSourcesStayAtTheirPlanPositionsSampleBySample)
{
    const auto plan = MixPlanner::latestEdits (threePasses());
    ASSERT_EQ (plan.slices.size(), 3u);

    const auto result = MixRenderer::render (plan, song.path(), output, 48000, 5.0);

    EXPECT_EQ (result.framesWritten, 3000u);
    ASSERT_EQ (result.slices.size(), 3u);
    // Each row is output start, output end, fade-in frames and fade-out frames; 240 frames is 5 ms
    // at 48 kHz, and the mix's first and last slices have no fade at the outer ends.
    const std::array<std::array<std::uint64_t, 4>, 3> mappings { { { 0, 1000, 0, 240 }, { 1000, 2000, 240, 240 }, { 2000, 3000, 240, 0 } } };
    for (std::size_t i = 0; i < 3; ++i)
    {
        const auto& mapping = result.slices[i];
        EXPECT_EQ (mapping.segmentId, segmentIdFor (static_cast<std::uint8_t> (i + 1)));
        EXPECT_EQ (mapping.timelineStart, static_cast<std::int64_t> (1000 * i));
        EXPECT_EQ (mapping.timelineEnd, static_cast<std::int64_t> (1000 * (i + 1)));
        EXPECT_EQ ((std::array<std::uint64_t, 4> { mapping.outputStartFrame, mapping.outputEndFrame, mapping.fadeInFrames, mapping.fadeOutFrames }),
                   mappings[i]);
    }

    // A plays from 200, B from 300 and C from 100, each segment 1500 frames long. B holds 300
    // frames before its slice: A's last 240 frames blend into them, so B's first frame is heard
    // whole. C holds only 100 before its slice and B only 200 after its own: B fades out over
    // its last 240 frames and C fades in over its first 240.
    std::vector<float> expected;
    // Appends count frames, both channels, from the segment's source frame first on; value
    // receives the sample, its index k within the run and the channel.
    const auto frames = [&] (std::uint8_t segment, std::uint64_t first, std::uint64_t count, const auto& value) {
        for (std::uint64_t k = 0; k < count; ++k)
            for (std::uint64_t channel = 0; channel < 2; ++channel)
                expected.push_back (value (testSample (segment, first + k, channel), k, channel));
    };
    const auto plain = [] (float sample, std::uint64_t, std::uint64_t) { return sample; };
    // 760 = 1000 - 240: A's frames before the blend that ends its slice.
    frames (1, 200, 760, plain);
    // The blend covers output frames 760..999: A's frames 960..1199 against B's frames 60..299,
    // the 240 frames just before B's slice starts at source 300.
    frames (1, 960, 240, [] (float tail, std::uint64_t k, std::uint64_t channel) { return blend (tail, testSample (2, 60 + k, channel), k, 240); });
    frames (2, 300, 760, plain);
    // B's last 240 frames, 1060..1299, fade out alone in output frames 1760..1999.
    frames (2, 1060, 240, [] (float tail, std::uint64_t k, std::uint64_t) { return fadedOut (tail, k, 240); });
    // C's first 240 frames, 100..339, fade in alone from output frame 2000; the remaining 760
    // frames play plain.
    frames (3, 100, 240, [] (float head, std::uint64_t k, std::uint64_t) { return fadedIn (head, k, 240); });
    frames (3, 340, 760, plain);

    const auto samples = readMix (output, 3000);
    ASSERT_EQ (samples.size(), expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ (samples[i], expected[i]) << "sample " << i;

    // The frames around each join belong to the side that plays there on the timeline.
    EXPECT_EQ (samples[2 * 1000], testSample (2, 300, 0));
    // Index 2 * 999 is the left sample of the last blended frame, k = 239.
    EXPECT_EQ (samples[2 * 999], blend (testSample (1, 1199, 0), testSample (2, 299, 0), 239, 240));
    EXPECT_FALSE (fs::exists (output.string() + ".partial"));
}

TEST_F (MixRendererTest, NoCrossfadeConcatenatesTheSlices)
{
    const auto plan = MixPlanner::latestEdits (threePasses());
    const auto result = MixRenderer::render (plan, song.path(), output, 48000, 0.0);

    EXPECT_EQ (result.framesWritten, 3000u);
    for (const auto& mapping : result.slices)
        EXPECT_EQ (mapping.fadeInFrames + mapping.fadeOutFrames, 0u);

    const auto samples = readMix (output, 3000);
    EXPECT_EQ (samples[0], testSample (1, 200, 0));
    // Index 2 * 999 + 1 is the right sample of A's last frame, source 200 + 999 = 1199.
    EXPECT_EQ (samples[2 * 999 + 1], testSample (1, 1199, 1));
    EXPECT_EQ (samples[2 * 1000], testSample (2, 300, 0));
    // C plays source 100..1099, so output frame 2999 is C's frame 1099.
    EXPECT_EQ (samples[2 * 2999 + 1], testSample (3, 1099, 1));
}

TEST_F (MixRendererTest, DamagedSourceFailsAndKeepsThePreviousMix)
{
    auto manifest = threePasses();
    const auto plan = MixPlanner::latestEdits (manifest);
    MixRenderer::render (plan, song.path(), output, 48000, 5.0);
    const auto previous = readFile (output);

    // One flipped bit in the last source's samples: earlier slices were already written when it is found.
    const auto damaged = song.path() / manifest.segments[2].relativePath;
    auto bytes = readFile (damaged);
    // Frame 1400 of C lies beyond every frame the mix plays from C (100..1099 plus its fade), so
    // the failure comes from the checksum over the whole segment, not from a sample that is
    // played.
    bytes[56 + 8 * 1400 + 3] ^= 0x01;
    writeFile (damaged, bytes);

    try
    {
        MixRenderer::render (plan, song.path(), output, 48000, 5.0);
        FAIL() << "render succeeded";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ (error.what(), "Immutable source WAV checksum failed");
    }

    // The previous mix is left byte for byte, although earlier slices had already been rendered
    // when the damage was found.
    EXPECT_EQ (readFile (output), previous);
    EXPECT_FALSE (fs::exists (output.string() + ".partial"));
}

TEST_F (MixRendererTest, OneSegmentReadByThreeSlicesIsCheckedAtItsFirstSlice)
{
    const auto segment = writtenSegment (1, 1000);
    // Three slices of one segment with gaps between them; joins within one segment are cuts, so
    // the mix is 100 + 100 + 100 = 300 frames.
    const auto plan = planOf ({ sliceOf (segment, 0, 100, 0), sliceOf (segment, 200, 100, 200), sliceOf (segment, 400, 100, 400) });

    EXPECT_EQ (MixRenderer::render (plan, song.path(), output, 48000, 5.0).framesWritten, 300u);

    const auto file = song.path() / segment.relativePath;
    auto bytes = readFile (file);
    // Flips a bit in the last byte of the file, part of frame 999's right sample, which none of
    // the three slices plays.
    bytes[bytes.size() - 1] ^= 0x40;
    writeFile (file, bytes);
    EXPECT_THROW (MixRenderer::render (plan, song.path(), output, 48000, 5.0), std::runtime_error);
}

//==============================================================================
/** A join case: segments, each a stretch of one recording (the number whose samples it holds)
    from a timeline frame on, and slices of them laid end to end. */
struct CaseSegment
{
    // The recording number passed to testSample; segments that share one hold the same samples at
    // the same timeline frames.
    std::uint8_t recording;
    std::int64_t origin;    // timeline frame of the segment's first frame
    std::uint64_t frames;
};

struct CaseSlice
{
    // Index into the case's segments; start and end are timeline frames, and the source start is
    // start - origin.
    std::size_t segment;
    std::int64_t start;
    std::int64_t end;
};

struct JoinCase
{
    std::string name;
    std::uint32_t sampleRate;
    double crossfadeMs;
    std::vector<CaseSegment> segments;
    std::vector<CaseSlice> slices;
    std::vector<std::string> joins;    // the way the rule joins each pair of neighbours
};

/** What the rule makes of a case: each slice's own frames at its plan position, then every join
    between different segments blended where it finds audio for the blend. */
struct RuleOutcome
{
    std::vector<float> samples;
    std::vector<std::string> joins;
    std::vector<std::uint64_t> blendFrames;    // per join; 0 where nothing is blended
};

RuleOutcome outcomeByTheRule (const JoinCase& c)
{
    const auto sample = [&c] (std::size_t segment, std::uint64_t frame, std::uint64_t channel)
    {
        // Source frame f of a segment is frame origin + f of its recording.
        const auto& s = c.segments[segment];
        return testSample (s.recording, static_cast<std::uint64_t> (s.origin) + frame, channel);
    };
    const auto sourceStart = [&c] (const CaseSlice& slice) { return static_cast<std::uint64_t> (slice.start - c.segments[slice.segment].origin); };
    const auto length = [] (const CaseSlice& slice) { return static_cast<std::uint64_t> (slice.end - slice.start); };

    RuleOutcome outcome;
    std::vector<std::uint64_t> position;
    for (const auto& slice : c.slices)
    {
        // Output frame where the slice starts; slices are laid end to end in plan order.
        position.push_back (outcome.samples.size() / 2);
        for (std::uint64_t k = 0; k < length (slice); ++k)
            for (std::uint64_t channel = 0; channel < 2; ++channel)
                outcome.samples.push_back (sample (slice.segment, sourceStart (slice) + k, channel));
    }

    // The crossfade in frames, rounded half away from zero by llround: 5 ms is 240 frames at 48
    // kHz, 220.5 rounds to 221 at 44.1 kHz, and 100 ms at 48 kHz is 4800.
    const auto longest = static_cast<std::uint64_t> (std::llround (c.crossfadeMs * c.sampleRate / 1000.0));
    for (std::size_t i = 1; i < c.slices.size(); ++i)
    {
        const auto& p = c.slices[i - 1];
        const auto& n = c.slices[i];
        // No blend within one segment; otherwise at most half of each neighbour, so the blends at
        // a short slice's two ends cannot overlap: a 100-frame slice allows 50 frames, and a
        // 1-frame slice allows 0, which makes a cut.
        const auto frames = p.segment == n.segment ? 0 : std::min ({ length (p) / 2, length (n) / 2, longest });
        // pastP is the first source frame after p's slice; afterP is how many frames p's segment
        // still holds beyond it.
        const auto pastP = sourceStart (p) + length (p);
        const auto afterP = c.segments[p.segment].frames - pastP;
        const auto join = position[i];
        auto set = [&outcome] (std::uint64_t frame, std::uint64_t channel, float value) { outcome.samples[2 * frame + channel] = value; };

        // One recording when the slices touch on the timeline, n starts at its segment's first
        // frame, p's segment goes on past its slice, and those extra frames equal n's first ones;
        // in PiecesOfOneRecording, segment 1 holds 100 frames past 1000 that equal segment 2's
        // frames 0..99.
        bool sameRecording = frames > 0 && p.end == n.start && sourceStart (n) == 0 && afterP > 0;
        // At most frames samples are compared, even where the overlap is longer: 240 of the 500 in
        // PiecesOfOneRecordingOverlappingByMoreThanACrossfade.
        for (std::uint64_t k = 0; sameRecording && k < std::min (afterP, frames); ++k)
            for (std::uint64_t channel = 0; channel < 2; ++channel)
                sameRecording = sameRecording && sample (p.segment, pastP + k, channel) == sample (n.segment, k, channel);

        // Cuts and one-recording joins blend nothing, so both count as 0 for the slices' fade
        // fields.
        outcome.blendFrames.push_back (frames == 0 || sameRecording ? 0 : frames);
        if (frames == 0)
            outcome.joins.push_back ("cut");
        else if (sameRecording)
            outcome.joins.push_back ("one recording");
        else if (sourceStart (n) >= frames)
        {
            // Tried first when n's segment holds at least frames of audio before its slice: p's
            // last frames are replaced by p's tail blended with the audio just before n's slice,
            // and n starts whole. In Rounds44k1, segment 2 starts at 700, so 300 frames lie before
            // the slice, which is more than 221.
            outcome.joins.push_back ("blend before");
            for (std::uint64_t k = 0; k < frames; ++k)
                for (std::uint64_t channel = 0; channel < 2; ++channel)
                    set (join - frames + k, channel,
                         blend (sample (p.segment, pastP - frames + k, channel),
                                sample (n.segment, sourceStart (n) - frames + k, channel), k, frames));
        }
        else if (afterP >= frames)
        {
            // Used when n has too little audio before its slice but p's segment has enough after:
            // n's first frames are replaced by a blend with the audio that follows p's slice in
            // p's segment.
            outcome.joins.push_back ("blend after");
            for (std::uint64_t k = 0; k < frames; ++k)
                for (std::uint64_t channel = 0; channel < 2; ++channel)
                    set (join + k, channel,
                         blend (sample (p.segment, pastP + k, channel), sample (n.segment, sourceStart (n) + k, channel), k, frames));
        }
        else
        {
            // Neither side has enough audio beyond the join: p's last frames fade out alone and
            // n's first frames fade in alone, without being added together.
            outcome.joins.push_back ("fade out and in");
            for (std::uint64_t k = 0; k < frames; ++k)
                for (std::uint64_t channel = 0; channel < 2; ++channel)
                {
                    set (join - frames + k, channel, fadedOut (sample (p.segment, pastP - frames + k, channel), k, frames));
                    set (join + k, channel, fadedIn (sample (n.segment, sourceStart (n) + k, channel), k, frames));
                }
        }
    }

    return outcome;
}

class MixRendererJoins : public MixRendererTest, public ::testing::WithParamInterface<JoinCase>
{
};

TEST_P (MixRendererJoins, EverySliceAtItsPlanPositionAndEachJoinByTheRule)
{
    const auto& c = GetParam();
    std::vector<ImmutableSourceSegment> segments;
    for (std::size_t i = 0; i < c.segments.size(); ++i)
    {
        const auto& s = c.segments[i];
        // The plan below is built by hand with sliceOf, not by the planner.
        auto segment = makeSegment (static_cast<std::uint8_t> (i + 1), { { s.origin, s.origin + 1, 0, 0 } }, s.frames);
        segment.sampleRate = c.sampleRate;
        // The file holds the case's recording from frame origin on, which is what
        // outcomeByTheRule's sample reads.
        writeSegmentWave (song.path(), segment, s.recording, static_cast<std::uint64_t> (s.origin));
        segments.push_back (segment);
    }

    std::vector<PlannedSourceSlice> slices;
    for (const auto& slice : c.slices)
        slices.push_back (sliceOf (segments[slice.segment], slice.start, static_cast<std::uint64_t> (slice.end - slice.start),
                                   static_cast<std::uint64_t> (slice.start - c.segments[slice.segment].origin)));
    const auto plan = planOf (slices);

    const auto result = MixRenderer::render (plan, song.path(), output, c.sampleRate, c.crossfadeMs);
    const auto rule = outcomeByTheRule (c);
    // Each row names its joins, so a row that no longer reaches the join kind it is meant to test
    // fails here.
    EXPECT_EQ (rule.joins, c.joins) << "the case covers the joins it names";

    EXPECT_EQ (result.framesWritten, plan.totalFrames);
    ASSERT_EQ (result.slices.size(), plan.slices.size());
    for (std::size_t i = 0; i < plan.slices.size(); ++i)
    {
        const auto& mapping = result.slices[i];
        EXPECT_EQ (mapping.outputStartFrame, plan.slices[i].outputStartFrame) << "slice " << i;
        EXPECT_EQ (mapping.outputEndFrame, plan.slices[i].outputStartFrame + plan.slices[i].length()) << "slice " << i;
        // A slice's fade-in is the blend of the join before it and its fade-out that of the join
        // after it; the mix's two ends have none.
        EXPECT_EQ (mapping.fadeInFrames, i == 0 ? 0 : rule.blendFrames[i - 1]) << "slice " << i;
        EXPECT_EQ (mapping.fadeOutFrames, i + 1 == plan.slices.size() ? 0 : rule.blendFrames[i]) << "slice " << i;
    }

    const auto samples = readMix (output, plan.totalFrames);
    ASSERT_EQ (samples.size(), rule.samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ (samples[i], rule.samples[i]) << "frame " << i / 2 << " channel " << i % 2;
}

// At 48 kHz a 5 ms crossfade is 240 frames; at 44.1 kHz 220.5 rounds to 221.
INSTANTIATE_TEST_SUITE_P (
    Table,
    MixRendererJoins,
    ::testing::Values (
        JoinCase { "AudioBeforeTheLaterSlice", 48000, 5.0, { { 1, 0, 3000 }, { 2, 500, 2500 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 }, { 0, 2000, 3000 } }, { "blend before", "blend before" } },
        JoinCase { "AudioOnlyAfterTheEarlierSlice", 48000, 5.0, { { 1, 0, 3000 }, { 2, 1000, 1000 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 }, { 0, 2000, 3000 } }, { "blend after", "blend before" } },
        JoinCase { "NoAudioBeyondTheJoin", 48000, 5.0, { { 1, 0, 1000 }, { 2, 1000, 1000 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 } }, { "fade out and in" } },
        JoinCase { "LessAudioBeyondTheJoinThanACrossfade", 48000, 5.0, { { 1, 0, 1100 }, { 2, 900, 1100 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 } }, { "fade out and in" } },
        JoinCase { "AnotherTakeWhereTheFirstStopped", 48000, 5.0, { { 1, 0, 1100 }, { 2, 1000, 1000 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 } }, { "fade out and in" } },
        JoinCase { "ShorterThanTwoCrossfades", 48000, 5.0, { { 1, 0, 3000 }, { 2, 900, 300 } },
                   { { 0, 0, 1000 }, { 1, 1000, 1100 }, { 0, 1100, 3000 } }, { "blend before", "blend before" } },
        JoinCase { "ShortSliceFadedAtBothEnds", 48000, 5.0, { { 1, 0, 1000 }, { 2, 1000, 100 }, { 3, 1100, 1000 } },
                   { { 0, 0, 1000 }, { 1, 1000, 1100 }, { 2, 1100, 2100 } }, { "fade out and in", "fade out and in" } },
        JoinCase { "Rounds44k1", 44100, 5.0, { { 1, 0, 2000 }, { 2, 700, 1300 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 } }, { "blend before" } },
        JoinCase { "Rounds44k1After", 44100, 5.0, { { 1, 0, 2000 }, { 2, 1000, 1000 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 } }, { "blend after" } },
        JoinCase { "OneFrameSlice", 48000, 5.0, { { 1, 0, 3000 }, { 2, 999, 3 } },
                   { { 0, 0, 1000 }, { 1, 1000, 1001 }, { 0, 1001, 3000 } }, { "cut", "cut" } },
        JoinCase { "PiecesOfOneRecording", 48000, 5.0, { { 1, 0, 1100 }, { 1, 1000, 1000 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 } }, { "one recording" } },
        JoinCase { "PiecesOfOneRecordingOverlappingByOneFrame", 48000, 5.0, { { 1, 0, 1001 }, { 1, 1000, 1000 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 } }, { "one recording" } },
        JoinCase { "PiecesOfOneRecordingOverlappingByMoreThanACrossfade", 48000, 5.0, { { 1, 0, 1500 }, { 1, 1000, 1000 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 } }, { "one recording" } },
        JoinCase { "SameSegmentAcrossAGap", 48000, 5.0, { { 1, 0, 3000 } },
                   { { 0, 0, 1000 }, { 0, 1500, 2500 } }, { "cut" } },
        JoinCase { "LongestCrossfade", 48000, 100.0, { { 1, 0, 1000 }, { 2, 500, 20500 } },
                   { { 0, 0, 1000 }, { 1, 1000, 21000 } }, { "blend before" } },
        JoinCase { "NoCrossfade", 48000, 0.0, { { 1, 0, 3000 }, { 2, 500, 2500 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 }, { 0, 2000, 3000 } }, { "cut", "cut" } },
        JoinCase { "NegativeZero", 48000, -0.0, { { 1, 0, 1000 }, { 2, 1000, 1000 } },
                   { { 0, 0, 1000 }, { 1, 1000, 2000 } }, { "cut" } }),
    [] (const auto& caseInfo) { return caseInfo.param.name; });

struct RenderErrorCase
{
    std::string name;
    // The hook receives the plan, the song folder, the second segment's file, the crossfade and
    // the rate, so any one of them can be spoiled before render runs.
    std::function<void (MixPlan&, const fs::path& song, const fs::path& segmentFile, double& crossfadeMs, std::uint32_t& sampleRate)> damage;
    std::string message;
};

class MixRendererErrors : public MixRendererTest, public ::testing::WithParamInterface<RenderErrorCase>
{
};

void patchU32 (const fs::path& file, std::size_t offset, std::uint32_t value)
{
    auto bytes = readFile (file);
    // Copies the value in host byte order over four bytes at offset.
    std::memcpy (bytes.data() + offset, &value, 4);
    writeFile (file, bytes);
}

TEST_P (MixRendererErrors, RefusesAndLeavesNoOutput)
{
    const auto a = writtenSegment (1, 1000);
    const auto b = writtenSegment (2, 1000);
    // Two 1000-frame segments back to back: slice 0 at output 0 and slice 1 at output 1000.
    auto plan = planOf ({ sliceOf (a, 0, 1000, 0), sliceOf (b, 1000, 1000, 0) });
    double crossfadeMs = 5.0;
    std::uint32_t sampleRate = 48000;
    GetParam().damage (plan, song.path(), song.path() / b.relativePath, crossfadeMs, sampleRate);

    try
    {
        MixRenderer::render (plan, song.path(), output, sampleRate, crossfadeMs);
        FAIL() << "render succeeded";
    }
    catch (const std::exception& error)
    {
        EXPECT_EQ (std::string (error.what()), GetParam().message);
    }

    // No mix existed before the call, so a refusal must leave neither the mix nor a partial file.
    EXPECT_FALSE (fs::exists (output));
    EXPECT_FALSE (fs::exists (output.string() + ".partial"));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// EmptyPlanBeforeCrossfade pairs an empty plan with a NaN crossfade and expects the plan's
// message, so the plan is checked first. The crossfade bounds are inclusive: the join table
// renders at exactly 100 ms and at -0.0, while -0.001 and 100.001 are refused. DataSize sets 7992
// where 1000 frames take 8000 bytes, and BeyondSource asks for 1000 frames from source frame 1 of
// a 1000-frame file.
INSTANTIATE_TEST_SUITE_P (
    Table,
    MixRendererErrors,
    ::testing::Values (
        RenderErrorCase { "EmptyPlanBeforeCrossfade", [] (auto& plan, auto&, auto&, double& ms, auto&) { plan = {}; ms = kNaN; },
                          "Cannot render an empty or invalid mix plan" },
        RenderErrorCase { "ZeroRate", [] (auto&, auto&, auto&, auto&, std::uint32_t& rate) { rate = 0; },
                          "Cannot render an empty or invalid mix plan" },
        RenderErrorCase { "NegativeCrossfade", [] (auto&, auto&, auto&, double& ms, auto&) { ms = -0.001; },
                          "Stitch crossfade must be between 0 and 100 ms" },
        RenderErrorCase { "LongCrossfade", [] (auto&, auto&, auto&, double& ms, auto&) { ms = 100.001; },
                          "Stitch crossfade must be between 0 and 100 ms" },
        RenderErrorCase { "NaNCrossfade", [] (auto&, auto&, auto&, double& ms, auto&) { ms = kNaN; },
                          "Stitch crossfade must be between 0 and 100 ms" },
        RenderErrorCase { "InfiniteCrossfade", [] (auto&, auto&, auto&, double& ms, auto&) { ms = kInfinity; },
                          "Stitch crossfade must be between 0 and 100 ms" },
        RenderErrorCase { "SliceRate", [] (MixPlan& plan, auto&, auto&, auto&, auto&) { plan.slices[1].sampleRate = 44100; },
                          "Mix plan source metadata is inconsistent" },
        RenderErrorCase { "OutputGap", [] (MixPlan& plan, auto&, auto&, auto&, auto&) { plan.slices[1].outputStartFrame += 1; },
                          "Mix plan source metadata is inconsistent" },
        RenderErrorCase { "ParentPath", [] (MixPlan& plan, auto&, auto&, auto&, auto&) { plan.slices[0].relativePath = "../x.wav"; },
                          "Mix plan source metadata is inconsistent" },
        RenderErrorCase { "AbsolutePath", [] (MixPlan& plan, auto&, auto&, auto&, auto&) { plan.slices[0].relativePath = "/etc/passwd"; },
                          "Mix plan source metadata is inconsistent" },
        RenderErrorCase { "DotElement", [] (MixPlan& plan, auto&, auto&, auto&, auto&) { plan.slices[0].relativePath = "segments/./x.wav"; },
                          "Mix plan source metadata is inconsistent" },
        RenderErrorCase { "NulByteBeforeAnotherName", [] (MixPlan& plan, auto&, auto&, auto&, auto&) {
                              // Appends a NUL byte and a further name to the path; an
                              // operating-system call given this string would stop at the NUL.
                              plan.slices[0].relativePath += std::string ("\0.txt", 5); },
                          "Mix plan source metadata is inconsistent" },
        RenderErrorCase { "MissingFile", [] (auto&, auto&, const fs::path& file, auto&, auto&) { fs::remove (file); },
                          "Unable to open immutable source WAV" },
        RenderErrorCase { "ShortHeader", [] (auto&, auto&, const fs::path& file, auto&, auto&) { writeFile (file, readFile (file).substr (0, 55)); },
                          "Immutable source WAV format is invalid" },
        RenderErrorCase { "IntegerSamples", [] (auto&, auto&, const fs::path& file, auto&, auto&) {
                              auto bytes = readFile (file);
                              // In this header layout byte 20 is the fmt chunk's format tag, and 1
                              // names integer PCM rather than float samples.
                              bytes[20] = 1;
                              writeFile (file, bytes); },
                          "Immutable source WAV format is invalid" },
        RenderErrorCase { "DataSize", [] (auto&, auto&, const fs::path& file, auto&, auto&) { patchU32 (file, 52, 7992); },
                          "Immutable source WAV length is inconsistent" },
        RenderErrorCase { "TrailingByte", [] (auto&, auto&, const fs::path& file, auto&, auto&) { writeFile (file, readFile (file) + "x"); },
                          "Immutable source WAV file size is inconsistent" },
        RenderErrorCase { "HeaderRate", [] (auto&, auto&, const fs::path& file, auto&, auto&) { patchU32 (file, 24, 44100); },
                          "Immutable source WAV does not match its manifest" },
        RenderErrorCase { "FrameCount", [] (MixPlan& plan, auto&, auto&, auto&, auto&) { plan.slices[1].sourceFrameCount = 999; },
                          "Immutable source WAV does not match its manifest" },
        RenderErrorCase { "Checksum", [] (MixPlan& plan, auto&, auto&, auto&, auto&) { plan.slices[1].sourceCrc32 ^= 1; },
                          "Immutable source WAV checksum failed" },
        RenderErrorCase { "BeyondSource", [] (MixPlan& plan, auto&, auto&, auto&, auto&) { plan.slices[1].sourceStartFrame = 1; },
                          "Mix slice exceeds immutable source WAV" },
        RenderErrorCase { "FarBeyondSource", [] (MixPlan& plan, auto&, auto&, auto&, auto&) {
                              // Start 2^64 - 101 plus the slice's 1000 frames wraps to 899 in 64
                              // bits, which fits a 1000-frame source, yet the expected message is
                              // still the bound's.
                              plan.slices[1].sourceStartFrame = std::numeric_limits<std::uint64_t>::max() - 100; },
                          "Mix slice exceeds immutable source WAV" }),
    [] (const auto& caseInfo) { return caseInfo.param.name; });

TEST_F (MixRendererTest, UncheckedHeaderFieldsDoNotMatter)
{
    const auto a = writtenSegment (1, 1000);
    // Byte 4 is the RIFF size, 28 the byte rate, and 40 lies in the chunk before the data; after
    // these three patches the render still succeeds.
    patchU32 (song.path() / a.relativePath, 4, 12345);
    patchU32 (song.path() / a.relativePath, 28, 1);
    patchU32 (song.path() / a.relativePath, 40, 99);

    EXPECT_EQ (MixRenderer::render (planOf ({ sliceOf (a, 0, 1000, 0) }), song.path(), output, 48000, 5.0).framesWritten, 1000u);
}

//==============================================================================
/** One pass over a song whose Latest Edits is already rendered: the song's passes before it
    and the new one, as segments with their complete-bar spans. */
struct PassPatternCase
{
    std::string name;
    // The song's earlier passes in capture order; the pass is appended after them, so it is the
    // newest.
    std::vector<ImmutableSourceSegment> before;
    ImmutableSourceSegment pass;

    /** A segment (by ordinal) that goes on with the recording of an earlier one from a frame of
        it; every other segment is a recording of its own from its first frame. */
    struct Continuation
    {
        // The segment this applies to; recording and firstFrame go to writeSegmentWave as the
        // recording whose samples it holds and the frame of it they start from.
        std::uint64_t ordinal;
        std::uint8_t recording;
        std::uint64_t firstFrame;
    };
    std::vector<Continuation> continuations = {};
};

class MixRendererChangedRegion : public MixRendererTest, public ::testing::WithParamInterface<PassPatternCase>
{
protected:
    fs::path reference = song.path() / "reference.wav";

    std::pair<MixPlan, MixPlan> plansBeforeAndAfter (const PassPatternCase& c)
    {
        auto segments = c.before;
        segments.push_back (c.pass);
        for (auto& segment : segments)
        {
            // By default each segment is its own recording, starting from that recording's frame
            // 0.
            auto recording = static_cast<std::uint8_t> (segment.captureOrdinal);
            std::uint64_t firstFrame = 0;
            for (const auto& continuation : c.continuations)
                if (continuation.ordinal == segment.captureOrdinal)
                    std::tie (recording, firstFrame) = std::tie (continuation.recording, continuation.firstFrame);

            writeSegmentWave (song.path(), segment, recording, firstFrame);
        }

        auto after = makeManifest (segments);
        auto before = after;
        // The pass is last, so dropping it gives the song as it was before.
        before.segments.pop_back();
        return { MixPlanner::latestEdits (before), MixPlanner::latestEdits (after) };
    }
};

void expectSameMapping (const MixRenderResult& a, const MixRenderResult& b)
{
    // Everything the mapping reports must match: frame count, ids, timeline and output ranges, and
    // fades.
    EXPECT_EQ (a.framesWritten, b.framesWritten);
    ASSERT_EQ (a.slices.size(), b.slices.size());
    for (std::size_t i = 0; i < a.slices.size(); ++i)
    {
        const auto& x = a.slices[i];
        const auto& y = b.slices[i];
        EXPECT_EQ (std::tie (x.segmentId, x.timelineStart, x.timelineEnd, x.outputStartFrame, x.outputEndFrame, x.fadeInFrames, x.fadeOutFrames),
                   std::tie (y.segmentId, y.timelineStart, y.timelineEnd, y.outputStartFrame, y.outputEndFrame, y.fadeInFrames, y.fadeOutFrames))
            << "slice " << i;
    }
}

TEST_P (MixRendererChangedRegion, EqualsAFullRenderSampleForSample)
{
    const auto [before, after] = plansBeforeAndAfter (GetParam());
    MixRenderer::render (before, song.path(), output, 48000, 5.0);
    const auto previousBytes = readFile (output);

    // Receives a descriptor of the mix file that the rerender replaced.
    FileDescriptor replaced;
    const auto partial = MixRenderer::rerender (before, after, song.path(), output, 48000, 5.0, &replaced);
    const auto full = MixRenderer::render (after, song.path(), reference, 48000, 5.0);

    expectSameMapping (partial, full);
    const auto samples = readMix (output, full.framesWritten);
    const auto expected = readMix (reference, full.framesWritten);
    ASSERT_EQ (samples.size(), expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ (samples[i], expected[i]) << "frame " << i / 2 << " channel " << i % 2;
    // Byte-equal, header included, not only in the samples.
    EXPECT_EQ (readFile (output), readFile (reference));
    EXPECT_FALSE (fs::exists (output.string() + ".partial"));

    // The replaced mix is still readable through the handle until the caller lets it go.
    ASSERT_TRUE (replaced);
    std::string kept (previousBytes.size(), '\0');
    EXPECT_EQ (::pread (replaced.get(), kept.data(), kept.size(), 0), static_cast<ssize_t> (kept.size()));
    // The handle reads the old bytes while the path reads the new mix, so the path now names
    // another file rather than the old one rewritten in place.
    EXPECT_EQ (kept, previousBytes);
}

SegmentTimelineSpan bars (std::int64_t start, std::int64_t end, std::int64_t segmentStart)
{
    // The source offset is the distance from the segment's first frame, so timeline frame t plays
    // the segment's frame t - segmentStart.
    return { start, end, static_cast<std::uint64_t> (start - segmentStart), 0 };
}

/** A pass that plays [start, end) as complete bars from its own first frame. */
ImmutableSourceSegment pass (std::uint8_t ordinal, std::int64_t start, std::int64_t end)
{
    return makeSegment (ordinal, { bars (start, end, start) }, static_cast<std::uint64_t> (end - start));
}

ImmutableSourceSegment passWithGap (std::uint8_t ordinal, std::int64_t start, std::int64_t gapStart, std::int64_t gapEnd, std::int64_t end)
{
    // The frame count spans the gap too, so the gap's frames are in the file but unplayed, and the
    // second span reads from gapEnd - start.
    return makeSegment (ordinal, { bars (start, gapStart, start), bars (gapEnd, end, start) }, static_cast<std::uint64_t> (end - start));
}

// A single 20000-frame pass that plays the whole song.
const ImmutableSourceSegment kSong = pass (1, 0, 20000);

/** One recording of the song that the WAV size limit split at 10000: the first segment also
    holds the 100 frames after the bar line that the second one starts with. */
const std::vector<ImmutableSourceSegment> kSplitSong { makeSegment (1, { bars (0, 10000, 0) }, 10100), pass (2, 10000, 20000) };
// Segment 2 holds recording 1 from frame 10000, so its first 100 frames equal the 100 that segment
// 1 holds past its bars, and the join between them is one recording.
const std::vector<PassPatternCase::Continuation> kSplitRecording { { 2, 1, 10000 } };

/** Two passes that meet with no audio beyond the join: each side fades on its own. */
const std::vector<ImmutableSourceSegment> kFadedJoin { pass (1, 0, 10000), pass (2, 10000, 20000) };

// SameAudioAgain's segment 3 has only a kind-1 span, so it adds no slice and only the plan's
// ordinal changes. WithAudioBeforeItsFirstBar's segment starts at 4500 and plays from source 500,
// so its join at 5000 has audio to blend before. OverAFadedJoin's pass covers the join where each
// side fades alone; WhereASplitRecordingGoesOn starts at the one-recording join at 10000.
INSTANTIATE_TEST_SUITE_P (
    Table,
    MixRendererChangedRegion,
    ::testing::Values (
        PassPatternCase { "InTheMiddle", { kSong }, pass (2, 5000, 7000) },
        PassPatternCase { "AtTheStart", { kSong }, pass (2, 0, 3000) },
        PassPatternCase { "AtTheEnd", { kSong }, pass (2, 17000, 20000) },
        PassPatternCase { "BeyondTheEnd", { kSong }, pass (2, 19000, 23000) },
        PassPatternCase { "AfterTheEndWithAGap", { kSong }, pass (2, 21000, 22000) },
        PassPatternCase { "BeforeTheStart", { kSong }, pass (2, -3000, 1000) },
        PassPatternCase { "OverTheWholeSong", { kSong }, pass (2, -100, 20100) },
        PassPatternCase { "FillsAGapOfOnePass", { passWithGap (1, 0, 8000, 10000, 20000) }, pass (2, 8000, 10000) },
        PassPatternCase { "HalfIntoAGap", { passWithGap (1, 0, 8000, 10000, 20000) }, pass (2, 7000, 9000) },
        PassPatternCase { "ShorterThanTwoCrossfades", { kSong }, pass (2, 5000, 5100) },
        PassPatternCase { "OneFrame", { kSong }, pass (2, 5000, 5001) },
        PassPatternCase { "OverlapsAnEarlierEditsEnd", { kSong, pass (2, 5000, 7000) }, pass (3, 6900, 7500) },
        PassPatternCase { "EndsInsideAnEarlierEditsCrossfade", { kSong, pass (2, 5000, 7000) }, pass (3, 4000, 5100) },
        PassPatternCase { "TouchesAnEarlierEdit", { kSong, pass (2, 5000, 7000) }, pass (3, 7000, 9000) },
        PassPatternCase { "ReplacesAnEarlierEditExactly", { kSong, pass (2, 5000, 7000) }, pass (3, 5000, 7000) },
        PassPatternCase { "TwoStretchesAtOnce", { kSong }, passWithGap (2, 3000, 4000, 15000, 16000) },
        PassPatternCase { "SameAudioAgain", { kSong, pass (2, 5000, 7000) }, makeSegment (3, { { 0, 10, 0, 1 } }, 10) },
        PassPatternCase { "WithAudioBeforeItsFirstBar", { kSong }, makeSegment (2, { bars (5000, 7000, 4500) }, 3000) },
        PassPatternCase { "BesideAFadedJoin", kFadedJoin, pass (3, 10500, 12000) },
        PassPatternCase { "OverAFadedJoin", kFadedJoin, pass (3, 9000, 11000) },
        PassPatternCase { "InARecordingSplitOverTwoSegments", kSplitSong, pass (3, 15000, 16000), kSplitRecording },
        PassPatternCase { "OverTheJoinOfASplitRecording", kSplitSong, pass (3, 9000, 11000), kSplitRecording },
        PassPatternCase { "WhereASplitRecordingGoesOn", kSplitSong, pass (3, 10000, 12000), kSplitRecording }),
    [] (const auto& caseInfo) { return caseInfo.param.name; });

// A 1000-frame pass in the middle of kSong.
const PassPatternCase kOneSecondInTheMiddle { "", { kSong }, pass (2, 9000, 10000) };

TEST_F (MixRendererChangedRegion, UnchangedStretchesAreCopiedFromTheCurrentMix)
{
    const auto [before, after] = plansBeforeAndAfter (kOneSecondInTheMiddle);
    MixRenderer::render (before, song.path(), output, 48000, 5.0);

    // Marks in the current mix far from the change: a copy keeps them, a render would not.
    const float mark = -7.0f;
    auto bytes = readFile (output);
    // Frame 0's left sample and, at 1154, frame 19999's right sample: both are far from the pass's
    // joins at 9000 and 10000.
    std::memcpy (bytes.data() + 56, &mark, 4);
    std::memcpy (bytes.data() + bytes.size() - 4, &mark, 4);
    writeFile (output, bytes);

    // No handle is asked for, so the replaced file is not kept open.
    MixRenderer::rerender (before, after, song.path(), output, 48000, 5.0);
    // The pass's frame 500 plays at its own timeline frame, between its two blends.
    const auto samples = readMix (output, 20000);
    EXPECT_EQ (samples.front(), mark);
    EXPECT_EQ (samples.back(), mark);
    // The join at 9000 blends after it, over 9000..9239, and the join at 10000 blends before it,
    // over 9760..9999, so frame 9500 is heard whole.
    EXPECT_EQ (samples[2 * (9000 + 500)], testSample (2, 500, 0));
}

TEST_F (MixRendererTest, AMixThatIsNotThePreviousRenderIsRenderedWhole)
{
    const auto segments = threePasses();
    const auto three = MixPlanner::latestEdits (segments);
    // The plan of A and B only, which is what a reused mix would have to hold.
    const auto two = MixPlanner::latestEdits (makeManifest ({ segments.segments[0], segments.segments[1] }));
    const auto reference = song.path() / "reference.wav";
    // The full render of all three passes that each rerender must match.
    MixRenderer::render (three, song.path(), reference, 48000, 5.0);

    // Missing, of another length, and at another rate: none of them is reused.
    MixRenderer::rerender (two, three, song.path(), output, 48000, 5.0);
    EXPECT_EQ (readFile (output), readFile (reference));

    const auto one = MixPlanner::latestEdits (makeManifest ({ segments.segments[0] }));
    MixRenderer::render (one, song.path(), output, 48000, 5.0);
    // The output now holds the 1000-frame render of A alone, not the 2000 frames that the two-pass
    // plan has.
    MixRenderer::rerender (two, three, song.path(), output, 48000, 5.0);
    EXPECT_EQ (readFile (output), readFile (reference));

    MixRenderer::render (two, song.path(), output, 48000, 5.0);
    // Right length and content, but the header's rate now disagrees with the 48 kHz of the
    // rerender.
    patchU32 (output, 24, 44100);
    MixRenderer::rerender (two, three, song.path(), output, 48000, 5.0);
    EXPECT_EQ (readFile (output), readFile (reference));
}

TEST_F (MixRendererChangedRegion, ADamagedSegmentThatOnlyThePreviousMixPlayedIsNotNeeded)
{
    // The previous mix joined the split recording's two segments; the new pass replaces the second.
    const PassPatternCase c { "", kSplitSong, pass (3, 9000, 20000), kSplitRecording };
    const auto [before, after] = plansBeforeAndAfter (c);
    MixRenderer::render (before, song.path(), output, 48000, 5.0);

    // Segment 2's file becomes 7 bytes; the new plan plays none of segment 2, and the full render
    // of that plan succeeds too.
    writeFile (song.path() / c.before[1].relativePath, "damaged");
    MixRenderer::rerender (before, after, song.path(), output, 48000, 5.0);
    MixRenderer::render (after, song.path(), reference, 48000, 5.0);
    EXPECT_EQ (readFile (output), readFile (reference));
}

TEST_F (MixRendererChangedRegion, ARerenderProvesTheSegmentsItReads)
{
    const auto [before, after] = plansBeforeAndAfter (kOneSecondInTheMiddle);
    MixRenderer::render (before, song.path(), output, 48000, 5.0);
    const auto previous = readFile (output);

    const auto damaged = song.path() / kOneSecondInTheMiddle.pass.relativePath;
    auto bytes = readFile (damaged);
    // Byte 56 + 7200 is in the pass's frame 900, timeline 9900, which the new mix plays inside the
    // blend before 10000.
    bytes[56 + 8 * 900] ^= 0x01;
    writeFile (damaged, bytes);

    EXPECT_THROW (MixRenderer::rerender (before, after, song.path(), output, 48000, 5.0), std::runtime_error);
    // The refused rerender leaves the current mix byte for byte.
    EXPECT_EQ (readFile (output), previous);
    EXPECT_FALSE (fs::exists (output.string() + ".partial"));
}

} // namespace
} // namespace tolv::studio::test
