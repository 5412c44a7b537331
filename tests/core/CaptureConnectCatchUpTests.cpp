// A plug-in that connects while its song's mixes lag the song's stored passes: the song's set-up
// brings them up to date as the start-up catch-up does. It renders only with room for the renders,
// a stop ends its render between blocks, and a damaged newest manifest is the song's own problem.

#include "CaptureCatchUpFixture.h"

namespace tolv::studio::test
{
namespace
{

/** The plug-in of "Night" is connected, playing nothing, before the studio starts; it plays one
    bar once the gate opens. */
class ConnectCatchUp : public CaptureCatchUp
{
protected:
    void connectIdleNight() { connectNight ("await " + gate.string() + "; play 0 4810 3; stop; sleep 300"); }

    fs::path gate = library / "gate";
};

TEST_F (ConnectCatchUp, WithoutRoomTheSongWaitsWhileTheWindowSaysWhyAndIsRenderedOnceThereIsRoom)
{
    leaveSongDue();
    const auto fullBefore = readFile (latestFullMixPath (song));
    const auto editsBefore = readFile (latestEditsPath (song));
    connectIdleNight();

    availableBytes = StorageLimits {}.minimumFreeBytes - 1;
    startService();
    ASSERT_TRUE (waitForActivity ("Bridge connected", "Night (240517)"));
    ASSERT_TRUE (waitUntil ([&] { return service->snapshot().storageFull; })) << describeActivities (*service);
    EXPECT_EQ (service->snapshot().pauseReason, "Low disk space \xE2\x80\x94 capture paused");
    EXPECT_TRUE (readFile (latestFullMixPath (song)) == fullBefore) << "the Full Mix was rewritten";
    EXPECT_TRUE (readFile (latestEditsPath (song)) == editsBefore) << "Latest Edits was rewritten";
    EXPECT_FALSE (renderRulesAreCurrent (song)) << "the song is no longer due";
    EXPECT_EQ (countActivities (*service, "Mixes rebuilt"), 0) << describeActivities (*service);

    availableBytes = std::uint64_t (1) << 42;
    ASSERT_TRUE (waitForActivity ("Mixes rebuilt", mixesFollowAgain ("Night (240517)")));
    expectSongCaughtUp();
    EXPECT_FALSE (service->snapshot().storageFull);

    // The plug-in's song is captured as ever.
    writeFile (gate, "");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar"));
    EXPECT_EQ (countActivities (*service, "Capture error"), 0) << describeActivities (*service);
}

TEST_F (ConnectCatchUp, AStopDuringTheSetUpsRenderEndsItAndLeavesTheSongDue)
{
    leaveSongDue();
    connectIdleNight();
    // The first render is the set-up's: the plug-in is connected when the studio starts.
    stopDuringTheRender (startHeldInTheFirstRender());

    // The next start, its plug-in still connected, renders the song.
    startService();
    ASSERT_TRUE (waitForActivity ("Mixes rebuilt", "Updated capture rules"));
    expectSongCaughtUp();
}

TEST_F (ConnectCatchUp, ADamagedNewestManifestIsTheSongsNamedProblemUntilItIsRestored)
{
    // Both passes stored whole: nothing is due for the start-up catch-up.
    store (0, 3 * bar + 100, 1);
    store (bar, bar + 100, 2);
    const auto manifest = newestRevisionManifest (song).value();
    const auto original = readFile (manifest);
    writeFile (manifest, original.substr (0, original.size() - 7));
    const auto editsBefore = readFile (latestEditsPath (song));
    connectIdleNight();

    startService();
    ASSERT_TRUE (waitUntil ([&] { return ! service->snapshot().songProblems.empty(); })) << describeActivities (*service);
    auto snapshot = service->snapshot();
    const auto problem = snapshot.songProblems.front();
    EXPECT_EQ (problem.songDirectory, song);
    EXPECT_EQ (problem.title, "Manifest damaged");
    EXPECT_EQ (problem.message.rfind ("Night (240517): " + manifest.filename().string() + " is damaged", 0), 0u) << problem.message;
    EXPECT_NE (problem.message.find ("(Capture manifest length is invalid)"), std::string::npos) << problem.message;

    // Said once through the discoveries that try the song again (the one that finds another
    // plug-in among them), and nothing else goes wrong.
    players.push_back (startPlayer ("song fedcba9876543210fedcba9876543210 Day 240517; timing 4800 240 4 4; speed 8; connect; await "
                                    + gate.string() + "-day"));
    ASSERT_TRUE (waitForActivity ("Bridge connected", "Day (240517)"));
    snapshot = service->snapshot();
    EXPECT_EQ (countActivities (*service, problem.title, problem.message), 1) << describeActivities (*service);
    EXPECT_EQ (problemActivities (*service), 1) << describeActivities (*service);
    EXPECT_TRUE (snapshot.errorMessage.empty()) << snapshot.errorMessage;
    EXPECT_TRUE (readFile (latestEditsPath (song)) == editsBefore) << "Latest Edits was rewritten";
    EXPECT_TRUE (readFile (manifest) == original.substr (0, original.size() - 7)) << "the damaged manifest was written";

    // Restored from a backup, the song is set up, its problem goes, and its passes are stored.
    writeFile (manifest, original);
    ASSERT_TRUE (waitForActivity ("Bridge connected", "Night (240517)"));
    EXPECT_TRUE (waitUntil ([&] { return service->snapshot().songProblems.empty(); })) << describeActivities (*service);
    writeFile (gate, "");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar"));
    EXPECT_EQ (currentManifest (song).segments.size(), 3u);
}

} // namespace
} // namespace tolv::studio::test
