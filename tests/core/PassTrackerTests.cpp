// The pass tracker on its own, fed packets in the test's process: how passes end, what a
// stored pass leaves on disk when the process stops after any of its commit points, the
// segment size limit, mixes rebuilt at set-up and the errors of a pass's manifest record.

#include "PassTrackerTestSupport.h"

#include "FileReleaser.h"
#include "MixRenderer.h"
#include "SongAssets.h"

#include <fcntl.h>
#include <optional>
#include <sys/wait.h>

namespace tolv::studio::test
{
namespace
{

using CommitPoint = PassTracker::CommitPoint;

//==============================================================================
struct PassEnd
{
    const char* name;
    std::function<void (PassTrackerTest&, Host&, PassTracker&)> end;
    const char* outcome;    // the activity the end logs

    friend void PrintTo (const PassEnd& end, std::ostream* out) { *out << end.name; }
};

class PassTrackerEnds : public PassTrackerTest, public ::testing::WithParamInterface<PassEnd>
{
};

TEST_P (PassTrackerEnds, KeepTheCompleteBarsOrDiscardThePass)
{
    auto tracker = open();
    play (*tracker, 0, 2 * bar + 2400, 1);
    EXPECT_TRUE (tracker->isCapturing());
    EXPECT_TRUE (tracker->hasOpenPass());

    GetParam().end (*this, host, *tracker);
    EXPECT_FALSE (tracker->hasOpenPass());
    EXPECT_EQ (count (GetParam().outcome), 1) << log();
    EXPECT_TRUE (filesEndingIn (song, ".partial").empty());

    if (std::string (GetParam().outcome).starts_with ("Pass accepted"))
    {
        EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (1, 0, 2 * bar));
        EXPECT_EQ (readFloatWave (latestEditsPath (song)), playedAudio (1, 0, 2 * bar));
    }
    else
    {
        EXPECT_TRUE (filesEndingIn (song / "segments", ".wav").empty());
        EXPECT_FALSE (fs::exists (latestFullMixPath (song)));
    }
}

INSTANTIATE_TEST_SUITE_P (
    Table, PassTrackerEnds,
    ::testing::Values (
        PassEnd { "Stop", [] (PassTrackerTest& fixture, Host&, PassTracker& p) { fixture.stop (p); }, "Pass accepted / 2 complete bars" },
        PassEnd { "GapAtStop", [] (PassTrackerTest& fixture, Host& h, PassTracker& p) { ++h.sequence; fixture.stop (p); },
                  "Pass accepted / 2 complete bars" },
        PassEnd { "InvalidPacket",
                  [] (PassTrackerTest& fixture, Host& h, PassTracker& p)
                  {
                      auto packet = std::make_unique<SharedCapturePacket> (h.playing (2 * bar + 2400, 16, 1));
                      packet->channelCount = 1;
                      p.consume (*packet, Clock::now());
                      EXPECT_EQ (fixture.count ("Capture interrupted / Invalid Bridge packet"), 1);
                  },
                  "Pass accepted / 2 complete bars" },
        PassEnd { "PositionGap",
                  [] (PassTrackerTest& fixture, Host&, PassTracker& p)
                  {
                      fixture.play (p, 3 * bar + 100, 480, 1);
                      p.finish ("TOLV Studio stopped", CaptureEndReason::StreamEnded);
                  },
                  "Pass accepted / 2 complete bars" },
        PassEnd { "TimingChangeOffTheBarLine",
                  [] (PassTrackerTest& fixture, Host& h, PassTracker& p)
                  {
                      h.bpm = 120.0;
                      fixture.play (p, 2 * bar + 2400, 480, 1);
                      EXPECT_EQ (revisionManifestsNewestFirst (fixture.song).size(), 2u);
                      p.finish ("TOLV Studio stopped", CaptureEndReason::StreamEnded);
                  },
                  "Pass accepted / 2 complete bars" },
        PassEnd { "SilenceOverOneSecond",
                  [] (PassTrackerTest&, Host&, PassTracker& p)
                  {
                      p.endIfStreamEnded (Clock::now() + std::chrono::milliseconds (900));
                      EXPECT_TRUE (p.hasOpenPass());
                      p.endIfStreamEnded (Clock::now() + std::chrono::milliseconds (1100));
                  },
                  "Pass accepted / 2 complete bars" },
        PassEnd { "Disconnect", [] (PassTrackerTest&, Host&, PassTracker& p) { p.finish ("Bridge disconnected", CaptureEndReason::StreamEnded); },
                  "Pass accepted / 2 complete bars" },
        PassEnd { "SongIdentityChanged",
                  [] (PassTrackerTest&, Host&, PassTracker& p) { p.finish ("Song identity changed", CaptureEndReason::Cancelled); },
                  "Pass discarded / No complete bar \xC2\xB7 Song identity changed" },
        PassEnd { "Pause", [] (PassTrackerTest&, Host&, PassTracker& p) { p.setSuspended (true); },
                  "Pass discarded / No complete bar \xC2\xB7 Capture paused" }),
    [] (const auto& end) { return std::string (end.param.name); });

TEST_F (PassTrackerTest, ASuspendedTrackerDropsPacketsAndCapturesAgainOnceResumed)
{
    auto tracker = open();
    tracker->setSuspended (true);
    play (*tracker, 0, 2 * bar + 100, 1);
    stop (*tracker);
    EXPECT_TRUE (activities.empty()) << log();

    tracker->setSuspended (false);
    play (*tracker, 0, 2 * bar + 100, 2);
    stop (*tracker);
    EXPECT_EQ (count ("Pass accepted / 2 complete bars"), 1) << log();
    EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (2, 0, 2 * bar));
}

/** A file of the folder, open for writing, to hand to a releaser. */
FileToRemove fileToRemove (const fs::path& folder, const std::string& name)
{
    return { FileDescriptor (::open (folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), name,
             FileDescriptor (::open ((folder / name).c_str(), O_RDWR | O_CLOEXEC)) };
}

TEST (FileReleaser, ClosesWhatItWasGivenAtTheLatestWhenItGoes)
{
    TemporaryFolder folder;
    std::vector<int> descriptors;
    {
        FileReleaser releaser;
        for (int i = 0; i < 3; ++i)
        {
            const auto name = "replaced-" + std::to_string (i) + ".partial";
            writeFile (folder.path() / name, "old mix");
            auto file = fileToRemove (folder.path(), name);
            ASSERT_TRUE (file.file);
            descriptors.push_back (file.file.get());
            releaser.remove (std::move (file));
        }
        releaser.remove ({});
    }

    for (const auto descriptor : descriptors)
        EXPECT_EQ (::fcntl (descriptor, F_GETFD), -1) << "descriptor " << descriptor << " is still open";
}

TEST (FileReleaser, RemovesAFileItWasGivenButNotAnotherThatTookItsName)
{
    TemporaryFolder folder;

    // The first file's name was taken by another file meanwhile; the second is handed over last.
    writeFile (folder.path() / "taken.partial", "stopped render");
    auto renamedAside = fileToRemove (folder.path(), "taken.partial");
    writeFile (folder.path() / "other", "another file");
    fs::rename (folder.path() / "other", folder.path() / "taken.partial");
    writeFile (folder.path() / "stopped.partial", std::string (40 << 20, 'x'));

    FileReleaser releaser;
    releaser.remove (std::move (renamedAside));
    releaser.remove (fileToRemove (folder.path(), "stopped.partial"));

    EXPECT_TRUE (waitUntil ([&] { return ! fs::exists (folder.path() / "stopped.partial"); }));
    EXPECT_EQ (readFile (folder.path() / "taken.partial"), "another file");
}

// A render cut short (a kill, a stop, a failure) after it made the current mix its spare leaves the
// spare a second name of the mix: the next update removes that spare through the releaser before
// it renders, and the mix, still in place, must stay whole however long the render takes.
TEST (FileReleaser, RemovesANameButLeavesTheFileWholeWhileAnotherNameReachesIt)
{
    TemporaryFolder folder;
    const auto mix = folder.path() / "Latest Edits.wav";
    const std::string mixBytes (40 << 20, 'm');
    writeFile (mix, mixBytes);
    const auto kept = folder.path() / "Latest Edits.wav.0123456789abcdef.tmp";
    ASSERT_EQ (::link (mix.c_str(), kept.c_str()), 0);

    FileReleaser releaser;
    releaser.remove (fileToRemove (folder.path(), kept.filename().string()));

    EXPECT_TRUE (waitUntil ([&] { return ! fs::exists (kept); }));
    EXPECT_EQ (fs::file_size (mix), mixBytes.size()) << "the mix in place was cut";
    EXPECT_TRUE (readFile (mix) == mixBytes);
}

//==============================================================================
/** Whether the file is a float WAV whose header sizes match its length, and its samples. */
std::optional<std::vector<float>> playableWave (const fs::path& file)
{
    const auto bytes = readFile (file);
    if (bytes.size() <= 56 || bytes.compare (0, 4, "RIFF") != 0)
        return std::nullopt;

    std::uint32_t dataBytes = 0;
    std::memcpy (&dataBytes, bytes.data() + 52, sizeof dataBytes);
    if (dataBytes != bytes.size() - 56)
        return std::nullopt;

    return readFloatWave (file);
}

struct Interruption
{
    CommitPoint point;
    bool processStops;    // else the commit point throws
    bool sparesKnown;     // the spare of Latest Edits has its record, so the store writes it in place

    friend void PrintTo (const Interruption& i, std::ostream* out)
    {
        *out << "point " << static_cast<int> (i.point) << (i.processStops ? " stop" : " throw") << (i.sparesKnown ? " spares" : "");
    }
};

class PassTrackerCommitPoints : public PassTrackerTest, public ::testing::WithParamInterface<Interruption>
{
protected:
    /** Every manifest loads and every segment a manifest names exists. */
    void expectCompleteManifests() const
    {
        for (const auto& file : filesEndingIn (song, ".manifest"))
        {
            CaptureManifest manifest;
            ASSERT_NO_THROW (manifest = ManifestStore::load (file)) << file;
            for (const auto& segment : manifest.segments)
                EXPECT_TRUE (fs::is_regular_file (song / segment.relativePath)) << file << " names " << segment.relativePath;
        }
    }

    /** What must hold wherever a store stopped: complete manifests, and each mix is the
        previous one or the new one and plays. */
    void expectConsistentLibrary (const std::vector<float>& previous, const std::vector<float>& next) const
    {
        expectCompleteManifests();

        for (const auto& mix : { latestFullMixPath (song), latestEditsPath (song) })
        {
            const auto samples = playableWave (mix);
            ASSERT_TRUE (samples.has_value()) << mix << " does not play";
            EXPECT_TRUE (*samples == previous || *samples == next) << mix << " is neither the previous nor the new mix";
        }
    }

    /** The second pass, stopped or thrown out of at the commit point. */
    void storeInterrupted (const Interruption& interruption)
    {
        auto s = services();
        s.afterCommitPoint = [interruption] (CommitPoint point)
        {
            if (point != interruption.point)
                return;
            if (interruption.processStops)
                ::_exit (0);
            throw std::runtime_error ("interrupted");
        };

        auto tracker = open (std::move (s));
        play (*tracker, 0, 4 * bar + 100, 2);
        stop (*tracker);
    }
};

TEST_P (PassTrackerCommitPoints, AStoreStoppedAfterAnyCommitPointLeavesALibraryThatLoadsAndCapturesOn)
{
    {
        auto tracker = open();
        play (*tracker, 0, 3 * bar + 100, 1);
        stop (*tracker);
    }

    // The first Latest Edits was copied into its spare; without the record, what that holds is unknown.
    if (! GetParam().sparesKnown)
        fs::remove (spareRecordPath (latestEditsPath (song)));
    const auto previous = playedAudio (1, 0, 3 * bar);
    const auto next = playedAudio (2, 0, 4 * bar);

    if (GetParam().processStops)
    {
        const auto child = ::fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            try
            {
                storeInterrupted (GetParam());
            }
            catch (...)
            {
            }
            ::_exit (1);    // the commit point was never reached
        }

        int status = 0;
        ::waitpid (child, &status, 0);
        ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "the store did not reach the commit point";

        // The studio starts again, with nothing but what the stopped one left on disk.
        mixes = MixUpdater();
    }
    else if (GetParam().point == CommitPoint::EditsSpareWritten)
    {
        // A mix whose update fails stays as it was, and the pass is stored all the same.
        EXPECT_NO_THROW (storeInterrupted (GetParam()));
    }
    else
    {
        EXPECT_THROW (storeInterrupted (GetParam()), std::runtime_error);
    }

    expectConsistentLibrary (previous, next);

    // The studio starts again on the library: its start-up clean-up, then the song's set-up.
    storage.cleanup ({});
    activities.clear();
    auto tracker = open();
    expectConsistentLibrary (previous, next);

    const auto recorded = ! tracker->currentRevision().segments.empty()
                       && tracker->currentRevision().segments.back().frameCount == 4 * bar + 100;
    if (recorded)
    {
        EXPECT_EQ (readFloatWave (latestFullMixPath (song)), next);
        EXPECT_EQ (readFloatWave (latestEditsPath (song)), next);
    }

    // Two more passes: the second writes into the spare the first left, whatever was left before.
    play (*tracker, 4 * bar, bar + 100, 3);
    stop (*tracker);
    play (*tracker, 5 * bar, bar + 100, 4);
    stop (*tracker);
    EXPECT_EQ (count ("Pass accepted / 1 complete bar"), 2) << log();
    expectCompleteManifests();
    const auto reference = folder.path() / "reference.wav";
    MixRenderer::render (MixPlanner::latestEdits (tracker->currentRevision()), song, reference, 4800, 5.0);
    EXPECT_TRUE (readFile (latestEditsPath (song)) == readFile (reference)) << "Latest Edits is not the render of its plan";
}

std::vector<Interruption> everyInterruption()
{
    std::vector<Interruption> all;
    for (int point = 0; point <= static_cast<int> (CommitPoint::RenderRulesMarked); ++point)
        for (const bool spares : { false, true })
        {
            // Without a spare on record, a mix is rendered anew and never waits in its spare.
            const auto at = static_cast<CommitPoint> (point);
            if (! spares && at == CommitPoint::EditsSpareWritten)
                continue;

            for (const bool stops : { true, false })
                all.push_back ({ at, stops, spares });
        }
    return all;
}

INSTANTIATE_TEST_SUITE_P (Every, PassTrackerCommitPoints, ::testing::ValuesIn (everyInterruption()),
                          [] (const auto& i)
                          {
                              return "Point" + std::to_string (static_cast<int> (i.param.point)) + (i.param.processStops ? "Stop" : "Throw")
                                   + (i.param.sparesKnown ? "WithSpares" : "");
                          });

//==============================================================================
/** Host blocks of this many frames: with 512 a bar line falls inside a packet, with 480 every
    bar line falls between two packets. */
class PassTrackerSegmentLimit : public PassTrackerTest, public ::testing::WithParamInterface<std::uint32_t>
{
};

TEST_P (PassTrackerSegmentLimit, APassLongerThanASegmentCanHoldGoesOnInTheNextOneAndKeepsEveryBar)
{
    auto s = services();
    s.segmentDataLimit = 120000;    // 15000 frames: a bar line falls into the last eighth
    auto tracker = open (std::move (s));

    play (*tracker, 0, 10 * bar + 100, 1, GetParam());
    stop (*tracker);

    EXPECT_EQ (count ("Pass accepted / 3 complete bars"), 3) << log();
    EXPECT_EQ (count ("Pass accepted / 1 complete bar"), 1) << log();

    // Every bar of the pass is in exactly one segment, whose audio at the span is the bar's.
    const auto manifest = ManifestStore::load (*newestRevisionManifest (song));
    std::vector<std::int64_t> starts;
    for (const auto& segment : manifest.segments)
    {
        EXPECT_LE (segment.frameCount * 8, 120000u);
        const auto audio = readFloatWave (song / segment.relativePath);
        for (const auto& span : segment.spans)
        {
            starts.push_back (span.timelineStart);
            const auto first = audio.begin() + static_cast<std::ptrdiff_t> (2 * span.sourceOffset);
            EXPECT_EQ (std::vector<float> (first, first + 2 * bar), playedAudio (1, span.timelineStart, span.timelineEnd));
        }
    }

    std::vector<std::int64_t> expected;
    for (std::int64_t b = 0; b < 10; ++b)
        expected.push_back (b * bar);
    EXPECT_EQ (starts, expected);

    // The segments are one recording: Latest Edits plays it as it was played, with no blend.
    EXPECT_EQ (readFloatWave (latestEditsPath (song)), playedAudio (1, 0, 10 * bar));
}

INSTANTIATE_TEST_SUITE_P (HostBlocks, PassTrackerSegmentLimit, ::testing::Values (512u, 480u),
                          [] (const auto& block) { return "Block" + std::to_string (block.param); });

//==============================================================================
struct RulesCase
{
    const char* name;
    const char* marker;    // nullptr: no marker
    bool rebuilt;

    friend void PrintTo (const RulesCase& c, std::ostream* out) { *out << c.name; }
};

class PassTrackerRenderRules : public PassTrackerTest, public ::testing::WithParamInterface<RulesCase>
{
};

TEST_P (PassTrackerRenderRules, MixesOfOutdatedRulesAreRebuiltAtSetUp)
{
    {
        auto tracker = open();
        play (*tracker, 0, 2 * bar + 100, 1);
        stop (*tracker);
    }

    fs::remove (song / ".tolv-render-rules");
    if (GetParam().marker != nullptr)
        writeFile (song / ".tolv-render-rules", GetParam().marker);
    writeFile (latestFullMixPath (song), "stale");
    writeFile (latestEditsPath (song), "stale");
    activities.clear();

    auto tracker = open();

    if (GetParam().rebuilt)
    {
        EXPECT_EQ (activities, std::vector<std::string> { "Mixes rebuilt / Updated capture rules" });
        EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (1, 0, 2 * bar));
        EXPECT_EQ (readFloatWave (latestEditsPath (song)), playedAudio (1, 0, 2 * bar));
        EXPECT_EQ (readFile (song / ".tolv-render-rules"), "3\n");
    }
    else
    {
        EXPECT_TRUE (activities.empty()) << log();
        EXPECT_EQ (readFile (latestFullMixPath (song)), "stale");
    }
}

INSTANTIATE_TEST_SUITE_P (Markers, PassTrackerRenderRules,
                          ::testing::Values (RulesCase { "Missing", nullptr, true }, RulesCase { "OlderRules", "1\n", true },
                                             RulesCase { "JoinsThatMovedTheSlices", "2\n", true },
                                             RulesCase { "TwentyTwo", "22\n", true }, RulesCase { "ThirtyThree", "33\n", true },
                                             RulesCase { "Current", "3 \n", false }),
                          [] (const auto& c) { return std::string (c.param.name); });

TEST_F (PassTrackerTest, MixesOfTheRuleThatMovedTheSlicesAreRenderedAgainOnceAtSetUpThenLeftAlone)
{
    {
        auto tracker = open();
        play (*tracker, 0, 4 * bar + 100, 1);
        stop (*tracker);
        play (*tracker, bar, bar + 10, 2);
        stop (*tracker);
    }

    // As an earlier build left the song: its marker, and a Latest Edits that each of the two
    // joins made 24 frames (5 ms at 4800 Hz) shorter.
    writeFile (song / ".tolv-render-rules", "2\n");
    const auto edits = readFloatWave (latestEditsPath (song));
    {
        FloatWaveWriter earlier (latestEditsPath (song), 4800, 2);
        earlier.appendInterleaved (std::span<const float> (edits).first (edits.size() - 2 * 48));
        earlier.commit();
    }
    activities.clear();

    open();
    EXPECT_EQ (activities, std::vector<std::string> { "Mixes rebuilt / Updated capture rules" });
    EXPECT_EQ (readFile (song / ".tolv-render-rules"), "3\n");
    const auto rebuilt = readFloatWave (latestEditsPath (song));
    ASSERT_EQ (rebuilt.size(), static_cast<std::size_t> (2 * 4 * bar));
    const auto frame = [&rebuilt] (std::int64_t t) { return std::vector<float> (rebuilt.begin() + 2 * t, rebuilt.begin() + 2 * t + 2); };
    EXPECT_EQ (frame (bar - 100), playedAudio (1, bar - 100, bar - 99));
    EXPECT_EQ (frame (bar + 100), playedAudio (2, bar + 100, bar + 101));
    EXPECT_EQ (frame (2 * bar - 100), playedAudio (2, 2 * bar - 100, 2 * bar - 99));
    EXPECT_EQ (frame (2 * bar + 100), playedAudio (1, 2 * bar + 100, 2 * bar + 101));

    // The marker now vouches for the mixes: the next set-up leaves them as they are.
    const auto rendered = readFile (latestEditsPath (song));
    activities.clear();
    open();
    EXPECT_TRUE (activities.empty()) << log();
    EXPECT_EQ (readFile (latestEditsPath (song)), rendered);
}

TEST_F (PassTrackerTest, ASongWithoutOrdinalsLeftStoresNothing)
{
    writeFile (song / ".tolv-capture-ordinal", "1\n18446744073709551615\n");
    auto tracker = open();
    play (*tracker, 0, 2 * bar + 100, 1);

    try
    {
        stop (*tracker);
        ADD_FAILURE() << "the pass was stored";
    }
    catch (const std::overflow_error& error)
    {
        EXPECT_STREQ (error.what(), "Capture ordinal limit reached");
    }

    tracker.reset();
    EXPECT_TRUE (filesEndingIn (song / "segments", ".wav").empty());
    EXPECT_TRUE (filesEndingIn (song / "segments", ".partial").empty());
    EXPECT_TRUE (ManifestStore::load (*newestRevisionManifest (song)).segments.empty());
    EXPECT_FALSE (fs::exists (latestFullMixPath (song)));
}

//==============================================================================
TEST (PassRecord, SpansPointIntoTheSegmentAndTheOrdinalFollowsTheSongsHighest)
{
    CaptureCandidate candidate;
    candidate.eligibleSpans = { { 1000, 5800, 0 }, { 5800, 10600, 0 } };
    candidate.fullMixEligible = true;
    candidate.editsEligible = true;
    const SegmentFile file { { 7 }, "segments/x.wav", 900, 4800 };

    const auto record = recordOfPass (candidate, file, 12000, 0xABCDu, 41);
    EXPECT_EQ (record.captureOrdinal, 42u);
    EXPECT_EQ (record.frameCount, 12000u);
    EXPECT_EQ (record.audioCrc32, 0xABCDu);
    EXPECT_EQ (record.sampleRate, 4800u);
    ASSERT_EQ (record.spans.size(), 2u);
    EXPECT_EQ (record.spans[0].sourceOffset, 100u);
    EXPECT_EQ (record.spans[1].sourceOffset, 4900u);
    EXPECT_TRUE (record.fullMixEligible && record.editsEligible && ! record.reserved4End);
}

TEST (PassRecord, RefusesABarBeforeTheSegmentAndAnExhaustedOrdinal)
{
    CaptureCandidate candidate;
    candidate.eligibleSpans = { { 899, 5699, 0 } };
    const SegmentFile file { { 7 }, "segments/x.wav", 900, 4800 };

    try
    {
        recordOfPass (candidate, file, 12000, 0, 0);
        ADD_FAILURE() << "a bar before the segment was recorded";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ (error.what(), "Accepted timeline precedes its source segment");
    }

    candidate.eligibleSpans = { { 900, 5700, 0 } };
    EXPECT_EQ (recordOfPass (candidate, file, 12000, 0, std::numeric_limits<std::uint64_t>::max() - 1).captureOrdinal,
               std::numeric_limits<std::uint64_t>::max());
    EXPECT_THROW (recordOfPass (candidate, file, 12000, 0, std::numeric_limits<std::uint64_t>::max()), std::overflow_error);
}

} // namespace
} // namespace tolv::studio::test
