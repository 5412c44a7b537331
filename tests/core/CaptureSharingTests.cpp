// Capture beside others in the same shared memory: a second studio of the same user, which must
// leave a ring that the first one reads alone instead of splitting its passes, and another user who
// took the registry's name first, whom the studio names once with what to do.

#include "CaptureTestSupport.h"
#include "RegistryOfAnotherUser.h"

#include "SongAssets.h"

#include <sstream>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

/** One of two studios reading one namespace: the test's own service, or a studio process that
    writes its activities to a file as lines "title / detail". */
struct Studio
{
    std::string name;
    fs::path library;
    std::function<std::vector<std::string>()> activities;

    int count (const std::string& line) const
    {
        const auto lines = activities();
        return static_cast<int> (std::count (lines.begin(), lines.end(), line));
    }

    int countStartingWith (const std::string& start) const
    {
        const auto lines = activities();
        return static_cast<int> (std::count_if (lines.begin(), lines.end(), [&] (const auto& line) { return line.starts_with (start); }));
    }
};

using CaptureSharing = CaptureServiceTest;

TEST_F (CaptureSharing, ASecondStudioLeavesAHeldRingAloneAndThePassIsStoredWholeByTheFirst)
{
    const auto otherLibrary = folder.path() / "Other Library";
    fs::create_directories (otherLibrary);
    const auto otherLog = folder.path() / "other studio.log";
    ChildProgram otherProcess ({ TOLV_CAPTURE_STUDIO_HOST, otherLibrary.string() }, otherLog);
    startService();

    const Studio here { "this studio", library, [this]
    {
        std::vector<std::string> lines;
        for (const auto& activity : service->recentActivities())
            lines.insert (lines.begin(), activity.title + " / " + activity.detail);
        return lines;
    } };
    const Studio other { "the other studio", otherLibrary, [&] { return linesOf (otherLog); } };

    // Four bars in real time, in blocks of a tenth of a second: each studio looks at the registry
    // again more than once meanwhile. A pause of more than a second would end the pass early in
    // whichever studio holds the ring; the player's report names the longest.
    auto& player = play (songScript() + "block 480; speed 1; play 0 19210 1; stop; sleep 300");

    const auto connected = [] (const Studio& studio) { return studio.count ("Bridge connected / Night (240517)") > 0; };
    const auto saysHeld = [] (const Studio& studio) { return studio.countStartingWith ("Bridge held by another studio / Night (240517)") > 0; };
    ASSERT_TRUE (waitUntil ([&] { return (connected (here) && saysHeld (other)) || (connected (other) && saysHeld (here)); }))
        << "one studio holds the ring and the other says so; this studio's log:\n" << describeActivities (*service)
        << "the other's:\n" << readFile (otherLog);

    const auto& holder = connected (here) ? here : other;
    const auto& leftOut = connected (here) ? other : here;
    openGate ("go");
    EXPECT_EQ (player.wait(), 0) << "the ring dropped packets";

    ASSERT_TRUE (waitUntil ([&] { return holder.countStartingWith ("Pass accepted / ") > 0; }))
        << holder.name << " stores the pass; its log:\n" << (connected (here) ? describeActivities (*service) : readFile (otherLog));

    const auto song = holder.library / "Night (240517)";
    EXPECT_EQ (currentManifest (song).segments.size(), 1u);
    EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (1, 0, 4 * bar)) << "the whole pass, in " << holder.name;

    EXPECT_FALSE (fs::exists (leftOut.library / "Night (240517)")) << leftOut.name << " made nothing of the song";
    EXPECT_EQ (leftOut.countStartingWith ("Bridge connected / "), 0);
    EXPECT_EQ (leftOut.countStartingWith ("Bridge held by another studio / "), 1) << "said once, though looked at again";
    EXPECT_EQ (leftOut.count ("Bridge held by another studio / Night (240517) is captured by another DRAVLIN studio "
                              "running for you: its passes go to that studio's library, not to this one"), 1);
    EXPECT_EQ (holder.countStartingWith ("Bridge held by another studio / "), 0);
}

TEST_F (CaptureSharing, ARegistryThatAnotherUserMadeFirstIsNamedOnceWithWhatToDo)
{
    if (! tolv::testing::canActAsAnotherUser())
        GTEST_SKIP() << "acting as another user needs root";
    ASSERT_TRUE (tolv::testing::makeRegistryAsAnotherUser());

    startService();
    const auto text = tolv::testing::registryOfAnotherUserText();
    ASSERT_TRUE (waitForActivity ("Capture blocked", text));
    EXPECT_EQ (service->snapshot().errorMessage, text) << "the bridge row says it too";

    // The registry is looked at every 2 s: the next looks add nothing.
    EXPECT_FALSE (waitUntil ([this] { return service->recentActivities().size() > 1; }, std::chrono::seconds (5)))
        << describeActivities (*service);

    // Once an administrator removed it, capture works again and the problem is gone.
    ::shm_unlink (velmoran::bridge::registryName().c_str());
    playWhenConnected ("play 0 4810 1; stop; sleep 300");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar"));
    EXPECT_EQ (service->snapshot().errorMessage, "");
}

} // namespace
} // namespace tolv::studio::test
