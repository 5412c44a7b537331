#include "BarEligibilityEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

// The engine fed with the positions real hosts report: quarter-note positions rounded to host
// ticks and last bar starts that are exact, a bar ahead, the bar number times four quarter
// notes, or missing. Every bar a run plays from its start to its end must come out complete,
// within the host's position precision of where the bar really lies, and no other bar may.
namespace tolv::studio::test
{
namespace
{
enum class BarStartReport { Exact, BarAhead, BarNumberTimesFour, Absent };

const char* name (BarStartReport report)
{
    switch (report)
    {
        case BarStartReport::Exact: return "exact";
        case BarStartReport::BarAhead: return "a bar ahead";
        case BarStartReport::BarNumberTimesFour: return "bar number x 4";
        case BarStartReport::Absent: return "absent";
    }
    return "";
}

/** A song at constant tempo and meter from sample 0 at position 0. */
struct Song
{
    double bpm;
    double sampleRate;
    std::int32_t numerator;
    std::int32_t denominator;

    double samplesPerQuarter() const { return sampleRate * 60.0 / bpm; }
    double quarterNotesPerBar() const { return numerator * 4.0 / denominator; }
    double exactBarLength() const { return quarterNotesPerBar() * samplesPerQuarter(); }

    /** The sample where bar k starts. */
    std::int64_t barLine (std::int64_t k) const
    {
        return static_cast<std::int64_t> (std::llround (static_cast<double> (k) * exactBarLength()));
    }
};

/** A host that rounds positions to 1/ticksPerQuarter and reports bar starts its own way. */
struct Host
{
    Song song;
    double ticksPerQuarter;
    BarStartReport report;
    std::uint64_t sequence = 0;

    AudioBlockObservation block (std::int64_t time, std::uint32_t frames)
    {
        const auto exactPpq = static_cast<double> (time) / song.samplesPerQuarter();
        const auto ppq = std::round (exactPpq * ticksPerQuarter) / ticksPerQuarter;
        const auto barIndex = std::floor (exactPpq / song.quarterNotesPerBar());
        const auto barStart = barIndex * song.quarterNotesPerBar();

        double lastBarStart = 0.0;
        switch (report)
        {
            case BarStartReport::Exact: lastBarStart = barStart; break;
            case BarStartReport::BarAhead: lastBarStart = barStart + song.quarterNotesPerBar(); break;
            case BarStartReport::BarNumberTimesFour: lastBarStart = (barIndex + 1.0) * 4.0; break;
            case BarStartReport::Absent: lastBarStart = 0.0; break;
        }

        return { sequence++, time, frames, ppq, lastBarStart, song.bpm, song.sampleRate, song.numerator, song.denominator };
    }
};

/** One stretch of contiguous playback, [from, to) in samples. */
struct Stretch
{
    std::int64_t from;
    std::int64_t to;
};

struct Expectation
{
    std::int64_t from;
    std::int64_t to;
};

/** The bars lying whole inside a stretch. */
std::vector<Expectation> wholeBars (const Song& song, const Stretch& stretch)
{
    std::vector<Expectation> result;
    for (std::int64_t k = 0; song.barLine (k + 1) <= stretch.to; ++k)
        if (song.barLine (k) >= stretch.from)
            result.push_back ({ song.barLine (k), song.barLine (k + 1) });
    return result;
}

/** Plays the stretches one after another in blocks, splitting blocks where a stretch ends
    (a loop wrap or a stop), and returns every run the engine evaluated. */
std::vector<CaptureCandidate> play (Host& host, const std::vector<Stretch>& stretches, std::uint32_t blockSize)
{
    BarEligibilityEngine engine;
    std::vector<CaptureCandidate> runs;

    for (const auto& stretch : stretches)
        for (auto time = stretch.from; time < stretch.to; time += blockSize)
        {
            const auto frames = static_cast<std::uint32_t> (std::min<std::int64_t> (blockSize, stretch.to - time));
            if (auto result = engine.observe (host.block (time, frames)); result.closedRun.has_value())
                runs.push_back (std::move (*result.closedRun));
        }

    runs.push_back (engine.finish (CaptureEndReason::PlaybackStopped));
    return runs;
}

/** Stretches that a pass of a few bars plays: from inside a bar, from a bar line to a bar
    line, and round a loop of two bars that wraps twice. */
std::vector<std::pair<const char*, std::vector<Stretch>>> passesOf (const Song& song)
{
    const auto at = [&song] (double bars) { return static_cast<std::int64_t> (std::llround (bars * song.exactBarLength())); };
    return {
        { "mid-bar to mid-bar", { { at (1.37), at (5.61) } } },
        { "bar line to bar line", { { song.barLine (2), song.barLine (6) } } },
        { "looping two bars", { { at (0.5), song.barLine (4) }, { song.barLine (2), song.barLine (4) },
                                { song.barLine (2), at (3.3) } } },
    };
}

void expectRunsMatch (const Song& song, double precision, const std::vector<Stretch>& stretches,
                      const std::vector<CaptureCandidate>& runs, const std::string& where)
{
    ASSERT_EQ (runs.size(), stretches.size()) << where;

    for (std::size_t r = 0; r < runs.size(); ++r)
    {
        const auto expected = wholeBars (song, stretches[r]);
        const auto& spans = runs[r].eligibleSpans;
        ASSERT_EQ (spans.size(), expected.size()) << where << ", run " << r;

        for (std::size_t i = 0; i < spans.size(); ++i)
        {
            EXPECT_NEAR (static_cast<double> (spans[i].start), static_cast<double> (expected[i].from), precision) << where << ", run " << r << ", bar " << i;
            EXPECT_NEAR (static_cast<double> (spans[i].end), static_cast<double> (expected[i].to), precision) << where << ", run " << r << ", bar " << i;
            EXPECT_GE (spans[i].start, stretches[r].from) << where;
            EXPECT_LE (spans[i].end, stretches[r].to) << where;

            if (i > 0)
            {
                EXPECT_EQ (spans[i].start, spans[i - 1].end) << where << ": bars of one run are contiguous";
            }
        }
    }
}

//==============================================================================
TEST (BarGridWithHostPositions, EveryBarPlayedWholeIsCompleteAndNoOther)
{
    const std::vector<Song> songs {
        { 120.0, 48000.0, 4, 4 }, { 60.0, 48000.0, 3, 4 }, { 97.0, 44100.0, 4, 4 }, { 143.7, 44100.0, 6, 8 },
        { 200.0, 48000.0, 7, 8 }, { 88.0, 96000.0, 3, 4 }, { 174.0, 44100.0, 7, 8 }, { 60.0, 44100.0, 6, 8 },
    };

    for (const auto& song : songs)
        for (const double ticks : { 1920.0, 960.0 })
            for (const auto report : { BarStartReport::Exact, BarStartReport::BarAhead,
                                       BarStartReport::BarNumberTimesFour, BarStartReport::Absent })
                for (const std::uint32_t blockSize : { 32u, 441u, 2048u, 8192u })
                    for (const auto& [passName, stretches] : passesOf (song))
                    {
                        Host host { song, ticks, report };
                        const auto runs = play (host, stretches, blockSize);

                        // Rounding to a tick moves a derived bar start by up to half a tick.
                        const auto precision = song.samplesPerQuarter() / ticks + 1.0;
                        const auto where = std::to_string (song.bpm) + " bpm " + std::to_string (song.numerator) + "/"
                                         + std::to_string (song.denominator) + " at " + std::to_string (song.sampleRate)
                                         + ", 1/" + std::to_string (static_cast<int> (ticks)) + " beat, bar start "
                                         + name (report) + ", " + std::to_string (blockSize) + "-frame blocks, " + passName;
                        expectRunsMatch (song, precision, stretches, runs, where);
                    }
}

// Hosts with exact positions: the same passes give exactly the bars where they lie.
TEST (BarGridWithHostPositions, ExactPositionsGiveExactBars)
{
    for (const auto& song : { Song { 120.0, 48000.0, 4, 4 }, Song { 97.0, 44100.0, 4, 4 }, Song { 90.0, 48000.0, 6, 8 } })
        for (const auto& [passName, stretches] : passesOf (song))
        {
            Host host { song, 1e12, BarStartReport::Exact };
            expectRunsMatch (song, 1.0, stretches, play (host, stretches, 512), passName);
        }
}

// A long pass with a fractional bar length: bar starts follow the exact grid, never drifting.
TEST (BarGridWithHostPositions, LongPassesDoNotDrift)
{
    const Song song { 97.0, 44100.0, 4, 4 };
    Host host { song, 1920.0, BarStartReport::BarNumberTimesFour };
    const std::vector<Stretch> pass { { song.barLine (1) + 5000, song.barLine (400) } };

    const auto runs = play (host, pass, 1024);
    expectRunsMatch (song, song.samplesPerQuarter() / 1920.0 + 1.0, pass, runs, "400 bars at 97 bpm");
    ASSERT_EQ (runs.back().eligibleSpans.size(), 398u);
}

// Tempo and meter change on a bar line (120 bpm 4/4 for four bars, then 90 bpm 3/4): the run
// goes on, and the bars on both sides of the change are complete, whatever the host reports as
// its bar start.
TEST (BarGridWithHostPositions, TempoAndMeterChangeOnABarLineKeepsTheRun)
{
    constexpr std::int64_t change = 4 * 96000;
    const auto precision = 24000.0 / 1920.0 + 1.0;

    for (const auto report : { BarStartReport::Exact, BarStartReport::BarAhead,
                               BarStartReport::BarNumberTimesFour, BarStartReport::Absent })
        for (const std::uint32_t blockSize : { 441u, 1000u })
        {
            BarEligibilityEngine engine;
            std::uint64_t sequence = 0;
            std::vector<CaptureCandidate> closed;

            const auto feed = [&] (std::int64_t from, std::int64_t to, bool second)
            {
                for (auto time = from; time < to; time += blockSize)
                {
                    const auto frames = static_cast<std::uint32_t> (std::min<std::int64_t> (blockSize, to - time));
                    const double quarter = second ? 32000.0 : 24000.0;
                    const double barQuarters = second ? 3.0 : 4.0;
                    const double firstPpq = second ? 16.0 : 0.0;
                    const auto exact = firstPpq + static_cast<double> (time - (second ? change : 0)) / quarter;
                    const auto index = std::floor ((exact - firstPpq) / barQuarters) + (second ? 4.0 : 0.0);
                    const auto barStart = firstPpq + (index - (second ? 4.0 : 0.0)) * barQuarters;

                    double lastBar = 0.0;
                    switch (report)
                    {
                        case BarStartReport::Exact: lastBar = barStart; break;
                        case BarStartReport::BarAhead: lastBar = barStart + barQuarters; break;
                        case BarStartReport::BarNumberTimesFour: lastBar = (index + 1.0) * 4.0; break;
                        case BarStartReport::Absent: lastBar = 0.0; break;
                    }

                    const AudioBlockObservation block { sequence++, time, frames, std::round (exact * 1920.0) / 1920.0, lastBar,
                                                        second ? 90.0 : 120.0, 48000.0, second ? 3 : 4, 4 };
                    if (auto result = engine.observe (block); result.closedRun.has_value())
                        closed.push_back (*result.closedRun);
                }
            };

            feed (150000, change, false);
            feed (change, change + 250000, true);

            const auto where = std::string (name (report)) + ", " + std::to_string (blockSize) + "-frame blocks";
            EXPECT_TRUE (closed.empty()) << where;

            const auto spans = engine.finish (CaptureEndReason::PlaybackStopped).eligibleSpans;
            const std::vector<std::pair<std::int64_t, std::int64_t>> expected {
                { 192000, 288000 }, { 288000, 384000 }, { 384000, 480000 }, { 480000, 576000 } };
            ASSERT_EQ (spans.size(), expected.size()) << where;
            for (std::size_t i = 0; i < spans.size(); ++i)
            {
                EXPECT_NEAR (static_cast<double> (spans[i].start), static_cast<double> (expected[i].first), precision) << where;
                EXPECT_NEAR (static_cast<double> (spans[i].end), static_cast<double> (expected[i].second), precision) << where;
            }
        }
}

// Two passes over the same bars, starting at different places, agree on where those bars lie.
TEST (BarGridWithHostPositions, PassesOverTheSameBarsAgree)
{
    const Song song { 133.0, 44100.0, 7, 8 };
    const auto precision = song.samplesPerQuarter() / 960.0 + 1.0;

    Host first { song, 960.0, BarStartReport::BarAhead };
    Host second { song, 960.0, BarStartReport::Absent };
    const auto a = play (first, { { song.barLine (3) - 777, song.barLine (9) + 50 } }, 2048).back().eligibleSpans;
    const auto b = play (second, { { song.barLine (5) + 1234, song.barLine (12) - 3 } }, 480).back().eligibleSpans;

    ASSERT_EQ (a.size(), 6u);
    ASSERT_EQ (b.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i)
    {
        EXPECT_NEAR (static_cast<double> (a[i + 3].start), static_cast<double> (b[i].start), precision);
        EXPECT_NEAR (static_cast<double> (a[i + 3].end), static_cast<double> (b[i].end), precision);
    }
}

// A pass that starts between two host ticks gets a first position rounded by up to half a
// tick, which a grid fixed on that position would keep for the whole pass. Its bars must
// still land where other passes put them, to within a sample: a few samples' difference
// leaves slivers of an older pass in Latest Edits and keeps that pass's segment.
TEST (BarGridWithHostPositions, PassesStartingBetweenTicksFindTheBarLinesToASample)
{
    for (const auto& song : { Song { 120.0, 48000.0, 4, 4 }, Song { 144.0, 48000.0, 3, 4 }, Song { 97.0, 44100.0, 4, 4 },
                              Song { 90.0, 44100.0, 6, 8 } })
        for (const auto report : { BarStartReport::Exact, BarStartReport::BarAhead,
                                   BarStartReport::BarNumberTimesFour, BarStartReport::Absent })
            for (const std::uint32_t blockSize : { 64u, 441u, 2048u })
            {
                const auto where = std::to_string (song.bpm) + " bpm, bar start " + name (report) + ", "
                                 + std::to_string (blockSize) + "-frame blocks";
                const auto at = [&song] (double bars) { return static_cast<std::int64_t> (std::llround (bars * song.exactBarLength())); };

                for (const auto start : { at (1.37), at (0.5) + 7, at (2.61) })
                {
                    Host host { song, 1920.0, report };
                    const auto spans = play (host, { { start, song.barLine (6) } }, blockSize).back().eligibleSpans;
                    ASSERT_FALSE (spans.empty()) << where;

                    for (const auto& span : spans)
                    {
                        const auto bar = static_cast<std::int64_t> (std::llround (static_cast<double> (span.start) / song.exactBarLength()));
                        EXPECT_NEAR (static_cast<double> (span.start), static_cast<double> (song.barLine (bar)), 1.0) << where << ", from " << start;
                        EXPECT_NEAR (static_cast<double> (span.end), static_cast<double> (song.barLine (bar + 1)), 1.0) << where << ", from " << start;
                    }
                }
            }
}

} // namespace
} // namespace tolv::studio::test
