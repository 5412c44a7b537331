// A song whose stored files were damaged or removed by hand keeps being captured: every pass with
// good audio of its own is stored, the mixes that cannot be rendered stay as they were, and the
// song's problem, naming the file, lasts until the mixes can be rendered again.

#include "CaptureTestSupport.h"

#include "SongAssets.h"

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

using Repair = std::function<void()>;

struct Damage
{
    const char* name;
    const char* problemTitle;    // nullptr: nothing is wrong with the song
    const char* namedFile;       // what the problem names; nullptr: the first pass's segment
    std::function<Repair (const fs::path& song, const fs::path& segment)> apply;

    friend void PrintTo (const Damage& damage, std::ostream* out) { *out << damage.name; }
};

/** Whatever happens to the segment next, the repair puts back the bytes it holds now. */
Repair restoringSegment (const fs::path& segment)
{
    return [segment, original = readFile (segment)] { writeFile (segment, original); };
}

class DamagedSongs : public CaptureServiceTest, public ::testing::WithParamInterface<Damage>
{
protected:
    /** The song's problem as the snapshot shows it, or nullptr. */
    const SongProblem* problemOf (const CaptureServiceSnapshot& snapshot, const fs::path& song) const
    {
        for (const auto& problem : snapshot.songProblems)
            if (problem.songDirectory == song)
                return &problem;
        return nullptr;
    }

    int problemActivities() const
    {
        int count = 0;
        for (const auto& activity : service->recentActivities())
            count += activity.kind == ActivityKind::Problem ? 1 : 0;
        return count;
    }

    /** The damaged song's problem names the file, is shown once in the log, and nothing else went wrong. */
    void expectProblemNaming (const fs::path& song, const fs::path& segment, const char* when)
    {
        const auto named = GetParam().namedFile != nullptr ? std::string (GetParam().namedFile) : segment.generic_string();
        SCOPED_TRACE (when);
        const auto snapshot = service->snapshot();

        if (GetParam().problemTitle == nullptr)
        {
            EXPECT_TRUE (snapshot.songProblems.empty());
            EXPECT_EQ (problemActivities(), 0) << describeActivities (*service);
            return;
        }

        ASSERT_EQ (snapshot.songProblems.size(), 1u);
        const auto* problem = problemOf (snapshot, song);
        ASSERT_NE (problem, nullptr);
        EXPECT_EQ (problem->title, GetParam().problemTitle);
        EXPECT_NE (problem->message.find ("Night (240517): " + named), std::string::npos) << problem->message;
        EXPECT_EQ (countActivities (*service, problem->title, problem->message), 1) << describeActivities (*service);
        EXPECT_EQ (problemActivities(), 1) << describeActivities (*service);
        EXPECT_TRUE (snapshot.errorMessage.empty()) << snapshot.errorMessage;
    }
};

TEST_P (DamagedSongs, KeepBeingCapturedAndShowTheirProblemUntilTheMixesFollowAgain)
{
    startService();

    // Three bars, then a pass over bar 1: its Latest Edits joins the first segment on both sides.
    auto& first = playWhenConnected ("play 0 14500 1; stop; await " + gatePath ("second").string()
                                     + "; play 4800 4810 2; stop; sleep 200; end 1");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "3 complete bars"));
    const auto song = songFolder();
    const auto segment = currentManifest (song).segments.front().relativePath;
    const auto repair = GetParam().apply (song, song / segment);

    openGate ("second");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar"));
    EXPECT_EQ (first.wait(), 0);
    auto manifest = currentManifest (song);
    ASSERT_EQ (manifest.segments.size(), 2u) << "the pass is recorded";
    EXPECT_TRUE (fs::is_regular_file (song / manifest.segments.back().relativePath));
    expectProblemNaming (song, segment, "after the pass that found it");

    // A new connection of the song is set up and its passes are stored.
    playWhenConnected ("play 9600 4810 3; stop; await " + gatePath ("fourth").string() + "; play 0 4810 4; stop; sleep 300");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar", 2));
    EXPECT_EQ (currentManifest (song).segments.size(), 3u);
    expectProblemNaming (song, segment, "after the song was set up again and stored another pass");

    // Another song is captured as ever.
    play (songScript ("Day", "day", "fedcba9876543210fedcba9876543210") + "play 0 10000 5; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Bridge connected", "Day (240517)"));
    openGate ("day");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    EXPECT_EQ (readFloatWave (latestFullMixPath (songFolder ("Day"))), playedAudio (5, 0, 2 * bar));
    expectProblemNaming (song, segment, "after another song stored a pass");

    // Once repaired, the next pass renders both mixes from every stored pass.
    repair();
    openGate ("fourth");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar", 3));
    EXPECT_TRUE (service->snapshot().songProblems.empty());
    const int rebuilt = GetParam().problemTitle != nullptr ? 1 : 0;
    EXPECT_EQ (countActivities (*service, "Mixes rebuilt", "Night (240517): the mixes play every stored pass again"), rebuilt);

    // Each bar, at its timeline frame, plays the newest pass that reached it.
    const auto edits = readFloatWave (latestEditsPath (song));
    ASSERT_EQ (edits.size(), static_cast<std::size_t> (2 * 3 * bar));
    EXPECT_EQ (edits[2 * (bar / 2)], playerSample (4, bar / 2, 0));
    EXPECT_EQ (edits[2 * (bar + bar / 2)], playerSample (2, bar + bar / 2, 0));
    EXPECT_EQ (edits[2 * (2 * bar + bar / 2)], playerSample (3, 2 * bar + bar / 2, 0));

    // A Full Mix removed by hand is rendered again only when its plan changes.
    if (std::string (GetParam().name) == "RemovedFullMix")
        EXPECT_FALSE (fs::exists (latestFullMixPath (song)));
    else
        EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (1, 0, 3 * bar));
}

INSTANTIATE_TEST_SUITE_P (
    Damage, DamagedSongs,
    ::testing::Values (
        Damage { "SegmentWithAFlippedBit", "Segment damaged", nullptr, [] (const fs::path&, const fs::path& segment)
        {
            auto repair = restoringSegment (segment);
            auto bytes = readFile (segment);
            bytes.at (56 + 8 * 7000) ^= 0x10;
            writeFile (segment, bytes);
            return repair;
        } },
        Damage { "RemovedSegment", "Segment missing", nullptr, [] (const fs::path&, const fs::path& segment)
        {
            auto repair = restoringSegment (segment);
            fs::remove (segment);
            return repair;
        } },
        Damage { "TruncatedSegment", "Segment damaged", nullptr, [] (const fs::path&, const fs::path& segment)
        {
            auto repair = restoringSegment (segment);
            fs::resize_file (segment, 3000);
            return repair;
        } },
        Damage { "RemovedFullMix", nullptr, nullptr, [] (const fs::path& song, const fs::path&) -> Repair
        {
            fs::remove (latestFullMixPath (song));
            return [] {};
        } },
        Damage { "UnwritableMixFolder", "Mix not updated", "Latest Edits.wav could not be written",
                 [] (const fs::path& song, const fs::path&) -> Repair
        {
            auto lock = std::make_shared<UnwritableFolder> (latestEditsPath (song).parent_path());
            EXPECT_FALSE (lock->refusal().empty()) << "the folder could not be locked";
            return [lock] { lock->release(); };
        } }),
    [] (const auto& damage) { return std::string (damage.param.name); });

} // namespace
} // namespace tolv::studio::test
