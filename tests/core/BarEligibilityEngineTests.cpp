/*
 * Checks the bar-eligibility engine by feeding it synthetic audio-block observations and reading
 * back the runs it closes and the candidate that finish returns. ExactHost produces contiguous
 * blocks with exact quarter-note positions, so each expected bar span can be worked out by hand.
 * The tests then alter single blocks to cut a run, change its timing or have the block refused.
 * Each test builds a fresh engine, calls observe for every block in order and ends with finish,
 * after which the engine holds no open run. A seeded random stream checks that spans stay ordered
 * and inside their runs over many mixed blocks.
 */
#include "BarEligibilityEngine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace tolv::studio::test
{
namespace
{
// Extremes of the sample clock, used to push block and bar ends past the 64-bit range.
constexpr auto kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr auto kMinI64 = std::numeric_limits<std::int64_t>::min();

/** A host with exact positions: constant tempo and meter from sample 0 at position 0. */
struct ExactHost
{
    // The defaults give 48000 × 60 / 120 = 24000 samples a quarter and 4 quarters a bar, so bars
    // are 96000 samples long.
    double bpm = 120.0;
    double sampleRate = 48000.0;
    std::int32_t numerator = 4;
    std::int32_t denominator = 4;
    // Each call to block uses this number and then increments it, so consecutive blocks get
    // consecutive sequence numbers.
    std::uint64_t sequence = 0;

    double samplesPerQuarter() const { return sampleRate * 60.0 / bpm; }
    // Quarter notes in one bar: 6/8 gives 6 × 4 / 8 = 3.
    double quarterNotesPerBar() const { return numerator * 4.0 / denominator; }

    // The position is quarters since sample 0, and the last bar start is that position floored to
    // whole bars; time 100000 gives 100000 / 24000 ≈ 4.167 quarters and a bar start of 4.
    AudioBlockObservation block (std::int64_t time, std::uint32_t frames)
    {
        const auto ppq = static_cast<double> (time) / samplesPerQuarter();
        return { sequence++, time, frames, ppq, std::floor (ppq / quarterNotesPerBar()) * quarterNotesPerBar(),
                 bpm, sampleRate, numerator, denominator };
    }

    /** Feeds contiguous blocks over [from, to); returns the runs the blocks closed. */
    std::vector<CaptureCandidate> play (BarEligibilityEngine& engine, std::int64_t from, std::int64_t to, std::uint32_t blockSize = 2048)
    {
        std::vector<CaptureCandidate> closed;
        for (auto time = from; time < to; time += blockSize)
        {
            // The last block is shortened so that the blocks end exactly at to; from 0 to 100000
            // in 2048-frame blocks, the final block at 98304 has 1696 frames.
            const auto frames = static_cast<std::uint32_t> (std::min<std::int64_t> (blockSize, to - time));
            // Only runs closed by observe are gathered; a run still open when the loop ends has to
            // be read with finish.
            if (auto result = engine.observe (block (time, frames)); result.closedRun.has_value())
                closed.push_back (*result.closedRun);
        }
        return closed;
    }
};

// Builds expected spans from [start, end) pairs, with the third member of each span set to 0.
std::vector<EligibleSpan> bars (std::initializer_list<std::pair<std::int64_t, std::int64_t>> ranges)
{
    std::vector<EligibleSpan> spans;
    for (const auto& [start, end] : ranges)
        spans.push_back ({ start, end, 0 });
    return spans;
}

// An accepted block yields an empty string, so a block that should have been refused fails the
// text comparison instead of escaping the test.
std::string refusal (BarEligibilityEngine& engine, const AudioBlockObservation& block)
{
    try
    {
        engine.observe (block);
        return {};
    }
    catch (const std::invalid_argument& e)
    {
        return e.what();
    }
}

//==============================================================================
TEST (BarEligibilityEngine, WorkedExampleGives96000SampleBars)
{
    // 100000 samples hold one whole bar [0, 96000); the remaining 4000 samples begin a bar that
    // never ends, so that bar is not reported.
    BarEligibilityEngine engine;
    ExactHost host;
    EXPECT_TRUE (host.play (engine, 0, 100000).empty());
    EXPECT_TRUE (engine.hasOpenRun());

    // finish evaluates the open run and closes it, which clears hasOpenRun.
    const auto candidate = engine.finish (CaptureEndReason::PlaybackStopped);
    EXPECT_EQ (candidate.eligibleSpans, bars ({ { 0, 96000 } }));
    EXPECT_EQ (candidate.reason, CaptureEndReason::PlaybackStopped);
    EXPECT_TRUE (candidate.editsEligible);
    EXPECT_TRUE (candidate.fullMixEligible);
    EXPECT_FALSE (candidate.reserved4End);
    EXPECT_FALSE (engine.hasOpenRun());
}

TEST (BarEligibilityEngine, BarLengthFollowsTempoMeterAndRate)
{
    struct Case { double bpm; double rate; std::int32_t numerator, denominator; std::int64_t bar; };
    // Each case carries its bar length: 90 bpm at 48000 is 32000 samples a quarter, times 3
    // quarters for 6/8, giving 96000; 60 bpm in 7/8 is 48000 × 3.5 = 168000.
    for (const auto& c : { Case { 120, 48000, 4, 4, 96000 }, Case { 90, 48000, 6, 8, 96000 },
                           Case { 120, 44100, 3, 4, 66150 }, Case { 60, 48000, 7, 8, 168000 } })
    {
        BarEligibilityEngine engine;
        ExactHost host { c.bpm, c.rate, c.numerator, c.denominator };
        // Playback stops one sample short of the third bar line, so only the first two bars are
        // whole.
        host.play (engine, 0, 3 * c.bar - 1, 1024);
        EXPECT_EQ (engine.finish (CaptureEndReason::StreamEnded).eligibleSpans, bars ({ { 0, c.bar }, { c.bar, 2 * c.bar } }))
            << c.bpm << " bpm " << c.numerator << "/" << c.denominator;
    }
}

TEST (BarEligibilityEngine, BarsCutAtEitherEndAreIncomplete)
{
    struct Case { const char* name; std::int64_t from, to; std::vector<EligibleSpan> expected; };
    // Only whole bars count: 1 to 192000 loses the bar cut at its start, 0 to 191999 loses the bar
    // cut at its end, and 50000 to 150000 crosses a bar line without holding either bar whole.
    const std::vector<Case> cases {
        { "from a bar line past the bar's end", 96000, 192001, bars ({ { 96000, 192000 } }) },
        { "starts in the middle of a bar", 1, 192000, bars ({ { 96000, 192000 } }) },
        { "stops in the middle of a bar", 0, 191999, bars ({ { 0, 96000 } }) },
        { "shorter than a bar", 10, 90000, {} },
        { "inside one bar into the next", 50000, 150000, {} },
        { "exactly one bar", 96000, 192000, bars ({ { 96000, 192000 } }) },
    };

    for (const auto& c : cases)
    {
        BarEligibilityEngine engine;
        ExactHost host;
        host.play (engine, c.from, c.to, 1000);
        const auto candidate = engine.finish (CaptureEndReason::PlaybackStopped);
        EXPECT_EQ (candidate.eligibleSpans, c.expected) << c.name;
        // With PlaybackStopped, both eligibility flags follow whether any whole bar was found.
        EXPECT_EQ (candidate.editsEligible, ! c.expected.empty()) << c.name;
        EXPECT_EQ (candidate.fullMixEligible, ! c.expected.empty()) << c.name;
    }
}

TEST (BarEligibilityEngine, FinishReasonsSetTheFlags)
{
    struct Case { CaptureEndReason reason; bool spans, fullMix, reserved4; };
    // Reserved1 and Reserved4 keep the spans but clear fullMixEligible, only Reserved4 sets
    // reserved4End, and Cancelled drops the spans entirely.
    for (const auto& c : { Case { CaptureEndReason::PlaybackStopped, true, true, false },
                           Case { CaptureEndReason::Reserved1, true, false, false },
                           Case { CaptureEndReason::Discontinuity, true, true, false },
                           Case { CaptureEndReason::StreamEnded, true, true, false },
                           Case { CaptureEndReason::Reserved4, true, false, true },
                           Case { CaptureEndReason::TimingChanged, true, true, false },
                           Case { CaptureEndReason::Cancelled, false, false, false } })
    {
        // Used only to print the reason in failure messages.
        const auto reasonValue = static_cast<int> (c.reason);
        BarEligibilityEngine engine;
        ExactHost host;
        // 200000 samples give two whole bars, so spans are present unless the reason discards
        // them.
        host.play (engine, 0, 200000);
        const auto candidate = engine.finish (c.reason);
        EXPECT_EQ (candidate.reason, c.reason);
        EXPECT_EQ (! candidate.eligibleSpans.empty(), c.spans) << reasonValue;
        EXPECT_EQ (candidate.editsEligible, c.spans) << reasonValue;
        EXPECT_EQ (candidate.fullMixEligible, c.fullMix) << reasonValue;
        EXPECT_EQ (candidate.reserved4End, c.reserved4) << reasonValue;

        // The same reason on an idle engine: nothing, and only reason 4 marks its end.
        const auto idle = engine.finish (c.reason);
        EXPECT_TRUE (idle.eligibleSpans.empty());
        EXPECT_EQ (idle.reason, c.reason);
        EXPECT_FALSE (idle.editsEligible);
        EXPECT_FALSE (idle.fullMixEligible);
        EXPECT_EQ (idle.reserved4End, c.reserved4) << reasonValue;
    }
}

//==============================================================================
// A run of two bars, then one block changed as the case says: does it close the run, why,
// and what did the closed run keep?
struct BreakCase
{
    // Label printed with failures.
    const char* name;
    // Alters the block on the third bar line before it is observed.
    std::function<void (AudioBlockObservation&)> change;
    // The reason the run is expected to close with, or nullopt when the run must carry on.
    std::optional<CaptureEndReason> closes;
};

TEST (BarEligibilityEngine, RunsEndOnGapsAndTimingChanges)
{
    // A tempo change within 5e-10 quarters of the bar line counts as on the line, while one 1e-6
    // quarters off closes the run; a rate change closes the run even exactly on the line; a
    // sequence gap together with a rate change is reported as Discontinuity.
    const std::vector<BreakCase> cases {
        { "contiguous", [] (AudioBlockObservation&) {}, std::nullopt },
        { "sequence gap", [] (AudioBlockObservation& b) { b.sequence += 1; }, CaptureEndReason::Discontinuity },
        { "sample gap", [] (AudioBlockObservation& b) { b.timeInSamples += 1; }, CaptureEndReason::Discontinuity },
        { "tempo change on the bar line", [] (AudioBlockObservation& b) { b.bpm = 90.0; }, std::nullopt },
        { "meter change on the bar line", [] (AudioBlockObservation& b) { b.numerator = 3; }, std::nullopt },
        { "tempo change 5e-10 after the line", [] (AudioBlockObservation& b) { b.bpm = 90.0; b.ppqPosition += 5e-10; }, std::nullopt },
        { "tempo change 5e-10 before the line", [] (AudioBlockObservation& b) { b.bpm = 90.0; b.ppqPosition -= 5e-10; }, std::nullopt },
        { "tempo change 1e-6 after the line", [] (AudioBlockObservation& b) { b.bpm = 90.0; b.ppqPosition += 1e-6; }, CaptureEndReason::TimingChanged },
        { "tempo change 1e-6 before the line", [] (AudioBlockObservation& b) { b.bpm = 90.0; b.ppqPosition -= 1e-6; }, CaptureEndReason::TimingChanged },
        { "rate change on the bar line", [] (AudioBlockObservation& b) { b.sampleRate = 44100.0; }, CaptureEndReason::TimingChanged },
        { "gap and timing change", [] (AudioBlockObservation& b) { b.sequence += 5; b.sampleRate = 44100.0; }, CaptureEndReason::Discontinuity },
    };

    for (const auto& c : cases)
    {
        BarEligibilityEngine engine;
        ExactHost host;
        // Two full bars end exactly at 192000, so the changed block starts on the bar line at
        // position 8.
        host.play (engine, 0, 192000, 4000);

        auto block = host.block (192000, 4000);
        c.change (block);
        const auto result = engine.observe (block);

        ASSERT_EQ (result.closedRun.has_value(), c.closes.has_value()) << c.name;
        if (c.closes.has_value())
        {
            EXPECT_EQ (result.closedRun->reason, *c.closes) << c.name;
            // The closed run keeps both bars that were completed before the changed block.
            EXPECT_EQ (result.closedRun->eligibleSpans, bars ({ { 0, 96000 }, { 96000, 192000 } })) << c.name;
        }
        // Whether or not the run closed, a run is open afterwards, because a block that closes a
        // run starts the next one.
        EXPECT_TRUE (engine.hasOpenRun()) << c.name;
    }
}

TEST (BarEligibilityEngine, TempoChangeOnABarLineContinuesWithTheNewBarLength)
{
    BarEligibilityEngine engine;
    ExactHost host;
    host.play (engine, 0, 192000, 4000);

    // From the third bar on: 90 bpm, 32000 samples a quarter, 128000-sample bars.
    std::uint64_t sequence = host.sequence;
    // Plays two 128000-sample bars past 192000 plus 10 samples, so the bar ending at 448000 is
    // whole.
    for (std::int64_t time = 192000; time < 192000 + 2 * 128000 + 10; time += 4000)
    {
        // The position carries on from 8 quarters at the change; time 320000 gives 8 + 128000 /
        // 32000 = 12, the next bar line.
        const auto ppq = 8.0 + static_cast<double> (time - 192000) / 32000.0;
        // The bar start counts whole 4-quarter bars from position 8, a 4/4 grid anchored at the
        // change.
        const auto closed = engine.observe ({ sequence++, time, 4000, ppq, 8.0 + 4.0 * std::floor ((ppq - 8.0) / 4.0), 90.0, 48000.0, 4, 4 });
        EXPECT_FALSE (closed.closedRun.has_value());
    }

    EXPECT_EQ (engine.finish (CaptureEndReason::PlaybackStopped).eligibleSpans,
               bars ({ { 0, 96000 }, { 96000, 192000 }, { 192000, 320000 }, { 320000, 448000 } }));
}

TEST (BarEligibilityEngine, ClosingBlockStartsTheNextRun)
{
    BarEligibilityEngine engine;
    ExactHost host;
    // The first run holds the whole bar [0, 96000) and the start of the second bar.
    host.play (engine, 0, 100000, 4000);

    // The host jumps to bar 3 and plays it whole: the jump closes the first run, and the new
    // run starts with the block that closed it.
    const auto closed = host.play (engine, 192000, 288000, 4000);
    // Only the jump closes a run; the new run is still open when play returns.
    ASSERT_EQ (closed.size(), 1u);
    EXPECT_EQ (closed[0].reason, CaptureEndReason::Discontinuity);
    EXPECT_EQ (closed[0].eligibleSpans, bars ({ { 0, 96000 } }));
    // The new run starts on the bar line at 192000 and ends at 288000, so it holds exactly one
    // bar.
    EXPECT_EQ (engine.finish (CaptureEndReason::PlaybackStopped).eligibleSpans, bars ({ { 192000, 288000 } }));
}

TEST (BarEligibilityEngine, ResetDropsTheRunAndSequenceWrapsAround)
{
    BarEligibilityEngine engine;
    ExactHost host;
    host.play (engine, 0, 200000);
    // reset discards the open run without returning it, so the following finish reports nothing.
    engine.reset();
    EXPECT_FALSE (engine.hasOpenRun());
    EXPECT_TRUE (engine.finish (CaptureEndReason::PlaybackStopped).eligibleSpans.empty());

    // The next block gets the largest sequence number and the one after it wraps to 0, which the
    // engine must accept as contiguous.
    host.sequence = std::numeric_limits<std::uint64_t>::max();
    EXPECT_FALSE (engine.observe (host.block (0, 48000)).closedRun.has_value());
    EXPECT_EQ (host.sequence, 0u);
    EXPECT_FALSE (engine.observe (host.block (48000, 48000)).closedRun.has_value());
    // The two 48000-sample blocks together make exactly one 96000-sample bar.
    EXPECT_EQ (engine.finish (CaptureEndReason::PlaybackStopped).eligibleSpans, bars ({ { 0, 96000 } }));
}

// Blocks whose own bar start lies a sample or two off the run's grid (rounded positions) stay
// in the run's bars; the grid, fixed when the run started, decides where each bar ends.
TEST (BarEligibilityEngine, BarStartsOffByASampleStayOnTheRunsGrid)
{
    // Each shift moves a block's position by that many samples against its time, while its
    // reported bar start stays at 0.
    for (const double shift : { -2.0, -1.0, 1.0, 2.0 })
    {
        // 96000 ends exactly on the bar line; 95990 ends 10 samples short, so no bar may come out
        // there whatever the shifted blocks imply.
        for (const std::int64_t end : { std::int64_t { 96000 }, std::int64_t { 95990 } })
        {
            BarEligibilityEngine engine;
            ExactHost host;
            // The first block is exact and fixes the run's grid.
            host.play (engine, 0, 2048);
            for (std::int64_t time = 2048; time < end; time += 2048)
            {
                auto block = host.block (time, static_cast<std::uint32_t> (std::min<std::int64_t> (2048, end - time)));
                // Subtracting shift / 24000 quarters makes the position equal (time − shift) /
                // 24000, so the bar start the block implies lands at sample shift instead of 0.
                block.ppqPosition -= shift / host.samplesPerQuarter();
                EXPECT_FALSE (engine.observe (block).closedRun.has_value());
            }

            const auto candidate = engine.finish (CaptureEndReason::PlaybackStopped);
            EXPECT_EQ (candidate.eligibleSpans, end == 96000 ? bars ({ { 0, 96000 } }) : bars ({}))
                << "shift " << shift << " end " << end;
        }
    }
}

//==============================================================================
TEST (BarEligibilityEngine, RefusedBlocksOnAnIdleEngineThrowAndChangeNothing)
{
    struct Case { const char* name; std::function<void (AudioBlockObservation&)> change; const char* text; };
    // Captured by reference in the lambdas below.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto inf = std::numeric_limits<double>::infinity();
    // Fields that are zero, negative, NaN or infinite give the generic message, and derived values
    // have messages of their own: 1e9 bpm makes a quarter 48000 × 60 / 1e9 ≈ 0.003 samples and a
    // bar below one sample, 1e-12 bpm makes a bar near 1.2e19 samples, and a time 100 below the
    // maximum plus 2048 frames overflows the block end.
    const std::vector<Case> cases {
        { "no frames", [] (AudioBlockObservation& b) { b.frameCount = 0; }, "Invalid audio-block timing observation" },
        { "NaN position", [&] (AudioBlockObservation& b) { b.ppqPosition = nan; }, "Invalid audio-block timing observation" },
        { "infinite bar start", [&] (AudioBlockObservation& b) { b.lastBarStartPpq = -inf; }, "Invalid audio-block timing observation" },
        { "zero tempo", [] (AudioBlockObservation& b) { b.bpm = 0.0; }, "Invalid audio-block timing observation" },
        { "negative tempo", [] (AudioBlockObservation& b) { b.bpm = -120.0; }, "Invalid audio-block timing observation" },
        { "infinite tempo", [&] (AudioBlockObservation& b) { b.bpm = inf; }, "Invalid audio-block timing observation" },
        { "zero rate", [] (AudioBlockObservation& b) { b.sampleRate = 0.0; }, "Invalid audio-block timing observation" },
        { "NaN rate", [&] (AudioBlockObservation& b) { b.sampleRate = nan; }, "Invalid audio-block timing observation" },
        { "zero numerator", [] (AudioBlockObservation& b) { b.numerator = 0; }, "Invalid audio-block timing observation" },
        { "negative denominator", [] (AudioBlockObservation& b) { b.denominator = -4; }, "Invalid audio-block timing observation" },
        { "bar below one sample", [] (AudioBlockObservation& b) { b.bpm = 1e9; }, "Calculated bar length is invalid" },
        { "bar beyond 2^61 samples", [] (AudioBlockObservation& b) { b.bpm = 1e-12; }, "Audio-block timing exceeds supported range" },
        { "rate overflows", [] (AudioBlockObservation& b) { b.sampleRate = 1e308; }, "Audio-block timing exceeds supported range" },
        { "block end beyond i64", [] (AudioBlockObservation& b) { b.timeInSamples = kMaxI64 - 100; }, "Audio-block timing exceeds supported range" },
        { "bar start below -2^63", [] (AudioBlockObservation& b) { b.timeInSamples = kMinI64 + 10; b.ppqPosition = 0.5; b.lastBarStartPpq = 0.0; }, "Calculated bar start exceeds supported range" },
        { "bar start exactly -2^63", [] (AudioBlockObservation& b) { b.timeInSamples = kMinI64; b.ppqPosition = b.lastBarStartPpq = 0.0; }, "Calculated bar start exceeds supported range" },
        { "bar end beyond i64", [] (AudioBlockObservation& b) { b.timeInSamples = kMaxI64 - 95000 - 2048; }, "Calculated bar end exceeds supported range" },
    };

    for (const auto& c : cases)
    {
        BarEligibilityEngine engine;
        ExactHost host;
        // Each case alters one field of a valid first block at sample 0.
        auto block = host.block (0, 2048);
        c.change (block);
        EXPECT_EQ (refusal (engine, block), c.text) << c.name;
        // A refused block on an idle engine opens no run.
        EXPECT_FALSE (engine.hasOpenRun()) << c.name;

        // Nothing changed: the next good block starts a run of its own.
        host.play (engine, 0, 96000);
        EXPECT_EQ (engine.finish (CaptureEndReason::PlaybackStopped).eligibleSpans, bars ({ { 0, 96000 } })) << c.name;
    }
}

TEST (BarEligibilityEngine, RefusedBlockEndsAnOpenRunAndKeepsItsBars)
{
    // The first three changes make a field invalid, and the last two give a sub-sample bar or a
    // block end past the 64-bit range; each one is applied to a block that follows an open run.
    for (const auto& change : std::vector<std::function<void (AudioBlockObservation&)>> {
             [] (AudioBlockObservation& b) { b.bpm = 0.0; },
             [] (AudioBlockObservation& b) { b.ppqPosition = std::numeric_limits<double>::infinity(); },
             [] (AudioBlockObservation& b) { b.denominator = 0; },
             [] (AudioBlockObservation& b) { b.bpm = 1e9; },
             [] (AudioBlockObservation& b) { b.timeInSamples = kMaxI64 - 1000; } })
    {
        BarEligibilityEngine engine;
        ExactHost host;
        // Two whole bars, plus 8000 samples of the third.
        host.play (engine, 0, 200000);

        auto block = host.block (200000, 2048);
        change (block);
        const auto result = engine.observe (block);

        // With a run open, the refused block closes that run as a Discontinuity instead of
        // throwing.
        ASSERT_TRUE (result.closedRun.has_value());
        EXPECT_EQ (result.closedRun->reason, CaptureEndReason::Discontinuity);
        EXPECT_EQ (result.closedRun->eligibleSpans, bars ({ { 0, 96000 }, { 96000, 192000 } }));
        EXPECT_FALSE (engine.hasOpenRun());

        // The refused block joined no run: the next one starts afresh, gap or not.
        host.play (engine, 202048, 400000);
        // The new run starts mid-bar at 202048, which cuts [192000, 288000), and ends at 400000,
        // before 480000, so only [288000, 384000) is whole.
        EXPECT_EQ (engine.finish (CaptureEndReason::PlaybackStopped).eligibleSpans, bars ({ { 288000, 384000 } }));
    }
}

// One observation costs the same whatever its values: a 1-sample bar or a position near 2^61
// is placed by division, never bar by bar.
TEST (BarEligibilityEngine, ExtremeValuesReturnAtOnce)
{
    // Measures the whole test against the one-second limit at its end.
    const auto started = std::chrono::steady_clock::now();

    BarEligibilityEngine tiny;
    std::uint64_t sequence = 0;
    // 11520000 bpm at 48000 gives 48000 × 60 / 11520000 = 0.25 samples a quarter, so a 4/4 bar is
    // one sample; position and bar start are both time × 4, which puts every block on a bar line.
    for (std::int64_t time = 0; time < 8192; time += 2048)
        tiny.observe ({ sequence++, time, 2048, static_cast<double> (time) / 0.25, static_cast<double> (time) / 0.25,
                        11520000.0, 48000.0, 4, 4 });
    const auto oneSampleBars = tiny.finish (CaptureEndReason::PlaybackStopped).eligibleSpans;
    // 8192 samples of one-sample bars give 8192 spans, and span 4097 covers sample 4097 alone.
    ASSERT_EQ (oneSampleBars.size(), 8192u);
    EXPECT_EQ (oneSampleBars[4097], (EligibleSpan { 4097, 4098, 0 }));

    // A bar start 2^61 samples before the block, reported by the host (placed on bars of the
    // meter instead), and a bar of nearly 2^61 samples whose start lies that far back.
    const auto farTime = std::int64_t { 1 } << 61;
    BarEligibilityEngine farBehind;
    // A position of time / 24000 is exact at 120 bpm, but the reported bar start of 0 lies 2^61
    // samples back; the two blocks cover only 4096 samples, less than one 96000-sample bar.
    farBehind.observe ({ 0, farTime, 2048, static_cast<double> (farTime) / 24000.0, 0.0, 120.0, 48000.0, 4, 4 });
    farBehind.observe ({ 1, farTime + 2048, 2048, static_cast<double> (farTime + 2048) / 24000.0, 0.0, 120.0, 48000.0, 4, 4 });
    EXPECT_TRUE (farBehind.finish (CaptureEndReason::PlaybackStopped).eligibleSpans.empty());

    BarEligibilityEngine hugeBar;
    // 5.5e-12 bpm gives about 5.2e17 samples a quarter and a 4/4 bar near 2.1e18, just under 2^61;
    // the position stays at 3.99 quarters, so the bar began about 2.09e18 samples before sample 0
    // and no bar completes.
    hugeBar.observe ({ 0, 0, 2048, 3.99, 0.0, 5.5e-12, 48000.0, 4, 4 });
    hugeBar.observe ({ 1, 2048, 2048, 3.99, 0.0, 5.5e-12, 48000.0, 4, 4 });
    EXPECT_TRUE (hugeBar.finish (CaptureEndReason::PlaybackStopped).eligibleSpans.empty());

    // The limit is one second for all three engines together.
    EXPECT_LT (std::chrono::steady_clock::now() - started, std::chrono::seconds (1));
}

// A host whose musical position jumps while its samples run on (a relocation without a sample
// gap) keeps one run, but no bar spans the jump: the bars after it lie on a grid of their own.
TEST (BarEligibilityEngine, PositionJumpWithoutASampleGapStartsANewGrid)
{
    BarEligibilityEngine engine;
    ExactHost host;
    host.play (engine, 0, 200000, 4000);

    // One quarter note ahead from sample 200000 on: bar lines at 168000 + k × 96000.
    for (std::int64_t time = 200000; time < 500000; time += 4000)
    {
        // Blocks from 200000 on report a position one quarter ahead, and their bar start is
        // recomputed from that position.
        auto block = host.block (time, 4000);
        block.ppqPosition += 1.0;
        block.lastBarStartPpq = std::floor (block.ppqPosition / 4.0) * 4.0;
        EXPECT_FALSE (engine.observe (block).closedRun.has_value());
    }

    // The old grid keeps [0, 192000); on the new grid, bar lines fall where time / 24000 + 1 is a
    // multiple of 4, so [168000, 264000) spans the jump and 456000 + 96000 lies past 500000.
    EXPECT_EQ (engine.finish (CaptureEndReason::PlaybackStopped).eligibleSpans,
               bars ({ { 0, 96000 }, { 96000, 192000 }, { 264000, 360000 }, { 360000, 456000 } }));
}

// A host that plays without moving its position has no bars to offer, and its pass stays one run.
TEST (BarEligibilityEngine, PositionThatStandsStillGivesNoBars)
{
    BarEligibilityEngine engine;
    // Every block reports position 0 and bar start 0 while its time advances by 2048.
    for (std::uint64_t i = 0; i < 200; ++i)
        EXPECT_FALSE (engine.observe ({ i, static_cast<std::int64_t> (i * 2048), 2048, 0.0, 0.0, 120.0, 48000.0, 4, 4 }).closedRun.has_value());

    EXPECT_TRUE (engine.finish (CaptureEndReason::PlaybackStopped).eligibleSpans.empty());
}

// Hosts that report a bar start after the position cannot be right: the block is placed on
// bars of its meter counted from position 0, as if no bar start had been given.
TEST (BarEligibilityEngine, BarStartAfterThePositionIsNotTrusted)
{
    BarEligibilityEngine engine;
    ExactHost host;
    // Starting at 1000 cuts the bar from 0, leaving [96000, 192000) as the only whole bar before
    // 200000.
    std::int64_t time = 1000;
    for (; time < 200000; time += 1000)
    {
        auto block = host.block (time, 1000);
        // The bar start is one bar after the block's own bar, so it always lies beyond the
        // position.
        block.lastBarStartPpq += 4.0;
        engine.observe (block);
    }

    EXPECT_EQ (engine.finish (CaptureEndReason::PlaybackStopped).eligibleSpans, bars ({ { 96000, 192000 } }));
}

//==============================================================================
// Seeded random streams of host-like and hostile blocks: the engine never fails in any other
// way than its refusal, and every run it evaluates holds ordered, disjoint bars that lie inside
// the audio that run delivered.
TEST (BarEligibilityEngine, RandomStreamsGiveOrderedBarsInsideTheirRuns)
{
    // A fixed seed gives every run of the test the same stream.
    std::mt19937_64 random (8);
    // True with probability p.
    const auto chance = [&random] (double p) { return std::uniform_real_distribution<double> (0.0, 1.0) (random) < p; };
    // Picks one of the listed values uniformly.
    const auto any = [&random] (std::initializer_list<double> values)
    {
        return *(values.begin() + std::uniform_int_distribution<std::size_t> (0, values.size() - 1) (random));
    };

    BarEligibilityEngine engine;
    // The [start, end) samples that the test has seen the open run receive; every span of that run
    // must lie inside them.
    std::optional<std::pair<std::int64_t, std::int64_t>> run;
    // Template for the next block; the loop derives position and bar start from its time and
    // timing.
    AudioBlockObservation next { 0, 0, 512, 0.0, 0.0, 120.0, 48000.0, 4, 4 };

    const auto checkRun = [&] (const CaptureCandidate& candidate)
    {
        const auto& spans = candidate.eligibleSpans;
        for (std::size_t i = 0; i < spans.size(); ++i)
        {
            ASSERT_TRUE (run.has_value());
            ASSERT_LT (spans[i].start, spans[i].end);
            ASSERT_GE (spans[i].start, run->first);
            ASSERT_LE (spans[i].end, run->second);
            if (i > 0)
            {
                // Spans may have gaps between them after a position jump, so only order and
                // disjointness are checked.
                ASSERT_GE (spans[i].start, spans[i - 1].end);
            }
        }
    };

    for (int i = 0; i < 20000; ++i)
    {
        auto block = next;
        // Block sizes include 1 frame and 441 frames, which do not divide a 96000-sample bar.
        block.frameCount = static_cast<std::uint32_t> (any ({ 1, 32, 441, 2048, 8192 }));
        const auto samplesPerQuarter = block.sampleRate * 60.0 / block.bpm;
        // The position is rounded to 1/960 of a quarter, like a host tick.
        block.ppqPosition = std::round (static_cast<double> (block.timeInSamples) / samplesPerQuarter * 960.0) / 960.0;
        const auto barQuarters = block.numerator * 4.0 / block.denominator;
        // 30% of blocks report the bar start one bar ahead.
        block.lastBarStartPpq = std::floor (block.ppqPosition / barQuarters) * barQuarters + (chance (0.3) ? barQuarters : 0.0);

        // Each perturbation hits about 0.5 to 2% of blocks: sequence or sample gaps, invalid or
        // extreme tempo, numerator, rate, position and bar start, and times near the 64-bit
        // limits.
        if (chance (0.02)) block.sequence += 3;
        if (chance (0.02)) block.timeInSamples += static_cast<std::int64_t> (any ({ -96000, 1, 5000 }));
        if (chance (0.02)) block.bpm = any ({ 60.0, 97.0, 200.0, 1e-300, 1e12, 0.0, -1.0, std::nan ("") });
        if (chance (0.02)) block.numerator = static_cast<std::int32_t> (any ({ 3, 7, 0, 2147483647 }));
        if (chance (0.01)) block.sampleRate = any ({ 44100.0, 1.0, 1e308, std::numeric_limits<double>::infinity() });
        if (chance (0.02)) block.ppqPosition += any ({ 1.0, -7.5, 1e18, -1e300 });
        if (chance (0.01)) block.lastBarStartPpq = any ({ 1e300, -1e300, std::nan ("") });
        if (chance (0.005)) block.timeInSamples = static_cast<std::int64_t> (any ({ 9.2e18, -9.2e18, 4.6e18 }));

        // Read before observe, because a throw is allowed only when no run was open.
        const bool hadRun = engine.hasOpenRun();
        try
        {
            const auto result = engine.observe (block);
            if (result.closedRun.has_value())
            {
                // The closed run is checked against the samples tracked for it, then that tracking
                // is dropped.
                checkRun (*result.closedRun);
                run.reset();
            }

            // A run open after observe includes this block, so the block either extends the
            // tracked run or starts it, including when the same block closed the previous run.
            if (engine.hasOpenRun())
            {
                const auto end = block.timeInSamples + static_cast<std::int64_t> (block.frameCount);
                run = run.has_value() ? std::pair { run->first, end } : std::pair { block.timeInSamples, end };
            }
        }
        catch (const std::invalid_argument&)
        {
            ASSERT_FALSE (hadRun) << "a refused block ends an open run instead of throwing";
        }

        // Sane timing again most of the time, so runs can grow.
        next = block;
        // The next block follows on from this one, so runs continue unless a perturbation breaks
        // them.
        next.sequence = block.sequence + 1;
        next.timeInSamples = block.timeInSamples + block.frameCount;
        // Timing goes back to 120 bpm, 4/4 at 48000 when it leaves sensible bounds, and at random
        // 1% of the time; the denominator is never perturbed and stays 4.
        if (! (next.bpm > 0.0 && next.bpm < 1000.0 && next.numerator > 0 && next.numerator < 16)
            || ! (next.sampleRate >= 8000.0 && next.sampleRate <= 192000.0) || chance (0.01))
        {
            next.bpm = 120.0;
            next.numerator = 4;
            next.sampleRate = 48000.0;
        }
        // Times beyond 2^50 go back to 0, which the engine sees as a sample gap.
        if (std::abs (next.timeInSamples) > (std::int64_t { 1 } << 50))
            next.timeInSamples = 0;
    }

    // The run still open at the end is evaluated and checked too.
    checkRun (engine.finish (CaptureEndReason::PlaybackStopped));
}

} // namespace
} // namespace tolv::studio::test
