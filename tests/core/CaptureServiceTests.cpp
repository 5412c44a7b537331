// The capture service end to end: bridge stand-ins in other processes publish scripted passes
// over real shared memory, the real service stores them in a temporary library, and the tests
// read what lands on disk.

#include "CaptureTestSupport.h"

#include "MixRenderer.h"
#include "SongAssets.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

using CaptureServicePasses = CaptureServiceTest;

// The script plays 12000 frames from timeline frame 0 with seed 1, then stops. With bar = 4800
// frames (see the ExactlyOnTheBarLines case below), that is 2 complete bars plus 2400 frames, so
// the pass is accepted as 2 bars.
TEST_F (CaptureServicePasses, TwoAndAHalfBarsThenStopBecomeASegmentManifestAndBothMixes)
{
    startService();
    playWhenConnected ("play 0 12000 1; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));

    const auto song = songFolder();
    const auto manifest = currentManifest (song);
    ASSERT_EQ (manifest.segments.size(), 1u);
    const auto& segment = manifest.segments.front();
    // The segment keeps all 12000 played frames, trailing half bar included. Only its spans mark
    // the complete bars the mixes use.
    EXPECT_EQ (segment.frameCount, 12000u);
    EXPECT_EQ (segment.captureOrdinal, 1u);
    ASSERT_EQ (segment.spans.size(), 2u);
    EXPECT_EQ (segment.spans[1].timelineStart, bar);
    EXPECT_EQ (segment.spans[1].timelineEnd, 2 * bar);
    // playedAudio (seed, from, to) is what the player sent for those frames, so the segment file
    // must match the played audio exactly.
    EXPECT_EQ (readFloatWave (song / segment.relativePath), playedAudio (1, 0, 12000));

    // Both mixes stop at 2 * bar = 9600 frames, which drops the incomplete third bar the segment
    // still holds.
    EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (1, 0, 2 * bar));
    EXPECT_EQ (readFloatWave (latestEditsPath (song)), playedAudio (1, 0, 2 * bar));

    EXPECT_EQ (readFile (song / ".tolv-capture-ordinal"), "1\n1\n");
    EXPECT_EQ (readFile (song / ".tolv-render-rules"), "3\n");
    EXPECT_EQ (readFile (song / ".tolv-timing"), "1\n240 4 4\n");
    EXPECT_TRUE (fs::is_regular_file (song / ".tolv-audio-captured"));
    EXPECT_EQ (countActivities (*service, "Bridge connected", "Night (240517)"), 1);
    EXPECT_EQ (countActivities (*service, "Full Mix updated", "Night (240517)"), 1);
    EXPECT_EQ (countActivities (*service, "Latest Edits updated", "Night (240517)"), 1);

    const auto shown = service->snapshot();
    EXPECT_EQ (shown.currentSongDirectory, song);
    EXPECT_EQ (shown.fullMixFile, latestFullMixPath (song));
    EXPECT_EQ (shown.timing.bpm, 240.0);
}

// Pass 1 plays 0..14500, giving 3 bars. Pass 2 starts on the bar line at 4800 with 4810 frames,
// giving only bar 2 plus 10 frames. Pass 3 plays 0..19300, giving 4 bars. Each gate holds the
// player until the test has checked the previous pass.
TEST_F (CaptureServicePasses, ShorterPassUpdatesOnlyEditsAndALongerOneReplacesAndArchivesTheFullMix)
{
    startService();
    auto& player = playWhenConnected ("play 0 14500 1; stop; await " + gatePath ("second").string()
                                      + "; play 4800 4810 2; stop; await " + gatePath ("third").string()
                                      + "; play 0 19300 3; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "3 complete bars"));
    const auto song = songFolder();
    const auto firstFullMix = readFile (latestFullMixPath (song));
    const auto firstSegment = song / currentManifest (song).segments.front().relativePath;

    openGate ("second");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar"));
    // The one-bar pass is shorter than the three-bar Full Mix, so only Latest Edits was written a
    // second time. The Full Mix bytes must be unchanged.
    EXPECT_EQ (countActivities (*service, "Full Mix updated"), 1);
    EXPECT_EQ (countActivities (*service, "Latest Edits updated"), 2);
    EXPECT_EQ (readFile (latestFullMixPath (song)), firstFullMix);

    // Bar 1 now plays the second pass at its own frames; it started on the bar line, so the first
    // pass's audio after its bar 0 blends into it over the 24 frames (5 ms) after the line.
    const auto edits = readFloatWave (latestEditsPath (song));
    // Latest Edits holds interleaved stereo floats: 2 channels times 3 bars times 4800 frames.
    ASSERT_EQ (edits.size(), static_cast<std::size_t> (2 * 3 * bar));
    // frame (i) returns the two channel samples of timeline frame i from the interleaved data.
    const auto frame = [&edits] (std::int64_t i) { return std::vector<float> (edits.begin() + 2 * i, edits.begin() + 2 * i + 2); };
    EXPECT_EQ (frame (100), playedAudio (1, 100, 101));
    EXPECT_EQ (frame (bar + 100), playedAudio (2, bar + 100, bar + 101));
    // Frame bar + 10 lies inside the 24-frame blend after the bar line, so it must differ from
    // both passes taken alone.
    EXPECT_NE (frame (bar + 10), playedAudio (1, bar + 10, bar + 11));
    EXPECT_NE (frame (bar + 10), playedAudio (2, bar + 10, bar + 11));
    const auto secondSegment = song / currentManifest (song).segments.back().relativePath;

    openGate ("third");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "4 complete bars"));
    EXPECT_EQ (player.wait(), 0);
    EXPECT_EQ (countActivities (*service, "Full Mix updated"), 2);
    // 4 bars is longer than the 3-bar Full Mix, so pass 3 replaces it. Pass 3 covers every bar, so
    // Latest Edits equals it as well.
    EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (3, 0, 4 * bar));
    EXPECT_EQ (readFloatWave (latestEditsPath (song)), playedAudio (3, 0, 4 * bar));
    // The replaced Full Mix is archived byte for byte under its numbered history name.
    EXPECT_EQ (readFile (song / "Full Mix History" / "Full Mix 000000000001.wav"), firstFullMix);

    // Neither mix uses the first two passes any more: the archived Full Mix keeps the first.
    EXPECT_EQ (currentManifest (song).segments.size(), 1u);
    // The first segment stays on disk, while the second, which no mix uses, is deleted.
    EXPECT_TRUE (fs::exists (firstSegment));
    EXPECT_FALSE (fs::exists (secondSegment));
}

// Pass 1 plays 0..24010, giving 5 bars. Passes 2, 3 and 4 each replace one bar: 9600 is bar 3,
// 14400 is bar 4 and 4800 is bar 2. The test tracks which copy of Latest Edits each pass writes
// into.
TEST_F (CaptureServicePasses, APassRendersOnlyWhatItChangesWhileTheMarkerVouchesForTheMixes)
{
    startService();
    playWhenConnected ("play 0 24010 1; stop; await " + gatePath ("second").string() + "; play 9600 4810 2; stop; await "
                       + gatePath ("third").string() + "; play 14400 4810 3; stop; await " + gatePath ("fourth").string()
                       + "; play 4800 4810 4; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "5 complete bars"));
    const auto song = songFolder();
    const auto reference = folder.path() / "reference.wav";
    // The reference is a full render of the current manifest through MixPlanner and MixRenderer at
    // 4800 frames per second. It is the expected Latest Edits when nothing is reused.
    const auto renderedAgain = [&]
    {
        MixRenderer::render (MixPlanner::latestEdits (currentManifest (song)), song, reference, 4800, 5.0);
        return readFloatWave (reference);
    };

    // A mark in the first frame of the mix, far from the passes that follow.
    const float mark = -7.0f;
    auto bytes = readFile (latestEditsPath (song));
    // Byte offset 56 is where this test places the first float sample. The check on edits[0] below
    // confirms the mark lands there.
    std::memcpy (bytes.data() + 56, &mark, 4);
    writeFile (latestEditsPath (song), bytes);

    // The next pass is written into the mix's spare, a copy made before the mark.
    openGate ("second");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar"));
    // The spare was copied before the mark, so a full render matches it. No trace of the mark
    // remains.
    EXPECT_EQ (readFloatWave (latestEditsPath (song)), renderedAgain());

    // The one after it is written into the file that was the mix, and leaves its first frame alone.
    openGate ("third");
    // The third argument waits for the second "1 complete bar" acceptance, not the first.
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar", 2));
    const auto edits = readFloatWave (latestEditsPath (song));
    const auto expected = renderedAgain();
    ASSERT_EQ (edits.size(), expected.size());
    EXPECT_EQ (edits[0], mark);
    // Frame 0, meaning both channels and so skipping 2 floats, kept the mark because pass 3
    // touched only bar 4. Every later sample must equal the fresh render.
    EXPECT_TRUE (std::equal (edits.begin() + 2, edits.end(), expected.begin() + 2));

    // Without the marker nothing on disk is trusted: the whole mix is rendered.
    fs::remove (song / ".tolv-render-rules");
    openGate ("fourth");
    // A count of exactly 3 is awaited here because earlier acceptances with the same detail
    // already exist.
    ASSERT_TRUE (waitUntil ([&] { return countActivities (*service, "Pass accepted", "1 complete bar") == 3; }));
    EXPECT_EQ (readFloatWave (latestEditsPath (song)), renderedAgain());
    // No file ending in .partial may be left in the song folder after the write completes.
    EXPECT_TRUE (filesEndingIn (song, ".partial").empty());
}

/** A pass that plays bars 3 and 4 of an eight-bar song again, from start to end on the timeline;
    bar n (from 1) spans [(n - 1) * bar, n * bar). */
struct EditCase
{
    // Used both as the gtest parameter name and by PrintTo.
    const char* name;
    // First timeline frame the edit pass plays. The player is told to play end - start frames from
    // here.
    std::int64_t start;
    // End of the edit pass on the timeline, exclusive.
    std::int64_t end;

    friend void PrintTo (const EditCase& c, std::ostream* out) { *out << c.name; }
};

// Runs one test body per EditCase, with the full capture fixture behind it.
class CaptureServiceEdits : public CaptureServiceTest, public ::testing::WithParamInterface<EditCase>
{
};

// Records 8 bars with seed 1, then replays the case's range with seed 5. Only bars 3 and 4 are
// complete in either case, so only they should change in Latest Edits.
TEST_P (CaptureServiceEdits, LatestEditsKeepsEveryBarAtItsOwnTimelineFrame)
{
    // The edit's samples lie 4 above the first pass's: a join without a blend would step four
    // times as far as either signal ever does from one frame to the next.
    constexpr int song = 1;
    constexpr int edit = 5;
    const auto& c = GetParam();
    startService();
    playWhenConnected ("play 0 " + std::to_string (8 * bar) + " 1; stop; await " + gatePath ("edit").string() + "; play "
                       + std::to_string (c.start) + " " + std::to_string (c.end - c.start) + " 5; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "8 complete bars"));
    openGate ("edit");
    // In FromMidBarTwoToMidBarFive, the frames 7200..9600 and 19200..21600 are partial bars. They
    // must not reach the mix, which playedLast below enforces.
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));

    const auto edits = readFloatWave (latestEditsPath (songFolder()));
    ASSERT_EQ (edits.size(), static_cast<std::size_t> (2 * 8 * bar)) << "Latest Edits is eight bars";

    // The edit's complete bars start at 2 * bar and end at 4 * bar. These are the only places
    // where the source of the audio changes.
    const std::int64_t joins[] = { 2 * bar, 4 * bar };
    // 48 frames is 10 ms at the 4800 frames per second the bar length implies.
    constexpr std::int64_t tenMs = 48;
    // Frames within 48 of a join get only a smoothness check. A blend may put any value there.
    const auto nearAJoin = [&joins] (std::int64_t t)
    { return std::any_of (std::begin (joins), std::end (joins), [t] (std::int64_t j) { return std::abs (t - j) <= tenMs; }); };
    // For example, frame 9600 is played by the edit and frame 19200 by the song again, since the
    // range is half open.
    const auto playedLast = [] (std::int64_t t) { return t >= 2 * bar && t < 4 * bar ? edit : song; };

    // ownStep is the largest frame-to-frame change either seed's signal makes on channel 0 over
    // the song. It is the bound a blended join must stay under.
    float ownStep = 0.0f;
    for (std::int64_t t = 0; t + 1 < 8 * bar; ++t)
        for (const int seed : { song, edit })
            ownStep = std::max (ownStep, std::abs (playerSample (seed, t + 1, 0) - playerSample (seed, t, 0)));

    for (std::int64_t t = 0; t < 8 * bar; ++t)
        for (int channel = 0; channel < 2; ++channel)
        {
            const auto sample = edits[static_cast<std::size_t> (2 * t + channel)];
            // Outside the blend windows, every sample must equal exactly what the last pass
            // covering that bar played.
            if (! nearAJoin (t))
            {
                ASSERT_EQ (sample, playerSample (playedLast (t), t, channel)) << "frame " << t << " channel " << channel;
            }
            else if (nearAJoin (t + 1))
            {
                ASSERT_LE (std::abs (edits[static_cast<std::size_t> (2 * (t + 1) + channel)] - sample), ownStep)
                    << "step after frame " << t << " channel " << channel;
            }
        }
}

// 7200 is 1.5 bars and 21600 is 4.5 bars, so the first case starts in the middle of bar 2 and ends
// in the middle of bar 5. The second case is exactly [9600, 19200).
INSTANTIATE_TEST_SUITE_P (BarsThreeAndFourAgain, CaptureServiceEdits,
                          ::testing::Values (EditCase { "FromMidBarTwoToMidBarFive", 7200, 21600 },
                                             EditCase { "ExactlyOnTheBarLines", 9600, 19200 }),
                          [] (const auto& c) { return std::string (c.param.name); });

// Describes one way a 10000-frame pass can end, after which its 2 complete bars must still be
// kept.
struct PassEnd
{
    const char* name;
    // Script appended after "play 0 10000 1; ". It decides how the pass ends.
    const char* script;
    const char* discardedDetail;    // when the pass ends without a complete bar

    // Prints only the case's name in gtest failure output.
    friend void PrintTo (const PassEnd& end, std::ostream* out) { *out << end.name; }
};

class CaptureServicePassEnds : public CaptureServiceTest, public ::testing::WithParamInterface<PassEnd>
{
};

// Every case first plays 10000 frames, so whatever the ending, the Full Mix must hold exactly 2
// bars of seed 1.
TEST_P (CaptureServicePassEnds, KeepTheCompleteBarsOfThePass)
{
    startService();
    playWhenConnected (std::string ("play 0 10000 1; ") + GetParam().script);
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    EXPECT_EQ (readFloatWave (latestFullMixPath (songFolder())), playedAudio (1, 0, 2 * bar));

    // An empty detail means the case starts no second pass, so there is nothing discarded to wait
    // for.
    if (*GetParam().discardedDetail != 0)
    {
        EXPECT_TRUE (waitForActivity ("Pass discarded", GetParam().discardedDetail));
    }
}

// In InvalidPacket and PositionGap, the 100 frames after the break form a new pass with no
// complete bar. PositionGap resumes at 10100 after the first pass ended at 10000.
// SilenceOverOneSecond sends nothing for 2.5 s.
INSTANTIATE_TEST_SUITE_P (
    Ends, CaptureServicePassEnds,
    ::testing::Values (
        PassEnd { "Stop", "stop; sleep 200", "" },
        PassEnd { "GapAtStop", "gapstop; sleep 200", "" },
        PassEnd { "InvalidPacket", "invalid; play 10000 100 1; stop; sleep 200", "No complete bar \xC2\xB7 Playback stopped" },
        PassEnd { "PositionGap", "play 10100 100 1; stop; sleep 200", "No complete bar \xC2\xB7 Playback stopped" },
        PassEnd { "TimingBlockThatCannotBePlaced", "timing 4800 0 4 4; play 10000 100 1; sleep 200", "" },
        PassEnd { "SilenceOverOneSecond", "sleep 2500", "" },
        PassEnd { "Disconnect", "end 1; sleep 200", "" }),
    [] (const auto& end) { return std::string (end.param.name); });

// Each 100-frame pass has no complete bar and is discarded. The discards are the points where the
// timing file can be read. 240.00005 differs from 240 by less than a ten-thousandth of a beat, and
// 240.001 differs by more.
TEST_F (CaptureServicePasses, TimingFileFollowsTempoChangesOfATenThousandthOfABeatAndMore)
{
    startService();
    const auto timing = songFolder() / ".tolv-timing";
    playWhenConnected ("play 0 100 1; stop; timing 4800 240.00005 4 4; play 0 100 1; stop; await " + gatePath ("faster").string()
                       + "; timing 4800 240.001 4 4; play 0 100 1; stop; sleep 200");
    // The second discard belongs to the pass played after the tiny tempo change. The file still
    // records 240.
    ASSERT_TRUE (waitForActivity ("Pass discarded", {}, 2));
    EXPECT_EQ (readFile (timing), "1\n240 4 4\n");

    openGate ("faster");
    ASSERT_TRUE (waitForActivity ("Pass discarded", {}, 3));
    EXPECT_EQ (readFile (timing), "1\n240.001 4 4\n");
}

// A timing block with 0.5 where the player puts the sample rate is rejected. The endpoint must be
// dropped, then connected again, before the 3 s sleep ends.
TEST_F (CaptureServicePasses, SampleRateOutsideTheSupportedRangeDropsTheEndpointUntilItsNextDiscovery)
{
    startService();
    playWhenConnected ("speed 0; timing 0.5 240 4 4; play 0 100 1; sleep 3000");
    ASSERT_TRUE (waitForActivity ("Capture error", "Bridge supplied an invalid sample rate"));
    EXPECT_TRUE (waitForActivity ("Bridge connected", "Night (240517)", 2));
}

TEST_F (CaptureServicePasses, InvalidPacketIsReported)
{
    startService();
    playWhenConnected ("play 0 10000 1; invalid; sleep 200");
    // The interruption is reported, yet the 2 bars played before the invalid packet are still
    // accepted.
    EXPECT_TRUE (waitForActivity ("Capture interrupted", "Invalid Bridge packet"));
    EXPECT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
}

TEST_F (CaptureServicePasses, PauseDiscardsTheRunningPassAndResumeCapturesAgain)
{
    startService();
    playWhenConnected ("play 0 10000 1; await " + gatePath ("paused").string() + "; play 10000 10000 1; stop; await "
                       + gatePath ("resumed").string() + "; play 0 10000 2; stop; sleep 200");
    // A capturingCount of 1 means the first pass is open, so pausing now has a pass to discard.
    ASSERT_TRUE (waitUntil ([this] { return service->snapshot().capturingCount == 1; }));

    service->setPaused (true);
    // The second identical call must add no activity, as the count of 1 below checks.
    service->setPaused (true);
    ASSERT_TRUE (waitForActivity ("Pass discarded", "No complete bar \xC2\xB7 Capture paused"));
    EXPECT_EQ (countActivities (*service, "Capture paused", "No new audio will be committed"), 1);
    openGate ("paused");
    std::this_thread::sleep_for (std::chrono::milliseconds (500));
    // The pass after the gate continues at 10000 and stops. While paused, nothing is accepted
    // during the 500 ms wait.
    EXPECT_EQ (countActivities (*service, "Pass accepted"), 0);
    EXPECT_TRUE (service->snapshot().paused);

    service->setPaused (false);
    EXPECT_EQ (countActivities (*service, "Capture resumed", "Waiting for playback"), 1);
    openGate ("resumed");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    // The Full Mix is seed 2 only, because nothing of seed 1 was committed.
    EXPECT_EQ (readFloatWave (latestFullMixPath (songFolder())), playedAudio (2, 0, 2 * bar));
}

TEST_F (CaptureServicePasses, StorageFullLosesThePassAndCaptureResumesWhenSpaceReturns)
{
    // minimumFree is 1 MiB. The space query reads the atomic, so the test changes the disk space
    // the service sees by storing into it.
    constexpr std::uint64_t minimumFree = 1 << 20;
    std::atomic<std::uint64_t> available { minimumFree + 50000 };
    // The second limit is the minimum free space, and the lambda stands in for the disk query.
    startService ({ 1ull << 40, minimumFree }, [&available] (const fs::path&) { return available.load(); });

    // The segment fits, but both mixes of the pass do not.
    playWhenConnected ("play 0 10000 1; stop; await " + gatePath ("space").string() + "; play 0 10000 2; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Storage full", "Low disk space \xE2\x80\x94 capture paused"));
    EXPECT_EQ (countActivities (*service, "Pass accepted"), 0);
    // A lost pass leaves no segment file behind.
    EXPECT_TRUE (filesEndingIn (songFolder() / "segments", ".wav").empty());
    ASSERT_TRUE (waitUntil ([this] { return service->snapshot().storageFull; }));
    EXPECT_EQ (service->snapshot().pauseReason, "Low disk space \xE2\x80\x94 capture paused");

    // Raising the free space to 10 MB above the minimum must be noticed without any new pass.
    available = minimumFree + 10000000;
    ASSERT_TRUE (waitForActivity ("Storage available", "Capture can resume"));
    openGate ("space");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    EXPECT_EQ (readFloatWave (latestFullMixPath (songFolder())), playedAudio (2, 0, 2 * bar));
}

TEST_F (CaptureServicePasses, StorageFullAtStartSuspendsCaptureWithoutAnActivity)
{
    // 10 bytes is below the 1 MiB minimum from the start.
    std::atomic<std::uint64_t> available { 10 };
    startService ({ 1ull << 40, 1 << 20 }, [&available] (const fs::path&) { return available.load(); });
    playWhenConnected ("play 0 10000 1; stop; sleep 300");

    ASSERT_TRUE (waitUntil ([this] { return service->snapshot().storageFull; }));
    // A full second gives the service time to emit any activity. It must log nothing, neither a
    // storage message nor the pass's fate.
    std::this_thread::sleep_for (std::chrono::seconds (1));
    EXPECT_EQ (countActivities (*service, "Storage full"), 0);
    EXPECT_EQ (countActivities (*service, "Pass accepted"), 0);
    EXPECT_EQ (countActivities (*service, "Pass discarded"), 0);
}

TEST_F (CaptureServicePasses, EndingAnEmptySongAbandonsOrRemovesItsFolder)
{
    startService();
    // The script ends the empty song with code 2. That leaves the folder in place with an
    // abandoned marker.
    auto& fresh = playWhenConnected ("end 2; sleep 100");
    EXPECT_EQ (fresh.wait(), 0);
    EXPECT_TRUE (waitUntil ([this] { return fs::is_regular_file (songFolder() / ".tolv-provisional-abandoned"); }));

    // Ending with code 1 instead removes the empty folder and reports it.
    auto& disconnected = playWhenConnected ("end 1; sleep 100");
    EXPECT_EQ (disconnected.wait(), 0);
    ASSERT_TRUE (waitForActivity ("Empty song removed", "Night (240517)"));
    EXPECT_FALSE (fs::exists (songFolder()));
}

TEST_F (CaptureServicePasses, LatestEditsResetRestoresTheFullMix)
{
    startService();
    // Resetting before any song exists fails with an activity rather than touching disk.
    service->resetLatestEdits();
    ASSERT_TRUE (waitForActivity ("Reset failed", "No active song is available to reset"));

    // The 5 s sleep keeps the bridge connected while the reset runs.
    playWhenConnected ("play 0 14500 1; stop; await " + gatePath ("second").string() + "; play 4800 4810 2; stop; sleep 5000");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "3 complete bars"));
    openGate ("second");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar"));

    service->resetLatestEdits();
    ASSERT_TRUE (waitForActivity ("Latest Edits reset", "Restored from Full Mix"));
    const auto song = songFolder();
    // After the reset, Latest Edits equals the Full Mix, and the manifest is back to the one
    // segment that the Full Mix uses.
    EXPECT_EQ (readFloatWave (latestEditsPath (song)), readFloatWave (latestFullMixPath (song)));
    EXPECT_EQ (currentManifest (song).segments.size(), 1u);
    EXPECT_EQ (readFile (song / ".tolv-render-rules"), "3\n");
}

// A pass played whole while the worker was busy (storing another song's pass, here) is read in
// one go once the worker sets its endpoint up: it is never seen capturing, yet its song is the one
// just captured, which the window shows and whose Latest Edits a reset restores.
TEST_F (CaptureServicePasses, APassReadInOneGoMakesItsSongTheCurrentOne)
{
    // Let go at the latest when the test ends, before the service stops.
    auto gate = std::make_shared<WorkerGate>();
    // std::shared_ptr calls its deleter even for a null pointer. Destroying this local at the end
    // of the test body therefore releases the worker before the fixture stops the service.
    const std::shared_ptr<void> letGoAtTheEnd (nullptr, [gate] (void*) { gate->release(); });
    // Armed before the service starts, so the worker's first hold blocks it.
    gate->arm();
    // The last argument is called by the worker. Here it parks the worker at the gate until
    // released.
    service = std::make_unique<CaptureService> (library, StorageLimits {}, StorageSafety::AvailableSpaceQuery {}, [gate] { gate->hold(); });
    service->start();

    playWhenConnected ("play 0 4810 1; stop; sleep 60000");
    // The worker is now parked while storing Night's pass.
    ASSERT_TRUE (gate->waitUntilHeld()) << "the first pass is stored";

    const auto played = folder.path() / "day-played";
    // The Day song uses its own song id, and the player writes the "played" file once its pass is
    // fully sent.
    play (songScript ("Day", "day", "fedcba9876543210fedcba9876543210") + "play 0 4810 2; stop; mark " + played.string() + "; sleep 60000");
    openGate ("day");
    const bool dayPlayed = waitUntil ([&] { return fs::exists (played); });
    // The gate is released before asserting, so a failed wait cannot leave the worker parked.
    gate->release();
    ASSERT_TRUE (dayPlayed) << "the second song's pass was played while the worker stored the first";

    // This waits for the second one-bar acceptance, which is Day's.
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar", 2));
    EXPECT_EQ (countActivities (*service, "Bridge connected", "Day (240517)"), 1);
    const auto shown = service->snapshot();
    EXPECT_EQ (shown.currentSongDirectory, songFolder ("Day"));
    EXPECT_EQ (shown.currentSongLabel, "Day (240517)");
    EXPECT_EQ (shown.latestEditsFile, latestEditsPath (songFolder ("Day")));
    EXPECT_EQ (shown.timing.bpm, 240.0);
}

TEST_F (CaptureServicePasses, ResetDuringAPassDiscardsItAndTheNextPacketsBeginANewOne)
{
    startService();
    // Speed 2 and 30000 frames keep the second pass open long enough to reset in its middle.
    playWhenConnected ("play 0 10000 1; stop; await " + gatePath ("second").string() + "; speed 2; play 0 30000 2; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    openGate ("second");
    ASSERT_TRUE (waitUntil ([this] { return passIsOpen(); }));

    service->resetLatestEdits();
    ASSERT_TRUE (waitForActivity ("Pass discarded", "No complete bar \xC2\xB7 Latest Edits reset"));
    EXPECT_TRUE (waitForActivity ("Latest Edits reset", "Restored from Full Mix"));
    // Packets after the reset start a new pass. Its acceptance makes the second "Pass accepted".
    EXPECT_TRUE (waitForActivity ("Pass accepted", {}, 2));
}

TEST_F (CaptureServicePasses, TwoSongsCaptureAtOnce)
{
    startService();
    // Both players wait on the one gate "both", so their passes overlap.
    play (songScript ("Night", "both") + "speed 2; play 0 10000 1; stop; sleep 200");
    play (songScript ("Day", "both", "fedcba9876543210fedcba9876543210") + "speed 2; play 0 10000 2; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Bridge connected", {}, 2));
    openGate ("both");

    // Both songs must be capturing at the same moment, each with its own live folder.
    ASSERT_TRUE (waitUntil ([this] { return service->snapshot().capturingCount == 2; }));
    EXPECT_EQ (service->snapshot().connectedBridgeCount, 2u);
    EXPECT_EQ (service->snapshot().liveSongDirectories.size(), 2u);

    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars", 2));
    EXPECT_EQ (readFloatWave (latestFullMixPath (songFolder())), playedAudio (1, 0, 2 * bar));
    EXPECT_EQ (readFloatWave (latestFullMixPath (songFolder ("Day"))), playedAudio (2, 0, 2 * bar));
}

TEST_F (CaptureServicePasses, StopStoresTheOpenPass)
{
    startService();

    // More than two bars, then the pass goes on in real time: it is open whenever the stop comes,
    // and holds at least what was played before the mark.
    playWhenConnected ("play 0 10000 1; mark " + gatePath ("played").string() + "; block 480; speed 1; play 10000 960000 1");
    ASSERT_TRUE (waitUntil ([this] { return fs::exists (gatePath ("played")) && passIsOpen(); }));

    // stop() returns only after the open pass is stored, since the checks below read disk without
    // waiting.
    service->stop();
    EXPECT_FALSE (service->snapshot().running);
    EXPECT_EQ (service->snapshot().connectedBridgeCount, 0u);

    const auto manifest = currentManifest (songFolder());
    ASSERT_EQ (manifest.segments.size(), 1u) << describeActivities (*service);
    // The bar count depends on when the stop came, so later checks use the count taken from the
    // spans.
    const auto bars = static_cast<std::int64_t> (manifest.segments.front().spans.size());
    EXPECT_GE (bars, 2);
    EXPECT_EQ (countActivities (*service, "Pass accepted"), 1) << describeActivities (*service);
    EXPECT_EQ (countActivities (*service, "Pass accepted", std::to_string (bars) + " complete bars"), 1);
    EXPECT_EQ (readFloatWave (latestFullMixPath (songFolder())), playedAudio (1, 0, bars * bar));
}

TEST_F (CaptureServicePasses, RestoresTheSongWhoseMixWasWrittenLast)
{
    {
        startService();
        playWhenConnected ("play 0 10000 1; stop; sleep 100");
        ASSERT_TRUE (waitForActivity ("Pass accepted"));
        // Destroying the service ends the first session before a new one reads the library.
        service.reset();
    }

    // A service that is constructed but not started restores its current song from disk.
    CaptureService restored (library);
    const auto shown = restored.snapshot();
    EXPECT_EQ (shown.currentSongDirectory, songFolder());
    EXPECT_EQ (shown.currentSongLabel, "Night (240517)");
    EXPECT_EQ (shown.timing.bpm, 240.0);
    EXPECT_FALSE (shown.running);
}

TEST_F (CaptureServicePasses, TheWorkerNotTheConstructorMakesTheAssetFoldersOfAHandMadeLibrary)
{
    // The newer mix still lies where an older studio kept it, directly in its song folder.
    const auto older = library / "Older (240517)";
    const auto newer = library / "Newer (240517)";
    writeFile (older / ".tolv-song-id", "00000000000000000000000000000001\n");
    writeFile (older / "Mix" / "Latest Full Mix.wav", "RIFF older");
    writeFile (newer / ".tolv-song-id", "00000000000000000000000000000002\n");
    writeFile (newer / "Latest Full Mix.wav", "RIFF newer");
    // The older mix is moved an hour into the past, so Newer holds the mix written last, even
    // though its file lies outside a Mix folder.
    fs::last_write_time (older / "Mix" / "Latest Full Mix.wav", fs::file_time_type::clock::now() - std::chrono::hours (1));

    // Made on the window's thread, the service only looks.
    service = std::make_unique<CaptureService> (library);
    // The constructor only reads: it picks Newer but creates no asset folder in either song.
    EXPECT_EQ (service->snapshot().currentSongDirectory, newer);
    EXPECT_EQ (service->snapshot().fullMixFile, latestFullMixPath (newer));
    for (const auto* name : { "Artwork", "Master", "Edit" })
        EXPECT_FALSE (fs::exists (older / name) || fs::exists (newer / name)) << name;

    // start() lets the worker create every asset folder, each with a README.txt, in both songs.
    service->start();
    for (const auto& song : { older, newer })
        for (const auto* name : { "Artwork", "Master", "Edit", "Mix" })
            EXPECT_TRUE (waitUntil ([&] { return fs::is_regular_file (song / name / "README.txt"); })) << song / name;
    // The Newer mix content survives, and is found at the path the service reports.
    EXPECT_EQ (readFile (latestFullMixPath (newer)), "RIFF newer");
}

TEST_F (CaptureServicePasses, MissingLibraryIsReportedWithoutRunning)
{
    fs::remove_all (library);
    startService();
    // The missing library shows only as an error message. The service never runs and logs no
    // activity.
    ASSERT_TRUE (waitUntil ([this] { return service->snapshot().errorMessage == "Library folder is unavailable"; }));
    EXPECT_FALSE (service->snapshot().running);
    EXPECT_TRUE (service->recentActivities().empty());
}

TEST (CaptureServiceLog, KeepsTheHundredNewestActivitiesNewestFirst)
{
    // The process id in the namespace name keeps this test's shared memory apart from other test
    // processes.
    tolv::testing::ScopedCaptureNamespace space ("tolv-capture-log-" + std::to_string (::getpid()));
    TemporaryFolder folder;
    CaptureService service (folder.path());

    // 51 pause/resume pairs make 102 activities, which is more than the log keeps.
    for (int i = 0; i < 51; ++i)
    {
        service.setPaused (true);
        service.setPaused (false);
    }

    const auto log = service.recentActivities();
    ASSERT_EQ (log.size(), 100u);
    // The newest entry is the last resume. The oldest kept entry is the pause of the second pair,
    // because the first pair's two entries were dropped.
    EXPECT_EQ (log.front().title, "Capture resumed");
    EXPECT_EQ (log.back().title, "Capture paused");
    EXPECT_GE (log.front().time, log.back().time);

    // Calling stop and start repeatedly, including twice in a row, must return without failing the
    // test.
    service.stop();
    service.start();
    service.start();
    service.stop();
    service.stop();
}

} // namespace
} // namespace tolv::studio::test
