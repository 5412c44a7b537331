// End to end: the built bundle, loaded by JUCE's own VST3 hosting (in this process, or in the
// tools' host program in a process of its own), plays a scripted song while the real capture
// service runs on a temporary library in this process. What ends in the library (song folder,
// revision manifests, segments, both mixes and the Full Mix History) is checked against the
// audio the host played, with bars worked out from the host's own timeline.

#include "CaptureRingPacer.h"
#include "CaptureService.h"
#include "CaptureStateFiles.h"
#include "CaptureTestSupport.h"
#include "ChildProgram.h"
#include "HostedPlugin.h"
#include "ManifestStore.h"
#include "ScopedCaptureNamespace.h"
#include "ScopedUserFolders.h"
#include "SongAssets.h"
#include "SongFolders.h"
#include "SongScript.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace tolv::studio;
using tolv::tools::PlayedPass;
using tolv::tools::SongPerformance;
using tolv::tools::SongScript;
using tolv::studio::test::countActivities;
using tolv::studio::test::filesEndingIn;
using tolv::studio::test::readFloatWave;
using tolv::studio::test::waitUntil;

//==============================================================================
/** Where the scripted host has its bar lines: one tempo and meter from the song's start, each
    line at its quarter-note position's sample rounded, as the host's transport locates. */
struct SongTiming
{
    double sampleRate = 48000.0;
    double bpm = 120.0;
    int numerator = 4;
    int denominator = 4;

    double samplesPerQuarter() const { return sampleRate * 60.0 / bpm; }
    double quartersPerBar() const { return numerator * 4.0 / denominator; }
    double barLength() const { return quartersPerBar() * samplesPerQuarter(); }

    std::int64_t barLine (std::int64_t bar) const
    {
        return std::llround (static_cast<double> (bar) * quartersPerBar() * samplesPerQuarter());
    }
};

/** One bar, or any stretch, of the host's sample timeline: [start, end). */
struct Stretch
{
    std::int64_t start = 0;
    std::int64_t end = 0;
};

std::int64_t endOf (const PlayedPass& pass)
{
    return pass.startSample + static_cast<std::int64_t> (pass.samples.size() / 2);
}

/** The bars (by number from 0) that the pass played from their first sample to their last.
    A host locates and stops on rounded samples, so a line may miss the pass's edge by one. */
std::vector<std::int64_t> barsPlayedWhole (const PlayedPass& pass, const SongTiming& timing)
{
    std::vector<std::int64_t> bars;
    auto bar = std::max<std::int64_t> (0, static_cast<std::int64_t> (std::floor (static_cast<double> (pass.startSample) / timing.barLength())) - 1);

    for (; timing.barLine (bar) < endOf (pass); ++bar)
        if (timing.barLine (bar) >= pass.startSample - 1 && timing.barLine (bar + 1) <= endOf (pass) + 1)
            bars.push_back (bar);

    return bars;
}

//==============================================================================
/** A stretch of one played pass on the timeline, as a mix plays it. */
struct Piece
{
    std::size_t pass = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

/** The complete bars that the library holds for one played pass. */
struct StoredPass
{
    std::size_t pass = 0;
    std::vector<Stretch> bars;
};

std::int64_t framesIn (const std::vector<Piece>& pieces)
{
    std::int64_t frames = 0;
    for (const auto& piece : pieces)
        frames += piece.end - piece.start;
    return frames;
}

/** Pieces in timeline order, those of one pass that follow on seamlessly joined into one. */
std::vector<Piece> joined (std::vector<Piece> pieces)
{
    std::sort (pieces.begin(), pieces.end(), [] (const Piece& a, const Piece& b) { return a.start < b.start; });
    std::vector<Piece> result;

    for (const auto& piece : pieces)
    {
        if (! result.empty() && result.back().pass == piece.pass && result.back().end == piece.start)
            result.back().end = piece.end;
        else
            result.push_back (piece);
    }

    return result;
}

std::vector<Piece> piecesOf (const StoredPass& stored)
{
    std::vector<Piece> pieces;
    for (const auto& bar : stored.bars)
        pieces.push_back ({ stored.pass, bar.start, bar.end });
    return joined (pieces);
}

/** The single stored pass with the most complete-bar audio; equal ones go to the one in fewer
    pieces, then to the later one. */
std::vector<Piece> fullMixPieces (const std::vector<StoredPass>& stored)
{
    std::vector<Piece> best;
    std::int64_t bestFrames = -1;
    auto bestCuts = std::numeric_limits<std::size_t>::max();

    for (const auto& pass : stored)
    {
        const auto pieces = piecesOf (pass);
        const auto frames = framesIn (pieces);
        const auto cuts = pieces.size() - 1;

        if (frames > bestFrames || (frames == bestFrames && cuts <= bestCuts))
        {
            best = pieces;
            bestFrames = frames;
            bestCuts = cuts;
        }
    }

    return best;
}

/** Every stretch of the timeline from the newest stored pass that played it whole. */
std::vector<Piece> latestEditsPieces (const std::vector<StoredPass>& stored)
{
    std::vector<Piece> painted;

    for (const auto& pass : stored)
        for (const auto& bar : pass.bars)
        {
            std::vector<Piece> next;

            for (const auto& old : painted)
            {
                if (old.end <= bar.start || old.start >= bar.end)
                    next.push_back (old);
                else
                {
                    if (old.start < bar.start)
                        next.push_back ({ old.pass, old.start, bar.start });
                    if (old.end > bar.end)
                        next.push_back ({ old.pass, bar.end, old.end });
                }
            }

            next.push_back ({ pass.pass, bar.start, bar.end });
            painted = std::move (next);
        }

    return joined (painted);
}

/** The mix the studio must write for these pieces: the played audio, every piece at its own
    stretch of the output, and each join between two passes blended over at most 5 ms with the
    studio's equal-power crossfade, made of the audio a pass played beyond its piece: ending at
    the join when the later pass played that long before its piece, else starting there when the
    earlier pass played that long after its own, else each side fading on its own. (Two passes
    of seeded noise never hold the same audio, so no join is one recording going on.) */
std::vector<float> expectedMix (const std::vector<Piece>& pieces, const SongPerformance& played, double sampleRate)
{
    const auto longest = std::llround (5.0 * sampleRate / 1000.0);
    const auto at = [&played] (std::size_t pass, std::int64_t position, std::int64_t channel)
    {
        const auto& p = played.passes.at (pass);
        return p.samples.at (static_cast<std::size_t> (2 * (position - p.startSample) + channel));
    };
    const auto gains = [] (std::int64_t k, std::int64_t frames)
    {
        const auto t = (static_cast<double> (k + 1) / static_cast<double> (frames + 1)) * (std::numbers::pi / 2.0);
        return std::pair { static_cast<float> (std::sin (t)), static_cast<float> (std::cos (t)) };
    };

    std::vector<float> mix;
    std::vector<std::int64_t> joinFrames;
    for (const auto& piece : pieces)
    {
        joinFrames.push_back (static_cast<std::int64_t> (mix.size() / 2));
        for (auto t = piece.start; t < piece.end; ++t)
            for (std::int64_t channel = 0; channel < 2; ++channel)
                mix.push_back (at (piece.pass, t, channel));
    }

    const auto set = [&mix] (std::int64_t frame, std::int64_t channel, float value) { mix[static_cast<std::size_t> (2 * frame + channel)] = value; };
    for (std::size_t i = 1; i < pieces.size(); ++i)
    {
        const auto& p = pieces[i - 1];
        const auto& n = pieces[i];
        const auto frames = p.pass == n.pass ? 0 : std::min<std::int64_t> ({ (p.end - p.start) / 2, (n.end - n.start) / 2, longest });
        const auto before = n.start - played.passes.at (n.pass).startSample;
        const auto after = endOf (played.passes.at (p.pass)) - p.end;
        const auto join = joinFrames[i];

        for (std::int64_t k = 0; k < frames; ++k)
        {
            const auto [s, c] = gains (k, frames);
            for (std::int64_t channel = 0; channel < 2; ++channel)
            {
                if (before >= frames)
                    set (join - frames + k, channel,
                         std::fma (at (p.pass, p.end - frames + k, channel), c, at (n.pass, n.start - frames + k, channel) * s));
                else if (after >= frames)
                    set (join + k, channel, std::fma (at (p.pass, p.end + k, channel), c, at (n.pass, n.start + k, channel) * s));
                else
                {
                    set (join - frames + k, channel, at (p.pass, p.end - frames + k, channel) * c);
                    set (join + k, channel, at (n.pass, n.start + k, channel) * s);
                }
            }
        }
    }

    return mix;
}

//==============================================================================
/** Where two sample vectors first differ, for a readable failure. */
std::string firstDifference (const std::vector<float>& actual, const std::vector<float>& expected)
{
    std::ostringstream text;
    text << actual.size() / 2 << " frames, expected " << expected.size() / 2;

    for (std::size_t i = 0; i < std::min (actual.size(), expected.size()); ++i)
        if (std::memcmp (&actual[i], &expected[i], sizeof (float)) != 0)
        {
            text << "; first difference at frame " << i / 2 << ": " << actual[i] << " instead of " << expected[i];
            break;
        }

    return text.str();
}

bool sameSamples (const std::vector<float>& a, const std::vector<float>& b)
{
    return a.size() == b.size() && (a.empty() || std::memcmp (a.data(), b.data(), a.size() * sizeof (float)) == 0);
}

//==============================================================================
/** What a played song left in the library. */
struct LibraryState
{
    fs::path song;
    std::vector<fs::path> revisions;
    CaptureManifest manifest;
};

/** Fixture: a shared-memory namespace and a library of the test's own, the real capture service
    on it, and the built bundle in JUCE's host playing a script while the service captures. */
class HostedCaptureTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tolv::testing::enterTestCaptureNamespace ("tolv-e2e");
        library = folder.path() / "Library";
        fs::create_directories (library);
    }

    void TearDown() override
    {
        host.reset();
        service.reset();
        tolv::testing::leaveTestCaptureNamespace();
    }

    /** Plays the script through the hosted bridge while the service captures, and waits until
        the service has ended every pass: one per played pass, unless plays that follow on
        without a stop make fewer. */
    SongPerformance playWhileCapturing (const SongScript& script, std::uint32_t seed, std::optional<std::size_t> capturedPasses = {})
    {
        startService();

        host = std::make_unique<tolv::tools::HostedPlugin> (juce::File (TOLV_BRIDGE_BUNDLE), script.sampleRate, script.blockSize);
        host->prepare();

        tolv::tools::CaptureRingPacer pacer;
        awaitDiscovery();

        auto performance = tolv::tools::playSong (*host, script, seed, [&pacer] { pacer.waitForRoom(); });
        EXPECT_EQ (pacer.droppedPackets(), 0u);
        EXPECT_EQ (performance.blocksNotPassedThrough, 0);

        awaitPassesEnded (capturedPasses.value_or (performance.passes.size()));
        host->release();
        stopService();
        return performance;
    }

    void startService()
    {
        // The studio's own limits, on a volume with room: the machine's free space is not what
        // these tests are about.
        service = std::make_unique<CaptureService> (library, StorageLimits {}, [] (const fs::path&) { return std::uint64_t { 1 } << 40; });
        service->start();
    }

    void awaitDiscovery() const
    {
        EXPECT_TRUE (waitUntil ([this] { return service->snapshot().connectedBridgeCount == 1; }, std::chrono::seconds (10)))
            << "the service discovers the bridge";
    }

    /** Waits until the studio has ended as many passes as were played, and fails at once when it
        ended more (a pass cut in two). Storing a pass syncs its files: on a disk that other programs
        keep busy that can take seconds a pass, so the limit is generous. */
    void awaitPassesEnded (std::size_t passes) const
    {
        EXPECT_TRUE (waitUntil ([&] { return passesEnded() >= passes; }, std::chrono::seconds (90)))
            << "passes not ended; the studio's log:\n" << describeActivities();
        EXPECT_EQ (passesEnded(), passes) << "the studio's log:\n" << describeActivities();
    }

    /** Stops the service, which stores every open pass, and checks that nothing went wrong. */
    void stopService()
    {
        service->stop();

        for (const auto& activity : service->recentActivities())
            EXPECT_NE (activity.kind, ActivityKind::Problem) << activity.title << ": " << activity.detail;
    }

    std::size_t activitiesTitled (const std::string& title) const
    {
        return static_cast<std::size_t> (countActivities (*service, title));
    }

    std::size_t passesEnded() const { return activitiesTitled ("Pass accepted") + activitiesTitled ("Pass discarded"); }

    std::string describeActivities() const { return tolv::studio::test::describeActivities (*service); }

    /** The one song folder the bridge's song got, and its revisions, newest first. */
    LibraryState libraryState() const
    {
        LibraryState state;
        const auto songs = listSongs (library);
        EXPECT_EQ (songs.size(), 1u);

        if (songs.size() == 1)
        {
            state.song = songs[0].directory;
            state.revisions = revisionManifestsNewestFirst (state.song);

            if (! state.revisions.empty())
                state.manifest = ManifestStore::load (state.revisions.front());
        }

        return state;
    }

    /** The passes that must be stored, in capture order: those that played a bar whole. */
    static std::vector<std::size_t> passesWithWholeBars (const SongPerformance& performance, const SongTiming& timing)
    {
        std::vector<std::size_t> passes;
        for (std::size_t i = 0; i < performance.passes.size(); ++i)
            if (! barsPlayedWhole (performance.passes[i], timing).empty())
                passes.push_back (i);
        return passes;
    }

    /** Each segment of the manifest as the played pass it holds: capture ordinal n is the n-th
        pass with a whole bar. Checks that the segment WAV holds exactly that pass's audio and
        that its spans lie within the pass. */
    static std::vector<StoredPass> storedPasses (const LibraryState& state, const SongPerformance& performance,
                                                 const std::vector<std::size_t>& storable, double sampleRate)
    {
        std::vector<StoredPass> stored;

        for (const auto& segment : state.manifest.segments)
        {
            SCOPED_TRACE ("segment of capture ordinal " + std::to_string (segment.captureOrdinal));

            if (segment.captureOrdinal < 1 || segment.captureOrdinal > storable.size())
            {
                ADD_FAILURE() << "no pass with whole bars has this ordinal";
                continue;
            }

            const auto index = storable[segment.captureOrdinal - 1];
            const auto& pass = performance.passes[index];
            EXPECT_EQ (segment.sampleRate, static_cast<std::uint32_t> (sampleRate));
            EXPECT_EQ (segment.frameCount, pass.samples.size() / 2);
            EXPECT_TRUE (segment.fullMixEligible);
            EXPECT_TRUE (segment.editsEligible);

            const auto wave = readFloatWave (state.song / segment.relativePath);
            EXPECT_TRUE (sameSamples (wave, pass.samples)) << "segment WAV: " << firstDifference (wave, pass.samples);

            StoredPass entry { index, {} };
            for (const auto& span : segment.spans)
            {
                EXPECT_EQ (span.kind, 0u);
                EXPECT_EQ (span.timelineStart - static_cast<std::int64_t> (span.sourceOffset), pass.startSample) << "span source";
                entry.bars.push_back ({ span.timelineStart, span.timelineEnd });
            }

            // Bars outside the pass have no played audio to compare the mixes with.
            const auto insidePass = [&pass] (const Stretch& bar) { return bar.start >= pass.startSample && bar.end <= endOf (pass); };
            EXPECT_TRUE (std::all_of (entry.bars.begin(), entry.bars.end(), insidePass));

            if (std::all_of (entry.bars.begin(), entry.bars.end(), insidePass))
                stored.push_back (std::move (entry));
        }

        return stored;
    }

    /** Both mixes on disk against the mixes of the stored passes, sample for sample. */
    static void expectMixes (const LibraryState& state, const std::vector<StoredPass>& stored,
                             const SongPerformance& performance, double sampleRate)
    {
        const auto full = readFloatWave (latestFullMixPath (state.song));
        const auto fullExpected = expectedMix (fullMixPieces (stored), performance, sampleRate);
        EXPECT_FALSE (full.empty());
        EXPECT_TRUE (sameSamples (full, fullExpected)) << "Latest Full Mix: " << firstDifference (full, fullExpected);

        const auto edits = readFloatWave (latestEditsPath (state.song));
        const auto editsExpected = expectedMix (latestEditsPieces (stored), performance, sampleRate);
        EXPECT_FALSE (edits.empty());
        EXPECT_TRUE (sameSamples (edits, editsExpected)) << "Latest Edits: " << firstDifference (edits, editsExpected);
    }

    const tolv::testing::ScopedUserFolders users;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    tolv::studio::test::TemporaryFolder folder;
    fs::path library;
    std::unique_ptr<CaptureService> service;
    std::unique_ptr<tolv::tools::HostedPlugin> host;
};

//==============================================================================
// A host that reports exact positions, 3/4 at 144 bpm and 48 kHz (a bar is 60000 samples),
// 64-frame blocks. The passes, by bars from 1: 1-4; 3 to the middle of 5; a loop over 2-3
// played twice while recording; a pass without a whole bar; 6-7; and 4-8, the longest, which
// replaces the Full Mix (the old one goes to the history) and most of Latest Edits.
class SongInLibraryTest : public HostedCaptureTest
{
protected:
    static constexpr const char* song = "rate 48000\n"
                                        "block 64\n"
                                        "tempo 144\n"
                                        "meter 3 4\n"
                                        "play 4\n"
                                        "stop 0.2\n"
                                        "locate 3\n"
                                        "play 2.5\n"
                                        "stop 0.2\n"
                                        "record on\n"
                                        "loop 2 4 2\n"
                                        "stop 0.2\n"
                                        "record off\n"
                                        "locate 1.5\n"
                                        "play 1\n"
                                        "stop 0.2\n"
                                        "locate 6\n"
                                        "play 2\n"
                                        "stop 0.2\n"
                                        "locate 4\n"
                                        "play 5\n"
                                        "stop 0.2\n";
    static constexpr std::uint32_t seed = 5;

    /** Everything the song leaves in the library, against what the host played. */
    void expectSongInLibrary (const SongPerformance& performance) const
    {
        const SongTiming timing { 48000.0, 144.0, 3, 4 };
        ASSERT_EQ (performance.passes.size(), 7u);

        const auto storable = passesWithWholeBars (performance, timing);
        EXPECT_EQ (storable, (std::vector<std::size_t> { 0, 1, 2, 3, 5, 6 })) << "the pass inside bars 1 and 2 has no whole bar";
        EXPECT_EQ (activitiesTitled ("Pass discarded"), 1u);

        const auto state = libraryState();
        ASSERT_FALSE (state.song.empty());
        EXPECT_TRUE (fs::is_regular_file (state.song / ".tolv-song-id"));
        EXPECT_EQ (state.revisions.size(), 1u) << "no timing change, so one revision";
        EXPECT_EQ (loadCaptureOrdinal (state.song), storable.size());

        const auto stored = storedPasses (state, performance, storable, timing.sampleRate);

        // Every stored pass holds exactly the bars it played whole, on the host's bar lines.
        for (const auto& pass : stored)
        {
            std::vector<std::int64_t> starts;
            for (const auto& bar : pass.bars)
            {
                EXPECT_EQ (bar.end - bar.start, 60000);
                starts.push_back (bar.start);
            }

            std::vector<std::int64_t> expected;
            for (const auto bar : barsPlayedWhole (performance.passes[pass.pass], timing))
                expected.push_back (timing.barLine (bar));

            EXPECT_EQ (starts, expected) << "pass " << pass.pass;
        }

        // Kept: the first pass (bar 1 of Latest Edits), the second loop pass (bars 2 and 3) and
        // the last pass (the Full Mix, bars 4 to 8). The others are wholly replaced in both mixes.
        std::vector<std::size_t> kept;
        for (const auto& pass : stored)
            kept.push_back (pass.pass);
        EXPECT_EQ (kept, (std::vector<std::size_t> { 0, 3, 6 }));

        EXPECT_EQ (filesEndingIn (state.song / "segments", ".wav").size(), 3u) << "replaced segments are deleted";
        EXPECT_TRUE (filesEndingIn (state.song, ".partial").empty());

        expectMixes (state, stored, performance, timing.sampleRate);
        EXPECT_EQ (readFloatWave (latestFullMixPath (state.song)).size() / 2, 5u * 60000u);

        // The Full Mix that the last pass replaced, bars 1 to 4 of the first pass, is in the history.
        const auto history = filesEndingIn (state.song / "Full Mix History", ".wav");
        ASSERT_EQ (history.size(), 1u);
        const auto oldFull = expectedMix ({ { 0, 0, 4 * 60000 } }, performance, timing.sampleRate);
        const auto archived = readFloatWave (history[0]);
        EXPECT_TRUE (sameSamples (archived, oldFull)) << "archived Full Mix: " << firstDifference (archived, oldFull);

        const auto stamp = loadTimingMetadata (state.song);
        EXPECT_EQ (stamp.bpm, 144.0);
        EXPECT_EQ (stamp.numerator, 3);
        EXPECT_EQ (stamp.denominator, 4);
    }

    /** The passes as the host program prints them ("pass", index, first sample, first quarter
        note, frames), with their audio from the file it wrote, the passes one after another. */
    static SongPerformance performanceOfHostProgram (const fs::path& printed, const fs::path& played)
    {
        SongPerformance performance;
        const auto audio = readSamples (played);
        std::istringstream lines (tolv::studio::test::readFile (printed));
        std::string line;
        std::size_t used = 0;

        while (std::getline (lines, line))
        {
            // The program names its song on a line of its own before the passes.
            std::istringstream fields (line);
            std::string word;
            std::size_t index = 0;
            std::size_t frames = 0;
            PlayedPass pass;

            if (! (fields >> word) || word != "pass")
                continue;

            const bool whole = static_cast<bool> (fields >> index >> pass.startSample >> pass.startPpq >> frames);
            EXPECT_TRUE (whole) << "a pass line: " << line;

            if (! whole || used + 2 * frames > audio.size())
                break;

            pass.samples.assign (audio.begin() + static_cast<std::ptrdiff_t> (used), audio.begin() + static_cast<std::ptrdiff_t> (used + 2 * frames));
            used += 2 * frames;
            performance.passes.push_back (pass);
        }

        EXPECT_EQ (used, audio.size()) << "every played sample belongs to a printed pass";
        return performance;
    }

    static std::vector<float> readSamples (const fs::path& file)
    {
        const auto bytes = tolv::studio::test::readFile (file);
        std::vector<float> samples (bytes.size() / sizeof (float));
        std::memcpy (samples.data(), bytes.data(), samples.size() * sizeof (float));
        return samples;
    }
};

TEST_F (SongInLibraryTest, PlayedInTheHostItEndsInTheLibraryWithBothMixesEqualToThePlayedAudio)
{
    expectSongInLibrary (playWhileCapturing (SongScript::parse (song), seed));
}

// The same song from the test host program in a process of its own, as a DAW plays beside the
// studio: only shared memory joins the two.
TEST_F (SongInLibraryTest, PlayedByTheHostProgramInItsOwnProcessItEndsInTheLibraryTheSameWay)
{
    const auto script = folder.path() / "song.txt";
    const auto gate = folder.path() / "go";
    const auto printed = folder.path() / "passes.txt";
    const auto played = folder.path() / "played.f32";
    tolv::studio::test::writeFile (script, song);

    startService();
    tolv::studio::test::ChildProgram hostProgram ({ TOLV_VST3_HOST, TOLV_BRIDGE_BUNDLE, script.string(), "--seed", std::to_string (seed),
                                             "--played", played.string(), "--await", gate.string(), "--pace" },
                                           printed);
    awaitDiscovery();
    tolv::studio::test::writeFile (gate, "");
    ASSERT_EQ (hostProgram.wait(), 0) << "the host program plays the song with every block passed through and no packet dropped";

    const auto performance = performanceOfHostProgram (printed, played);
    awaitPassesEnded (performance.passes.size());
    stopService();
    expectSongInLibrary (performance);
}

//==============================================================================
// The host prepares the plug-in again between two passes (as a DAW does when its buffer size
// changes): the plug-in announces a new endpoint for the same song, and the studio adds the
// passes of both endpoints to the one song folder, revision and pair of mixes. 4/4, 120 bpm,
// 48 kHz: the first connection plays bars 1-3, the second bars 2-4.
TEST_F (HostedCaptureTest, PassesOfOneSongAcrossAPrepareEndInOneSongFolder)
{
    const std::string settings = "rate 48000\nblock 128\ntempo 120\nmeter 4 4\n";
    const auto first = SongScript::parse (settings + "play 3\nstop 0.2\n");
    const auto second = SongScript::parse (settings + "locate 2\nplay 3\nstop 0.2\n");
    startService();

    host = std::make_unique<tolv::tools::HostedPlugin> (juce::File (TOLV_BRIDGE_BUNDLE), first.sampleRate, first.blockSize);
    SongPerformance performance;

    for (const auto& [script, seed] : { std::pair { &first, 21u }, std::pair { &second, 22u } })
    {
        host->prepare();
        tolv::tools::CaptureRingPacer pacer;
        const auto connections = activitiesTitled ("Bridge connected") + 1;
        EXPECT_TRUE (waitUntil ([&] { return activitiesTitled ("Bridge connected") == connections; }, std::chrono::seconds (10)));

        auto played = tolv::tools::playSong (*host, *script, seed, [&pacer] { pacer.waitForRoom(); });
        EXPECT_EQ (pacer.droppedPackets(), 0u);
        performance.passes.insert (performance.passes.end(), played.passes.begin(), played.passes.end());
        awaitPassesEnded (performance.passes.size());
        host->release();
    }

    stopService();

    const SongTiming timing { 48000.0, 120.0, 4, 4 };
    const auto state = libraryState();
    ASSERT_FALSE (state.song.empty());
    EXPECT_EQ (state.revisions.size(), 1u);

    const auto stored = storedPasses (state, performance, { 0, 1 }, timing.sampleRate);
    ASSERT_EQ (stored.size(), 2u) << "both passes are in a mix";

    const std::vector<std::vector<std::int64_t>> barStarts { { 0, 96000, 192000 }, { 96000, 192000, 288000 } };
    for (const auto& pass : stored)
    {
        std::vector<std::int64_t> starts;
        for (const auto& bar : pass.bars)
            starts.push_back (bar.start);
        EXPECT_EQ (starts, barStarts[pass.pass]);
    }

    expectMixes (state, stored, performance, timing.sampleRate);
    EXPECT_EQ (fullMixPieces (stored).front().pass, 1u) << "as long as the first, in as few pieces, and newer";
}

//==============================================================================
/** The audio the host played over [start, end) of its timeline, from passes that follow on
    from each other without a stop, as the capture sees them: one run. */
std::vector<float> playedBetween (const SongPerformance& performance, std::int64_t start, std::int64_t end)
{
    std::vector<float> samples;

    for (const auto& pass : performance.passes)
    {
        const auto from = std::max (start, pass.startSample);
        const auto to = std::min (end, endOf (pass));

        if (from < to)
            samples.insert (samples.end(), pass.samples.begin() + 2 * (from - pass.startSample), pass.samples.begin() + 2 * (to - pass.startSample));
    }

    return samples;
}

// 4/4 at 48 kHz, played without a stop: bars 1-2 at 120 bpm (96000 samples each), a tempo
// change on the bar line to 160 bpm (72000) for bars 3-4 and the first half of bar 5, then a
// change in the middle of bar 5 to 100 bpm (115200) up to the end of bar 7. The change on the
// bar line keeps the pass; the one inside the bar ends it and starts a new revision, whose
// mixes start afresh with the bars played after it; the older revision keeps bars 1-4.
TEST_F (HostedCaptureTest, ATempoChangeInsideABarStartsANewRevisionWithMixesOfItsOwn)
{
    const auto script = SongScript::parse ("rate 48000\nblock 64\ntempo 120\nmeter 4 4\n"
                                           "play 2\ntempo 160\nplay 2\nplay 0.5\ntempo 100\nplay 2.5\nstop 0.2\n");
    const auto performance = playWhileCapturing (script, 9, 2);
    ASSERT_EQ (endOf (performance.passes.back()), 660000);

    const auto state = libraryState();
    ASSERT_EQ (state.revisions.size(), 2u);
    EXPECT_EQ (activitiesTitled ("Pass accepted"), 2u) << describeActivities();

    const auto older = ManifestStore::load (state.revisions.back());
    const auto& newer = state.manifest;
    EXPECT_EQ (older.projectId, newer.projectId);
    ASSERT_EQ (older.segments.size(), 1u);
    ASSERT_EQ (newer.segments.size(), 1u);

    const auto spansOf = [] (const ImmutableSourceSegment& segment) {
        std::vector<std::pair<std::int64_t, std::int64_t>> spans;
        for (const auto& span : segment.spans)
            spans.emplace_back (span.timelineStart, span.timelineEnd);
        return spans;
    };

    using Spans = std::vector<std::pair<std::int64_t, std::int64_t>>;
    EXPECT_EQ (spansOf (older.segments[0]), (Spans { { 0, 96000 }, { 96000, 192000 }, { 192000, 264000 }, { 264000, 336000 } }));
    EXPECT_EQ (spansOf (newer.segments[0]), (Spans { { 429600, 544800 }, { 544800, 660000 } }));

    EXPECT_EQ (filesEndingIn (state.song / "segments", ".wav").size(), 2u) << "the older revision keeps its segment";
    const auto olderWave = readFloatWave (state.song / older.segments[0].relativePath);
    const auto newerWave = readFloatWave (state.song / newer.segments[0].relativePath);
    EXPECT_TRUE (sameSamples (olderWave, playedBetween (performance, 0, 372000))) << "the pass up to the change";
    EXPECT_TRUE (sameSamples (newerWave, playedBetween (performance, 372000, 660000))) << "the pass from the change";

    const auto mix = playedBetween (performance, 429600, 660000);
    const auto full = readFloatWave (latestFullMixPath (state.song));
    const auto edits = readFloatWave (latestEditsPath (state.song));
    EXPECT_TRUE (sameSamples (full, mix)) << "Latest Full Mix: " << firstDifference (full, mix);
    EXPECT_TRUE (sameSamples (edits, mix)) << "Latest Edits: " << firstDifference (edits, mix);
    EXPECT_EQ (loadTimingMetadata (state.song).bpm, 100.0);
}

//==============================================================================
/** A host's habits and the song's timing: positions rounded to 1/ppqGrid of a beat, and the
    bar start reported exactly, a bar ahead, as the bar number times four quarters, or not at all. */
struct HostHabits
{
    const char* name;
    double sampleRate;
    int blockSize;
    double bpm;
    int numerator;
    int denominator;
    int ppqGrid;
    const char* barStart;
};

void PrintTo (const HostHabits& habits, std::ostream* out) { *out << habits.name; }

class RoundingHostCaptureTest : public HostedCaptureTest, public ::testing::WithParamInterface<HostHabits>
{
};

// Bars from 1: A plays 1-3; B starts off the host's tick grid inside bar 2 and plays whole
// bars 3 and 4; a loop plays 3-4 twice (C, D); E plays 9-14, long enough to drift if bar lines
// followed the rounded positions; F plays from the middle of bar 12, so only 13 whole.
TEST_P (RoundingHostCaptureTest, ASongEndsInTheLibraryWithTheBarsEachPassPlayedWholeInBothMixes)
{
    const auto& habits = GetParam();
    std::ostringstream text;
    text << "rate " << habits.sampleRate << "\nblock " << habits.blockSize << "\ntempo " << habits.bpm << "\nmeter "
         << habits.numerator << ' ' << habits.denominator << "\nppqgrid " << habits.ppqGrid << "\nbarstart " << habits.barStart
         << "\nplay 3\nstop 0.1\nlocate 2.37\nplay 2.7\nstop 0.1\nrecord on\nloop 3 5 2\nstop 0.1\nrecord off\n"
            "locate 9\nplay 6\nstop 0.1\nlocate 12.5\nplay 2\nstop 0.1\n";
    const SongTiming timing { habits.sampleRate, habits.bpm, habits.numerator, habits.denominator };
    const auto performance = playWhileCapturing (SongScript::parse (text.str()), 11);
    ASSERT_EQ (performance.passes.size(), 6u);

    const std::vector<std::vector<std::int64_t>> wholeBars { { 0, 1, 2 }, { 2, 3 }, { 2, 3 }, { 2, 3 }, { 8, 9, 10, 11, 12, 13 }, { 12 } };
    for (std::size_t i = 0; i < wholeBars.size(); ++i)
        ASSERT_EQ (barsPlayedWhole (performance.passes[i], timing), wholeBars[i]) << "the script plays pass " << i;

    const auto storable = passesWithWholeBars (performance, timing);
    const auto state = libraryState();
    ASSERT_FALSE (state.song.empty());
    EXPECT_EQ (state.revisions.size(), 1u) << "no timing change, so one revision";
    EXPECT_EQ (activitiesTitled ("Pass accepted"), storable.size()) << describeActivities();
    EXPECT_EQ (loadCaptureOrdinal (state.song), storable.size());

    // Each stored pass holds the bars it played whole, on the host's bar lines to within the
    // rounding of a sample, also B, whose first position the host rounded by a fraction of a tick.
    constexpr double tolerance = 2.0;
    const auto stored = storedPasses (state, performance, storable, timing.sampleRate);
    std::set<std::size_t> kept;

    for (const auto& pass : stored)
    {
        SCOPED_TRACE ("pass " + std::to_string (pass.pass));
        kept.insert (pass.pass);
        const auto& bars = wholeBars[pass.pass];
        ASSERT_EQ (pass.bars.size(), bars.size());

        for (std::size_t i = 0; i < bars.size(); ++i)
        {
            EXPECT_NEAR (static_cast<double> (pass.bars[i].start), static_cast<double> (timing.barLine (bars[i])), tolerance);
            EXPECT_NEAR (static_cast<double> (pass.bars[i].end), static_cast<double> (timing.barLine (bars[i] + 1)), tolerance);
        }
    }

    // The Full Mix is E, the longest pass; Latest Edits takes bars 1-2 from A, 3-4 from D,
    // 9-12 and 14 from E and 13 from F: ten bars. B and C are wholly replaced, so their
    // segments are gone: passes over the same bar agree where it starts.
    EXPECT_EQ (kept, (std::set<std::size_t> { 0, 3, 4, 5 }));
    EXPECT_EQ (filesEndingIn (state.song / "segments", ".wav").size(), 4u);

    const auto full = fullMixPieces (stored);
    ASSERT_FALSE (full.empty());
    EXPECT_EQ (full.front().pass, 4u);
    EXPECT_NEAR (static_cast<double> (framesIn (full)), 6.0 * timing.barLength(), 2.0 * tolerance);
    EXPECT_NEAR (static_cast<double> (framesIn (latestEditsPieces (stored))), 10.0 * timing.barLength(), 2.0 * tolerance);

    expectMixes (state, stored, performance, timing.sampleRate);
}

INSTANTIATE_TEST_SUITE_P (
    Hosts, RoundingHostCaptureTest,
    ::testing::Values (HostHabits { "FourFour120Exact", 48000.0, 64, 120.0, 4, 4, 1920, "exact" },
                       HostHabits { "FourFour120Ahead", 48000.0, 32, 120.0, 4, 4, 1920, "ahead" },
                       HostHabits { "FourFour97FourQuarters", 44100.0, 100, 97.0, 4, 4, 1920, "fourquarters" },
                       HostHabits { "FourFour97Absent", 44100.0, 512, 97.0, 4, 4, 960, "absent" },
                       HostHabits { "ThreeFour144Exact", 48000.0, 64, 144.0, 3, 4, 1920, "exact" },
                       HostHabits { "ThreeFour120Ahead", 48000.0, 128, 120.0, 3, 4, 1920, "ahead" },
                       HostHabits { "ThreeFour90FourQuarters", 44100.0, 256, 90.0, 3, 4, 960, "fourquarters" },
                       HostHabits { "ThreeFour97Absent", 44100.0, 1024, 97.0, 3, 4, 1920, "absent" },
                       HostHabits { "SevenEight200FourQuarters", 48000.0, 4096, 200.0, 7, 8, 1920, "fourquarters" },
                       HostHabits { "SixEight60Ahead", 44100.0, 32, 60.0, 6, 8, 960, "ahead" }),
    [] (const ::testing::TestParamInfo<HostHabits>& param) { return std::string (param.param.name); });

} // namespace
