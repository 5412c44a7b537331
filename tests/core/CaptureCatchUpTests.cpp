// A studio that starts brings every song's mixes up to date without waiting for its plug-in: a
// pass whose storing stopped after its manifest (a studio killed, a power cut) and mixes made by
// older render rules. A song whose mixes cannot be rendered shows its problem, and a pass played
// meanwhile is stored first and whole.

#include "CaptureCatchUpFixture.h"

namespace tolv::studio::test
{
namespace
{

//==============================================================================
struct LeftBehind
{
    const char* name;
    std::function<void (CaptureCatchUp&)> leave;    // what the earlier studio left in the song "Night"
    std::vector<Take> edits;                        // what Latest Edits plays once it is up to date

    friend void PrintTo (const LeftBehind& left, std::ostream* out) { *out << left.name; }
};

class CaptureCatchUpCases : public CaptureCatchUp, public ::testing::WithParamInterface<LeftBehind>
{
};

TEST_P (CaptureCatchUpCases, TheMixesPlayEveryStoredPassAfterAStartWithoutAPlugIn)
{
    GetParam().leave (*this);
    ASSERT_FALSE (renderRulesAreCurrent (song));
    activities.clear();

    startService();
    ASSERT_TRUE (waitForActivity ("Mixes rebuilt", mixesFollowAgain ("Night (240517)")));

    // The first pass of three bars stays the strongest; Latest Edits has the second over bar 1.
    EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (1, 0, 3 * bar));
    expectNewestTakeAtEveryFrame (latestEditsPath (song), GetParam().edits, 3 * bar);
    EXPECT_TRUE (renderRulesAreCurrent (song));
    EXPECT_EQ (problemActivities (*service), 0) << describeActivities (*service);
    EXPECT_TRUE (service->snapshot().songProblems.empty());
    EXPECT_EQ (countActivities (*service, "Mixes rebuilt"), 1) << describeActivities (*service);
}

/** A second pass over bar 1 whose store stopped after the point, the first pass stored whole. */
LeftBehind secondPassStoppedAfter (const char* name, CommitPoint point)
{
    return { name, [point] (CaptureCatchUp& f)
             {
                 f.store (0, 3 * bar + 100, 1);
                 ASSERT_TRUE (f.storeStoppedAt (point, bar, bar + 100, 2));
                 if (point < CommitPoint::EditsRendered)
                 {
                     EXPECT_EQ (readFloatWave (latestEditsPath (f.song)), playedAudio (1, 0, 3 * bar)) << "the mixes do not lag";
                 }
             },
             { { 1, 0, 3 * bar }, { 2, bar, 2 * bar } } };
}

INSTANTIATE_TEST_SUITE_P (
    Song, CaptureCatchUpCases,
    ::testing::Values (
        LeftBehind { "FirstPassStoppedAfterItsManifest",
                     [] (CaptureCatchUp& f)
                     {
                                 ASSERT_TRUE (f.storeStoppedAt (CommitPoint::SegmentRecorded, 0, 3 * bar + 100, 1));
                         EXPECT_FALSE (fs::exists (latestEditsPath (f.song))) << "the song has mixes";
                     },
                     { { 1, 0, 3 * bar } } },
        secondPassStoppedAfter ("PassStoppedAfterItsManifest", CommitPoint::SegmentRecorded),
        secondPassStoppedAfter ("PassStoppedAfterItsOrdinal", CommitPoint::OrdinalSaved),
        secondPassStoppedAfter ("PassStoppedAfterLatestEdits", CommitPoint::EditsRendered),
        secondPassStoppedAfter ("PassStoppedAfterItsAudioMarker", CommitPoint::AudioMarked),
        LeftBehind { "MixesOfOlderRenderRules",
                     [] (CaptureCatchUp& f)
                     {
                                 f.store (0, 3 * bar + 100, 1);
                         f.store (bar, bar + 100, 2);
                         // Older rules made other mixes: here each holds what the other should.
                         const auto full = readFile (latestFullMixPath (f.song));
                         writeFile (latestFullMixPath (f.song), readFile (latestEditsPath (f.song)));
                         writeFile (latestEditsPath (f.song), full);
                         writeFile (f.song / ".tolv-render-rules", "1\n");
                     },
                     { { 1, 0, 3 * bar }, { 2, bar, 2 * bar } } }),
    [] (const auto& left) { return std::string (left.param.name); });

//==============================================================================
TEST_F (CaptureCatchUp, ASongThatCannotBeRenderedShowsItsProblemAndTheOthersAreBroughtUpToDate)
{
    // "Night": its second pass is in the manifest, not in the mixes, and its segment is damaged.
    store (0, 3 * bar + 100, 1);
    ASSERT_TRUE (storeStoppedAt (CommitPoint::SegmentRecorded, bar, bar + 100, 2));
    const auto damaged = currentManifest (song).segments.back().relativePath;
    auto bytes = readFile (song / damaged);
    bytes.at (56 + 8 * 700) ^= 0x10;
    writeFile (song / damaged, bytes);
    const auto editsBefore = readFile (latestEditsPath (song));

    // "Day", listed before it, has mixes of older rules.
    {
        auto day = openSong ("Day", 0x44);
        play (*day, 0, 2 * bar + 100, 3);
        stop (*day);
        writeFile (day->songDirectory() / ".tolv-render-rules", "1\n");
    }
    const auto daySong = library / "Day (240517)";

    startService();
    ASSERT_TRUE (waitForActivity ("Mixes rebuilt", mixesFollowAgain ("Day (240517)")));
    ASSERT_TRUE (waitUntil ([&] { return ! service->snapshot().songProblems.empty(); })) << describeActivities (*service);

    const auto snapshot = service->snapshot();
    ASSERT_EQ (snapshot.songProblems.size(), 1u);
    const auto& problem = snapshot.songProblems.front();
    EXPECT_EQ (problem.songDirectory, song);
    EXPECT_EQ (problem.title, "Segment damaged");
    EXPECT_NE (problem.message.find ("Night (240517): " + damaged.generic_string() + " is damaged"), std::string::npos) << problem.message;
    EXPECT_EQ (countActivities (*service, problem.title, problem.message), 1) << describeActivities (*service);
    EXPECT_EQ (problemActivities (*service), 1) << describeActivities (*service);
    EXPECT_TRUE (snapshot.errorMessage.empty()) << snapshot.errorMessage;

    // Its Latest Edits stays as it was, and nothing vouches for it; the other song's mixes follow.
    EXPECT_EQ (readFile (latestEditsPath (song)), editsBefore);
    EXPECT_FALSE (renderRulesAreCurrent (song));
    EXPECT_EQ (countActivities (*service, "Mixes rebuilt", mixesFollowAgain ("Night (240517)")), 0);
    EXPECT_TRUE (renderRulesAreCurrent (daySong));
    EXPECT_EQ (readFloatWave (latestEditsPath (daySong)), playedAudio (3, 0, 2 * bar));
}

TEST_F (CaptureCatchUp, APassPlayedWhileSongsWaitIsStoredFirstAndWhole)
{
    constexpr int songs = 8;
    std::vector<fs::path> outdated;
    for (int i = 0; i < songs; ++i)
    {
        auto tracker = openSong ("Song " + std::to_string (i), static_cast<std::uint8_t> (0x60 + i));
        play (*tracker, 0, 3 * bar + 100, 10 + i);
        stop (*tracker);
        writeFile (tracker->songDirectory() / ".tolv-render-rules", "1\n");
        outdated.push_back (tracker->songDirectory());
    }

    // The plug-in is playing when the studio starts; its ring holds more than five seconds.
    const auto playing = library / "playing";
    players.push_back (startPlayer ("song fedcba9876543210fedcba9876543210 Live 240517; timing 48000 120 4 4; speed 1; connect; "
                                    "play 0 2048 7; mark " + playing.string() + "; play 2048 94052 7; stop; sleep 300"));
    ASSERT_TRUE (waitUntil ([&] { return fs::exists (playing); }));
    startService();

    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar"));
    EXPECT_EQ (players.front()->wait(), 0) << "the ring dropped packets";
    // A song's marker is written before its rebuild is logged: wait for the last sign, the log.
    const auto rebuilt = [&] (const std::vector<CaptureActivity>& log)
    {
        return std::count_if (log.begin(), log.end(), [] (const auto& a) { return a.title == "Mixes rebuilt"; });
    };
    ASSERT_TRUE (waitUntil ([&] { return rebuilt (service->recentActivities()) == songs; })) << describeActivities (*service);
    EXPECT_TRUE (std::all_of (outdated.begin(), outdated.end(), renderRulesAreCurrent));
    EXPECT_EQ (readFloatWave (latestEditsPath (library / "Live (240517)")), playedAudio (7, 0, 96000));

    // Newest first: the pass was stored before any song was rendered.
    const auto log = service->recentActivities();
    const auto accepted = std::find_if (log.begin(), log.end(), [] (const auto& a) { return a.title == "Pass accepted"; });
    EXPECT_EQ (std::count_if (accepted, log.end(), [] (const auto& a) { return a.title == "Mixes rebuilt"; }), 0)
        << describeActivities (*service);
    EXPECT_EQ (std::count_if (log.begin(), accepted, [] (const auto& a) { return a.title == "Mixes rebuilt"; }), songs)
        << describeActivities (*service);
    EXPECT_EQ (problemActivities (*service), 0) << describeActivities (*service);
}

//==============================================================================
/** A library whose storage guard has no room for the catch-up's renders, and how room comes back. */
struct WithoutRoom
{
    const char* name;
    const char* reason;    // what the window says meanwhile
    std::function<void (CaptureCatchUp&)> start;
    std::function<void (CaptureCatchUp&)> makeRoom;

    friend void PrintTo (const WithoutRoom& room, std::ostream* out) { *out << room.name; }
};

class CaptureCatchUpWithoutRoom : public CaptureCatchUp, public ::testing::WithParamInterface<WithoutRoom>
{
};

std::uint64_t bytesBelow (const fs::path& folder)
{
    std::uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator (folder))
        bytes += entry.is_regular_file() ? entry.file_size() : 0;
    return bytes;
}

TEST_P (CaptureCatchUpWithoutRoom, TheSongWaitsForRoomWhileTheWindowSaysWhy)
{
    leaveSongDue();
    const auto fullBefore = readFile (latestFullMixPath (song));
    const auto editsBefore = readFile (latestEditsPath (song));

    // The worker's first round would render the song before it first publishes storage as full.
    GetParam().start (*this);
    ASSERT_TRUE (waitUntil ([&] { return service->snapshot().storageFull; })) << describeActivities (*service);
    EXPECT_EQ (service->snapshot().pauseReason, GetParam().reason);
    EXPECT_TRUE (readFile (latestFullMixPath (song)) == fullBefore) << "the Full Mix was rewritten";
    EXPECT_TRUE (readFile (latestEditsPath (song)) == editsBefore) << "Latest Edits was rewritten";
    EXPECT_FALSE (renderRulesAreCurrent (song)) << "the song is no longer due";
    EXPECT_EQ (countActivities (*service, "Mixes rebuilt"), 0) << describeActivities (*service);

    GetParam().makeRoom (*this);
    ASSERT_TRUE (waitForActivity ("Mixes rebuilt", mixesFollowAgain ("Night (240517)")));
    expectSongCaughtUp();
    EXPECT_FALSE (service->snapshot().storageFull);
}

INSTANTIATE_TEST_SUITE_P (
    Library, CaptureCatchUpWithoutRoom,
    ::testing::Values (
        WithoutRoom { "FreeSpaceBelowTheMinimum", "Low disk space \xE2\x80\x94 capture paused",
                      [] (CaptureCatchUp& f)
                      {
                          f.availableBytes = StorageLimits {}.minimumFreeBytes - 1;
                          f.startService();
                      },
                      [] (CaptureCatchUp& f) { f.availableBytes = std::uint64_t (1) << 42; } },
        // Room for what the library holds and one more mix; the renders take four.
        WithoutRoom { "BudgetWithoutRoomForTheRenders", "Storage budget reached \xE2\x80\x94 capture paused",
                      [] (CaptureCatchUp& f)
                      {
                          const auto mixBytes = fs::file_size (latestFullMixPath (f.song));
                          writeFile (f.song / "ballast", std::string (8 * mixBytes, 'b'));
                          f.startService ({ bytesBelow (f.library) + mixBytes, 1 });
                      },
                      [] (CaptureCatchUp& f) { fs::remove (f.song / "ballast"); } }),
    [] (const auto& room) { return std::string (room.param.name); });

//==============================================================================
TEST_F (CaptureCatchUp, AStopDuringARenderEndsItAndLeavesTheSongForTheNextStart)
{
    leaveSongDue();
    stopDuringTheRender (startHeldInTheFirstRender());

    startService();
    ASSERT_TRUE (waitForActivity ("Mixes rebuilt", mixesFollowAgain ("Night (240517)")));
    expectSongCaughtUp();
}

//==============================================================================
struct ManifestDamage
{
    const char* name;
    std::function<std::string (std::string)> damage;    // the manifest's bytes as they are left
    const char* reason;

    friend void PrintTo (const ManifestDamage& damage, std::ostream* out) { *out << damage.name; }
};

class CaptureCatchUpDamagedManifest : public CaptureCatchUp, public ::testing::WithParamInterface<ManifestDamage>
{
};

TEST_P (CaptureCatchUpDamagedManifest, TheSongAndItsManifestAreNamedAsTheSongsProblem)
{
    leaveSongDue();
    const auto manifest = newestRevisionManifest (song).value();
    writeFile (manifest, GetParam().damage (readFile (manifest)));
    const auto editsBefore = readFile (latestEditsPath (song));

    startService();
    ASSERT_TRUE (waitUntil ([&] { return ! service->snapshot().songProblems.empty(); })) << describeActivities (*service);

    const auto snapshot = service->snapshot();
    const auto& problem = snapshot.songProblems.front();
    EXPECT_EQ (problem.songDirectory, song);
    EXPECT_EQ (problem.title, "Manifest damaged");
    EXPECT_EQ (problem.message.rfind ("Night (240517): " + manifest.filename().string() + " is damaged", 0), 0u) << problem.message;
    EXPECT_NE (problem.message.find (std::string ("(") + GetParam().reason + ")"), std::string::npos) << problem.message;
    EXPECT_EQ (countActivities (*service, problem.title, problem.message), 1) << describeActivities (*service);
    EXPECT_EQ (countActivities (*service, "Service error"), 0) << describeActivities (*service);
    EXPECT_TRUE (snapshot.errorMessage.empty()) << snapshot.errorMessage;
    EXPECT_TRUE (readFile (latestEditsPath (song)) == editsBefore) << "Latest Edits was rewritten";
}

INSTANTIATE_TEST_SUITE_P (
    Song, CaptureCatchUpDamagedManifest,
    ::testing::Values (
        ManifestDamage { "CutShort", [] (std::string bytes) { return bytes.substr (0, bytes.size() - 7); }, "Capture manifest length is invalid" },
        ManifestDamage { "HeaderCut", [] (std::string bytes) { return bytes.substr (0, 5); }, "Capture manifest header is truncated" },
        ManifestDamage { "Zeroed", [] (std::string bytes) { return std::string (bytes.size(), '\0'); },
                         "Capture manifest format is incompatible" }),
    [] (const auto& damage) { return std::string (damage.param.name); });

} // namespace
} // namespace tolv::studio::test
