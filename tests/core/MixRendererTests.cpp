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
    EXPECT_EQ (bytes.size(), 56 + 8 * expectedFrames);
    std::uint32_t frames = 0;
    std::memcpy (&frames, bytes.data() + 44, 4);
    EXPECT_EQ (frames, expectedFrames);

    std::vector<float> samples ((bytes.size() - 56) / 4);
    std::memcpy (samples.data(), bytes.data() + 56, samples.size() * 4);
    return samples;
}

/** The equal-power blend of one crossfade frame, as the mix format defines it. */
float blend (float tail, float head, std::uint64_t k, std::uint64_t frames)
{
    const double t = (static_cast<double> (k + 1) / static_cast<double> (frames + 1)) * (std::numbers::pi / 2.0);
    const auto s = static_cast<float> (std::sin (t));
    const auto c = static_cast<float> (std::cos (t));
    const float headPart = head * s;
    return std::fma (tail, c, headPart);
}

class MixRendererTest : public ::testing::Test
{
protected:
    TemporaryFolder song;
    fs::path output = song.path() / "Mix" / "Latest Full Mix.wav";

    /** Three passes, each reaching one third of the song, read from different source offsets. */
    CaptureManifest threePasses()
    {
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
            slice.outputStartFrame = plan.totalFrames;
            plan.totalFrames += static_cast<std::uint64_t> (slice.timelineEnd - slice.timelineStart);
        }
        plan.slices = std::move (slices);
        return plan;
    }

    ImmutableSourceSegment writtenSegment (std::uint8_t number, std::uint64_t frames, std::uint32_t sampleRate = 48000)
    {
        auto segment = makeSegment (number, { { 0, static_cast<std::int64_t> (frames), 0, 0 } }, frames);
        segment.sampleRate = sampleRate;
        writeSegmentWave (song.path(), segment, number);
        return segment;
    }
};

TEST_F (MixRendererTest, ThreeSourcesWithCrossfadesSampleBySample)
{
    const auto plan = MixPlanner::latestEdits (threePasses());
    ASSERT_EQ (plan.slices.size(), 3u);

    const auto result = MixRenderer::render (plan, song.path(), output, 48000, 5.0);

    EXPECT_EQ (result.framesWritten, 2520u);
    ASSERT_EQ (result.slices.size(), 3u);
    const std::array<std::array<std::uint64_t, 4>, 3> mappings { { { 0, 1000, 0, 240 }, { 760, 1760, 240, 240 }, { 1520, 2520, 240, 0 } } };
    for (std::size_t i = 0; i < 3; ++i)
    {
        const auto& mapping = result.slices[i];
        EXPECT_EQ (mapping.segmentId, segmentIdFor (static_cast<std::uint8_t> (i + 1)));
        EXPECT_EQ (mapping.timelineStart, static_cast<std::int64_t> (1000 * i));
        EXPECT_EQ (mapping.timelineEnd, static_cast<std::int64_t> (1000 * (i + 1)));
        EXPECT_EQ ((std::array<std::uint64_t, 4> { mapping.outputStartFrame, mapping.outputEndFrame, mapping.fadeInFrames, mapping.fadeOutFrames }),
                   mappings[i]);
    }

    // A plays from 200, B from 300 and C from 100; each join blends the last 240 frames of one
    // slice with the first 240 frames of the next.
    std::vector<float> expected;
    const auto plain = [&] (std::uint8_t segment, std::uint64_t first, std::uint64_t count) {
        for (std::uint64_t frame = first; frame < first + count; ++frame)
            for (std::uint64_t channel = 0; channel < 2; ++channel)
                expected.push_back (testSample (segment, frame, channel));
    };
    const auto join = [&] (std::uint8_t tailSegment, std::uint64_t tailFirst, std::uint8_t headSegment, std::uint64_t headFirst) {
        for (std::uint64_t k = 0; k < 240; ++k)
            for (std::uint64_t channel = 0; channel < 2; ++channel)
                expected.push_back (blend (testSample (tailSegment, tailFirst + k, channel), testSample (headSegment, headFirst + k, channel), k, 240));
    };
    plain (1, 200, 760);
    join (1, 960, 2, 300);
    plain (2, 540, 520);
    join (2, 1060, 3, 100);
    plain (3, 340, 760);

    const auto samples = readMix (output, 2520);
    ASSERT_EQ (samples.size(), expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ (samples[i], expected[i]) << "sample " << i;

    // Both sides contribute to every blended frame.
    EXPECT_NE (samples[2 * 760], testSample (1, 960, 0));
    EXPECT_NE (samples[2 * 760], testSample (2, 300, 0));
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
    EXPECT_EQ (samples[2 * 999 + 1], testSample (1, 1199, 1));
    EXPECT_EQ (samples[2 * 1000], testSample (2, 300, 0));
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

    EXPECT_EQ (readFile (output), previous);
    EXPECT_FALSE (fs::exists (output.string() + ".partial"));
}

TEST_F (MixRendererTest, OneSegmentReadByThreeSlicesIsCheckedAtItsFirstSlice)
{
    const auto segment = writtenSegment (1, 1000);
    const auto plan = planOf ({ sliceOf (segment, 0, 100, 0), sliceOf (segment, 200, 100, 200), sliceOf (segment, 400, 100, 400) });

    EXPECT_EQ (MixRenderer::render (plan, song.path(), output, 48000, 5.0).framesWritten, 300u);

    const auto file = song.path() / segment.relativePath;
    auto bytes = readFile (file);
    bytes[bytes.size() - 1] ^= 0x40;
    writeFile (file, bytes);
    EXPECT_THROW (MixRenderer::render (plan, song.path(), output, 48000, 5.0), std::runtime_error);
}

struct FadeCase
{
    std::string name;
    std::uint32_t sampleRate;
    double crossfadeMs;
    std::vector<std::uint64_t> lengths;
    bool oneSegment;
    std::vector<std::uint32_t> expectedFades;
};

class MixRendererFades : public MixRendererTest, public ::testing::WithParamInterface<FadeCase>
{
};

TEST_P (MixRendererFades, JoinLengths)
{
    const auto& c = GetParam();
    std::vector<PlannedSourceSlice> slices;
    std::int64_t position = 0;
    const auto shared = writtenSegment (1, 4000, c.sampleRate);
    for (std::size_t i = 0; i < c.lengths.size(); ++i)
    {
        const auto segment = c.oneSegment ? shared : writtenSegment (static_cast<std::uint8_t> (i + 2), c.lengths[i], c.sampleRate);
        const auto source = c.oneSegment ? static_cast<std::uint64_t> (position) : 0;
        slices.push_back (sliceOf (segment, position + 10, c.lengths[i], source));
        position += static_cast<std::int64_t> (c.lengths[i]) + 10;
    }

    const auto plan = planOf (slices);
    const auto result = MixRenderer::render (plan, song.path(), output, c.sampleRate, c.crossfadeMs);

    std::vector<std::uint32_t> fades;
    std::uint64_t blended = 0;
    for (std::size_t i = 0; i < result.slices.size(); ++i)
    {
        fades.push_back (result.slices[i].fadeInFrames);
        blended += result.slices[i].fadeInFrames;
        const auto nextFadeIn = i + 1 < result.slices.size() ? result.slices[i + 1].fadeInFrames : 0u;
        EXPECT_EQ (result.slices[i].fadeOutFrames, nextFadeIn);
    }
    EXPECT_EQ (fades, c.expectedFades);
    EXPECT_EQ (result.framesWritten, plan.totalFrames - blended);
}

INSTANTIATE_TEST_SUITE_P (Table,
                          MixRendererFades,
                          ::testing::Values (FadeCase { "Default48k", 48000, 5.0, { 1000, 1000, 1000 }, false, { 0, 240, 240 } },
                                             FadeCase { "Default44k1RoundsUp", 44100, 5.0, { 1000, 1000 }, false, { 0, 221 } },
                                             FadeCase { "HalfTheShorterSlice", 48000, 5.0, { 100, 300 }, false, { 0, 50 } },
                                             FadeCase { "OneFrameSlice", 48000, 5.0, { 300, 1, 300 }, false, { 0, 0, 0 } },
                                             FadeCase { "SameSegmentAcrossAGap", 48000, 5.0, { 1000, 1000 }, true, { 0, 0 } },
                                             FadeCase { "LongestCrossfade", 48000, 100.0, { 1000, 20000 }, false, { 0, 500 } },
                                             FadeCase { "NegativeZero", 48000, -0.0, { 1000, 1000 }, false, { 0, 0 } }),
                          [] (const auto& caseInfo) { return caseInfo.param.name; });

struct RenderErrorCase
{
    std::string name;
    std::function<void (MixPlan&, const fs::path& song, const fs::path& segmentFile, double& crossfadeMs, std::uint32_t& sampleRate)> damage;
    std::string message;
};

class MixRendererErrors : public MixRendererTest, public ::testing::WithParamInterface<RenderErrorCase>
{
};

void patchU32 (const fs::path& file, std::size_t offset, std::uint32_t value)
{
    auto bytes = readFile (file);
    std::memcpy (bytes.data() + offset, &value, 4);
    writeFile (file, bytes);
}

TEST_P (MixRendererErrors, RefusesAndLeavesNoOutput)
{
    const auto a = writtenSegment (1, 1000);
    const auto b = writtenSegment (2, 1000);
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

    EXPECT_FALSE (fs::exists (output));
    EXPECT_FALSE (fs::exists (output.string() + ".partial"));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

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
                              plan.slices[0].relativePath += std::string ("\0.txt", 5); },
                          "Mix plan source metadata is inconsistent" },
        RenderErrorCase { "MissingFile", [] (auto&, auto&, const fs::path& file, auto&, auto&) { fs::remove (file); },
                          "Unable to open immutable source WAV" },
        RenderErrorCase { "ShortHeader", [] (auto&, auto&, const fs::path& file, auto&, auto&) { writeFile (file, readFile (file).substr (0, 55)); },
                          "Immutable source WAV format is invalid" },
        RenderErrorCase { "IntegerSamples", [] (auto&, auto&, const fs::path& file, auto&, auto&) {
                              auto bytes = readFile (file);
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
                              plan.slices[1].sourceStartFrame = std::numeric_limits<std::uint64_t>::max() - 100; },
                          "Mix slice exceeds immutable source WAV" }),
    [] (const auto& caseInfo) { return caseInfo.param.name; });

TEST_F (MixRendererTest, UncheckedHeaderFieldsDoNotMatter)
{
    const auto a = writtenSegment (1, 1000);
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
    std::vector<ImmutableSourceSegment> before;
    ImmutableSourceSegment pass;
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
            writeSegmentWave (song.path(), segment, static_cast<std::uint8_t> (segment.captureOrdinal));

        auto after = makeManifest (segments);
        auto before = after;
        before.segments.pop_back();
        return { MixPlanner::latestEdits (before), MixPlanner::latestEdits (after) };
    }
};

void expectSameMapping (const MixRenderResult& a, const MixRenderResult& b)
{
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

    FileDescriptor replaced;
    const auto partial = MixRenderer::rerender (before, after, song.path(), output, 48000, 5.0, &replaced);
    const auto full = MixRenderer::render (after, song.path(), reference, 48000, 5.0);

    expectSameMapping (partial, full);
    const auto samples = readMix (output, full.framesWritten);
    const auto expected = readMix (reference, full.framesWritten);
    ASSERT_EQ (samples.size(), expected.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_EQ (samples[i], expected[i]) << "frame " << i / 2 << " channel " << i % 2;
    EXPECT_EQ (readFile (output), readFile (reference));
    EXPECT_FALSE (fs::exists (output.string() + ".partial"));

    // The replaced mix is still readable through the handle until the caller lets it go.
    ASSERT_TRUE (replaced);
    std::string kept (previousBytes.size(), '\0');
    EXPECT_EQ (::pread (replaced.get(), kept.data(), kept.size(), 0), static_cast<ssize_t> (kept.size()));
    EXPECT_EQ (kept, previousBytes);
}

SegmentTimelineSpan bars (std::int64_t start, std::int64_t end, std::int64_t segmentStart)
{
    return { start, end, static_cast<std::uint64_t> (start - segmentStart), 0 };
}

/** A pass that plays [start, end) as complete bars from its own first frame. */
ImmutableSourceSegment pass (std::uint8_t ordinal, std::int64_t start, std::int64_t end)
{
    return makeSegment (ordinal, { bars (start, end, start) }, static_cast<std::uint64_t> (end - start));
}

ImmutableSourceSegment passWithGap (std::uint8_t ordinal, std::int64_t start, std::int64_t gapStart, std::int64_t gapEnd, std::int64_t end)
{
    return makeSegment (ordinal, { bars (start, gapStart, start), bars (gapEnd, end, start) }, static_cast<std::uint64_t> (end - start));
}

const ImmutableSourceSegment kSong = pass (1, 0, 20000);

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
        PassPatternCase { "SameAudioAgain", { kSong, pass (2, 5000, 7000) }, makeSegment (3, { { 0, 10, 0, 1 } }, 10) }),
    [] (const auto& caseInfo) { return caseInfo.param.name; });

const PassPatternCase kOneSecondInTheMiddle { "", { kSong }, pass (2, 9000, 10000) };

TEST_F (MixRendererChangedRegion, UnchangedStretchesAreCopiedFromTheCurrentMix)
{
    const auto [before, after] = plansBeforeAndAfter (kOneSecondInTheMiddle);
    MixRenderer::render (before, song.path(), output, 48000, 5.0);

    // Marks in the current mix far from the change: a copy keeps them, a render would not.
    const float mark = -7.0f;
    auto bytes = readFile (output);
    std::memcpy (bytes.data() + 56, &mark, 4);
    std::memcpy (bytes.data() + bytes.size() - 4, &mark, 4);
    writeFile (output, bytes);

    MixRenderer::rerender (before, after, song.path(), output, 48000, 5.0);
    // Two joins of 240 frames; the pass's frame 500 lands 500 frames after its join starts.
    const auto samples = readMix (output, 20000 - 2 * 240);
    EXPECT_EQ (samples.front(), mark);
    EXPECT_EQ (samples.back(), mark);
    EXPECT_EQ (samples[2 * (9000 - 240 + 500)], testSample (2, 500, 0));
}

TEST_F (MixRendererTest, AMixThatIsNotThePreviousRenderIsRenderedWhole)
{
    const auto segments = threePasses();
    const auto three = MixPlanner::latestEdits (segments);
    const auto two = MixPlanner::latestEdits (makeManifest ({ segments.segments[0], segments.segments[1] }));
    const auto reference = song.path() / "reference.wav";
    MixRenderer::render (three, song.path(), reference, 48000, 5.0);

    // Missing, of another length, and at another rate: none of them is reused.
    MixRenderer::rerender (two, three, song.path(), output, 48000, 5.0);
    EXPECT_EQ (readFile (output), readFile (reference));

    MixRenderer::render (two, song.path(), output, 48000, 0.0);
    MixRenderer::rerender (two, three, song.path(), output, 48000, 5.0);
    EXPECT_EQ (readFile (output), readFile (reference));

    MixRenderer::render (two, song.path(), output, 48000, 5.0);
    patchU32 (output, 24, 44100);
    MixRenderer::rerender (two, three, song.path(), output, 48000, 5.0);
    EXPECT_EQ (readFile (output), readFile (reference));
}

TEST_F (MixRendererChangedRegion, ARerenderProvesTheSegmentsItReads)
{
    const auto [before, after] = plansBeforeAndAfter (kOneSecondInTheMiddle);
    MixRenderer::render (before, song.path(), output, 48000, 5.0);
    const auto previous = readFile (output);

    const auto damaged = song.path() / kOneSecondInTheMiddle.pass.relativePath;
    auto bytes = readFile (damaged);
    bytes[56 + 8 * 900] ^= 0x01;
    writeFile (damaged, bytes);

    EXPECT_THROW (MixRenderer::rerender (before, after, song.path(), output, 48000, 5.0), std::runtime_error);
    EXPECT_EQ (readFile (output), previous);
    EXPECT_FALSE (fs::exists (output.string() + ".partial"));
}

} // namespace
} // namespace tolv::studio::test
