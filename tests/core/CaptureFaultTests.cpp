// Faults the capture service must not have: lost packets while a pass is stored, mixes of two
// sample rates, Full Mixes replaced without a copy, endpoints of one song overwriting each
// other's manifest or cutting each other's passes, passes lost to a song rename, one bad song stopping the others, and what
// a crashed studio leaves behind.

#include "CaptureTestSupport.h"

#include "SongAssets.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

using CaptureFaults = CaptureServiceTest;

TEST_F (CaptureFaults, NoPacketIsLostWhileALongPassIsStored)
{
#if defined (__SANITIZE_THREAD__)
    // ThreadSanitizer slows every thread many times over, so no real-time writer can be kept up
    // with; the data races of the same paths are covered by the other capture tests.
    GTEST_SKIP() << "real-time throughput is not measurable under ThreadSanitizer";
#endif
    startService();

    // A second song plays 64-frame blocks in real time (a ring then holds 0.17 s) all the time
    // the first song's 80-bar pass is being stored; the first song stops and starts again at once.
    const std::string other = "song 00000000000000000000000000000abc Other 240517; timing 48000 120 4 4; block 64; speed 1; connect; await "
                            + gatePath ("other").string() + "; play 0 432000 5; stop; sleep 200";
    const auto firstOutput = folder.path() / "first player.txt", otherOutput = folder.path() / "other player.txt";
    auto& otherPlayer = play (other, otherOutput);
    auto& player = playWhenConnected ("timing 48000 120 4 4; speed 20; play 0 7680100 1; stop; block 64; speed 1; "
                                      "play 0 100000 2; stop; sleep 300", "Night", firstOutput);
    ASSERT_TRUE (waitForActivity ("Bridge connected", "Other (240517)"));
    openGate ("other");

    // The players end on their own: what their rings dropped is known before the passes are
    // judged, so that a split pass names its cause. They play at a real-time priority where the
    // system allows: a player held back all the same for as long as its smallest ring lasts
    // (0.17 s) shows a machine that starved every thread, and then no drop count tells whether the
    // studio kept up. A store that held the drainer up drops packets from players that kept pace.
    player.wait();
    otherPlayer.wait();
    const auto first = playerReport (firstOutput), second = playerReport (otherOutput);
    if (first.dropped + second.dropped > 0 && std::max (first.longestPause, second.longestPause) >= std::chrono::milliseconds (170))
        GTEST_SKIP() << "the machine held the players back for " << std::max (first.longestPause, second.longestPause).count()
                     << " ms; their rings dropped " << first.dropped << " and " << second.dropped << " packets";
    EXPECT_EQ (first.dropped, 0u) << "the first song's ring dropped packets; its longest pause was " << first.longestPause.count() << " ms";
    EXPECT_EQ (second.dropped, 0u) << "the other song's ring dropped packets; its longest pause was " << second.longestPause.count() << " ms";
    ASSERT_TRUE (waitForActivity ("Pass accepted", "80 complete bars", 1, std::chrono::seconds (25)));
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar", 1, std::chrono::seconds (10)));
    ASSERT_TRUE (waitForActivity ("Pass accepted", "4 complete bars", 1, std::chrono::seconds (10)));
    EXPECT_EQ (countActivities (*service, "Pass discarded"), 0) << describeActivities (*service);
}

TEST_F (CaptureFaults, ABridgeThatConnectsWhileTheWorkerIsBusyLosesNoPacket)
{
#if defined (__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time throughput is not measurable under ThreadSanitizer";
#endif
    enum class Busy { StartingUp, StoringAnotherSong, StoringTheSameSong };

    struct Case
    {
        const char* name;
        Busy busy;
        bool leavesFirst;    // the bridge has gone before the worker is free again
    };

    const Case cases[] = {
        { "cleaning up at start", Busy::StartingUp, false },
        { "storing another song's pass", Busy::StoringAnotherSong, true },
        { "storing a pass of the same song", Busy::StoringTheSameSong, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        service.reset();
        players.clear();
        const auto tag = std::to_string (&c - cases);
        library = folder.path() / ("Library" + tag);
        fs::create_directories (library);
        const auto played = "played" + tag, leave = "leave" + tag;

        // The worker is held at the first storage query of its start-up, or in the middle of
        // storing the first pass, for as long as the test wants.
        auto gate = std::make_shared<WorkerGate>();
        const bool atStart = c.busy == Busy::StartingUp;
        service = std::make_unique<CaptureService> (
            library, StorageLimits {},
            [gate, atStart] (const fs::path&) { if (atStart) gate->hold(); return std::uint64_t (1) << 42; },
            [gate, atStart] { if (! atStart) gate->hold(); });
        gate->arm();
        service->start();

        // A failed assertion must not leave the worker held: ending the service waits for it.
        struct Release
        {
            WorkerGate& gate;
            ~Release() { gate.release(); }
        } releaseAtEnd { *gate };

        if (! atStart)
        {
            auto& first = playWhenConnected ("timing 48000 120 4 4; speed 0; play 0 100000 1; stop; sleep 200");
            EXPECT_EQ (first.wait(), 0);
        }
        ASSERT_TRUE (gate->waitUntilHeld());

        // 64-frame blocks at 48 kHz: the ring holds 128 of the pass's 1563 packets, so the bridge
        // gets through it only while its ring is read ahead of the held worker. The bridge waits
        // for room instead of dropping: on a loaded machine no thread is sure to run within the
        // 0.17 s that the ring holds (how fast the studio keeps up is measured by the capture
        // benchmarks), while what is read ahead must reach the worker whole.
        const auto name = c.busy == Busy::StoringTheSameSong ? std::string ("Night") : std::string ("Day");
        const auto id = c.busy == Busy::StoringTheSameSong ? std::string (songHex) : std::string ("fedcba9876543210fedcba9876543210");
        auto& late = play ("song " + id + " " + name + " 240517; timing 48000 120 4 4; block 64; speed 1; patient; connect; "
                           "play 0 100000 2; stop; mark " + gatePath (played).string() + "; await " + gatePath (leave).string());
        ASSERT_TRUE (waitUntil ([&] { return fs::exists (gatePath (played)); }, std::chrono::seconds (60)))
            << "the late bridge's ring was not read while the worker was held";

        if (c.leavesFirst)
        {
            openGate (leave);
            EXPECT_EQ (late.wait(), 0) << "the late bridge's ring dropped packets";
        }

        gate->release();
        ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar", atStart ? 1 : 2));
        openGate (leave);
        EXPECT_EQ (late.wait(), 0) << "the late bridge's ring dropped packets";

        const auto manifest = currentManifest (songFolder (name));
        ASSERT_FALSE (manifest.segments.empty());
        const auto& stored = manifest.segments.back();
        EXPECT_EQ (stored.frameCount, 100000u);
        ASSERT_EQ (stored.spans.size(), 1u);
        EXPECT_EQ (stored.spans.front().timelineStart, 0);

        // The same bar played again later replaces the earlier take in both mixes.
        if (c.busy == Busy::StoringTheSameSong)
        {
            EXPECT_EQ (stored.captureOrdinal, 2u);
            EXPECT_EQ (readFloatWave (latestEditsPath (songFolder())), playedAudio (2, 0, 96000));
            EXPECT_EQ (readFloatWave (latestFullMixPath (songFolder())), playedAudio (2, 0, 96000));
        }
    }
}

TEST_F (CaptureFaults, ARateChangeStartsANewRevisionAndArchivesThePreviousFullMix)
{
    startService();
    auto& player = playWhenConnected ("play 0 14500 1; stop; await " + gatePath ("second").string()
                                      + "; timing 9600 240 4 4; play 0 19300 2; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "3 complete bars"));
    const auto song = songFolder();
    const auto firstFullMix = readFile (latestFullMixPath (song));

    openGate ("second");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    EXPECT_EQ (player.wait(), 0);
    EXPECT_EQ (countActivities (*service, "Capture error"), 0) << describeActivities (*service);

    EXPECT_EQ (revisionManifestsNewestFirst (song).size(), 2u);
    const auto manifest = currentManifest (song);
    ASSERT_EQ (manifest.segments.size(), 1u);
    EXPECT_EQ (manifest.segments.front().sampleRate, 9600u);
    EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (2, 0, 19200));
    EXPECT_EQ (readFloatWave (latestEditsPath (song)), playedAudio (2, 0, 19200));
    EXPECT_EQ (readFile (song / "Full Mix History" / "Full Mix 000000000001.wav"), firstFullMix);
}

TEST_F (CaptureFaults, EndpointsOfOneSongKeepEachOthersPasses)
{
    startService();
    playWhenConnected ("play 0 14500 1; stop; await " + gatePath ("third").string() + "; play 9600 4810 3; stop; sleep 300");
    playWhenConnected ("await " + gatePath ("second").string() + "; play 4800 4810 2; stop; sleep 4000");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "3 complete bars"));
    openGate ("second");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar"));
    openGate ("third");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar", 2));

    const auto song = songFolder();
    const auto manifest = currentManifest (song);
    ASSERT_EQ (manifest.segments.size(), 3u);
    for (std::size_t i = 0; i < manifest.segments.size(); ++i)
    {
        EXPECT_EQ (manifest.segments[i].captureOrdinal, i + 1);
        EXPECT_TRUE (fs::is_regular_file (song / manifest.segments[i].relativePath));
    }

    // Bars 0, 1 and 2 come from the three passes in turn; the first pass is the Full Mix.
    EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (1, 0, 3 * bar));
    const auto edits = readFloatWave (latestEditsPath (song));
    ASSERT_EQ (edits.size(), static_cast<std::size_t> (2 * 3 * bar));
    EXPECT_EQ (edits[2 * 100], playerSample (1, 100, 0));
    EXPECT_EQ (edits[2 * (bar + 100)], playerSample (2, bar + 100, 0));
    EXPECT_EQ (edits[2 * (2 * bar + 100)], playerSample (3, 2 * bar + 100, 0));
}

TEST_F (CaptureFaults, ASongRenamedWhilePlayingStoresTheOpenPassFirst)
{
    startService();

    // The rename lands about 1.5 s after the discovery that set the endpoint up, so the next
    // discovery sees the new endpoint while the old pass is still open.
    playWhenConnected ("play 0 57700 1; rename Day; play 57700 10000 1; stop; sleep 3000");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "12 complete bars"));
    ASSERT_TRUE (waitForActivity ("Bridge connected", "Day (240517)"));
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar"));
    EXPECT_EQ (countActivities (*service, "Capture error"), 0) << describeActivities (*service);

    const auto song = songFolder ("Day");
    EXPECT_FALSE (fs::exists (songFolder ("Night")));
    const auto manifest = currentManifest (song);
    ASSERT_EQ (manifest.segments.size(), 2u);
    for (const auto& segment : manifest.segments)
        EXPECT_TRUE (fs::is_regular_file (song / segment.relativePath));
    EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (1, 0, 12 * bar));
}

TEST_F (CaptureFaults, ADuplicatedTrackConnectingMidPassLeavesThePassWhole)
{
    startService();

    // Forty bars take five seconds, so the duplicate's discovery falls inside the pass.
    auto& player = playWhenConnected ("play 0 192100 1; stop; sleep 200");
    ASSERT_TRUE (waitUntil ([this] { return passIsOpen(); }));
    auto& duplicate = play (songScript ("Night", "duplicate"));
    ASSERT_TRUE (waitForActivity ("Bridge connected", "Night (240517)", 2));
    ASSERT_TRUE (waitForActivity ("Pass accepted"));
    EXPECT_EQ (player.wait(), 0);
    openGate ("duplicate");
    EXPECT_EQ (duplicate.wait(), 0);

    EXPECT_EQ (countActivities (*service, "Pass accepted"), 1) << describeActivities (*service);
    EXPECT_EQ (countActivities (*service, "Pass accepted", "40 complete bars"), 1) << describeActivities (*service);
    EXPECT_EQ (readFloatWave (latestFullMixPath (songFolder())), playedAudio (1, 0, 40 * bar));
}

TEST_F (CaptureFaults, ADamagedSongFolderDoesNotStopCaptureOfOtherSongs)
{
    const std::string brokenHex = "00000000000000000000000000000bad";
    const auto broken = library / "Broken (240517)";
    writeFile (broken / ".tolv-song-id", brokenHex + "\n");
    CaptureManifest foreign;
    foreign.projectId.fill (7);
    foreign.revisionId.fill (9);
    ManifestStore::saveAtomically (broken / ("revision-" + std::string (32, '9') + ".manifest"), foreign);

    startService();
    auto& brokenPlayer = play ("song " + brokenHex + " Broken 240517; connect; await " + gatePath ("done").string());
    ASSERT_TRUE (waitForActivity ("Service error", "Stored capture manifest belongs to another project"));

    auto& player = playWhenConnected ("play 0 10000 1; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars", 1, std::chrono::seconds (8)));
    openGate ("done");
    EXPECT_EQ (brokenPlayer.wait(), 0);
    EXPECT_EQ (player.wait(), 0);
    EXPECT_EQ (service->snapshot().errorMessage, "Stored capture manifest belongs to another project");

    // Every discovery (the other player's connection was one) tries the endpoint again, but
    // its unchanged failure is not logged again.
    EXPECT_EQ (countActivities (*service, "Service error"), 1) << describeActivities (*service);
}

TEST_F (CaptureFaults, ASongFolderWhoseAssetFoldersCannotBeMadeDoesNotStopTheLibrary)
{
    const auto broken = library / "Broken (240517)";
    writeFile (broken / ".tolv-song-id", "00000000000000000000000000000bad\n");
    writeFile (broken / "Mix", "a file where the Mix folder belongs");

    ASSERT_NO_THROW (startService());
    auto& player = playWhenConnected ("play 0 10000 1; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    EXPECT_EQ (player.wait(), 0);
}

TEST_F (CaptureFaults, AStartDuringAStopWaitsForItInsteadOfRunningASecondWorker)
{
    // The space query is slow once stop is under way, so the stopping worker is still storing
    // its pass when start is called.
    std::atomic<bool> stopping { false };
    std::atomic<bool> storingAtStop { false };
    startService ({}, [&] (const fs::path&)
    {
        if (stopping)
        {
            storingAtStop = true;
            std::this_thread::sleep_for (std::chrono::milliseconds (300));
        }
        return std::uint64_t (1) << 42;
    });

    // More than two bars, then the pass goes on in real time: it is open whenever the stop comes.
    playWhenConnected ("play 0 10000 1; mark " + gatePath ("played").string() + "; block 480; speed 1; play 10000 960000 1");
    ASSERT_TRUE (waitUntil ([this] { return fs::exists (gatePath ("played")) && passIsOpen(); }));

    stopping = true;
    std::thread stopper ([this] { service->stop(); });
    ASSERT_TRUE (waitUntil ([&] { return storingAtStop.load(); }));
    service->start();
    stopper.join();
    stopping = false;

    EXPECT_EQ (countActivities (*service, "Capture error"), 0) << describeActivities (*service);
    EXPECT_EQ (countActivities (*service, "Pass accepted"), 1) << describeActivities (*service);
    const auto manifest = currentManifest (songFolder());
    ASSERT_EQ (manifest.segments.size(), 1u);
    EXPECT_GE (manifest.segments.front().spans.size(), 2u);
    EXPECT_TRUE (fs::is_regular_file (songFolder() / manifest.segments.front().relativePath));
}

TEST_F (CaptureFaults, PauseResumeAndResetAreAnsweredWithoutWaitingOutTheWorkersSleep)
{
    // Without endpoints the worker sleeps 2 s between iterations.
    startService ({}, [] (const fs::path&) { return std::uint64_t (1) << 42; });
    ASSERT_TRUE (waitUntil ([this] { return service->snapshot().storage.availableBytes != 0; }));

    service->resetLatestEdits();
    EXPECT_TRUE (waitForActivity ("Reset failed", "No active song is available to reset", 1, std::chrono::milliseconds (1000)));

    service->setPaused (true);
    EXPECT_TRUE (waitUntil ([this] { return service->snapshot().paused; }, std::chrono::milliseconds (1000)));
}

TEST_F (CaptureFaults, APassStartedAsTheBridgeConnectsKeepsItsFirstBar)
{
#if defined (__SANITIZE_THREAD__)
    GTEST_SKIP() << "real-time throughput is not measurable under ThreadSanitizer";
#endif
    startService();
    ASSERT_TRUE (waitUntil ([this] { return service->snapshot().storage.availableBytes != 0; }));

    // Blocks of 256 frames at 48 kHz: the ring holds 0.68 s, less than the discovery period.
    // The song connects and plays at once, first while the worker idles without endpoints,
    // then while it is busy capturing another song.
    const auto playAsConnected = [this] (const std::string& id, const std::string& name)
    {
        const auto stored = countActivities (*service, "Pass accepted", "1 complete bar");
        auto& player = play ("song " + id + " " + name + " 240517; timing 48000 120 4 4; block 256; speed 1; connect; "
                             "play 0 100000 1; stop; sleep 200");
        EXPECT_EQ (player.wait(), 0) << name << ": the ring dropped packets before the endpoint was read";
        ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar", stored + 1));

        const auto manifest = currentManifest (songFolder (name));
        ASSERT_EQ (manifest.segments.size(), 1u);
        ASSERT_EQ (manifest.segments.front().spans.size(), 1u);
        EXPECT_EQ (manifest.segments.front().spans.front().timelineStart, 0);
        EXPECT_EQ (manifest.segments.front().frameCount, 100000u);
    };

    playAsConnected (songHex, "Night");

    auto& busy = play ("song 00000000000000000000000000000abc Busy 240517; timing 48000 120 4 4; block 256; speed 1; connect; "
                       "play 0 240000 2; stop; sleep 200");
    ASSERT_TRUE (waitUntil ([this] { return service->snapshot().capturingCount == 1; }));
    playAsConnected ("fedcba9876543210fedcba9876543210", "Day");
    EXPECT_EQ (busy.wait(), 0);
}

} // namespace
} // namespace tolv::studio::test
