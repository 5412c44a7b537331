// The song identity end to end: the built bundle in JUCE's own VST3 hosting, the real capture
// service on a temporary library in this process, and a song identity catalog that the test
// publishes as the studio does. A name given in the studio reaches the plug-in and comes back
// as a renamed song folder; a restored song the studio never confirmed gives way to a fresh
// one; a saved and restored project goes on in the same song folder.

#include "CaptureRingPacer.h"
#include "CaptureService.h"
#include "CaptureStateFiles.h"
#include "CaptureTestSupport.h"
#include "HostedPlugin.h"
#include "ScopedCaptureNamespace.h"
#include "ScopedUserFolders.h"
#include "SharedCaptureReader.h"
#include "SongFolders.h"
#include "SongScript.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using namespace tolv::studio;
using tolv::studio::test::countActivities;
using tolv::studio::test::describeActivities;
using tolv::studio::test::waitUntil;
using tolv::testing::ScopedUserFolders;
using velmoran::bridge::CaptureEndpoint;
using velmoran::bridge::EndpointTermination;
using velmoran::bridge::SharedCaptureReader;

/** Two bars at 120 bpm in 4/4, then a stop: one pass with complete bars. */
constexpr const char* twoBars = "rate 48000\nblock 128\ntempo 120\nmeter 4 4\nplay 2\nstop 0.2\n";

/** The live endpoint that satisfies the condition, if there is one. */
template <typename Condition>
std::optional<CaptureEndpoint> liveEndpoint (Condition&& condition)
{
    for (const auto& endpoint : SharedCaptureReader::discover())
        if (condition (endpoint))
            return endpoint;
    return std::nullopt;
}

class HostedSongIdentityTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tolv::testing::enterTestCaptureNamespace ("tolv-identity");
        library = users.root() / "Library";
        fs::create_directories (library);

        service = std::make_unique<CaptureService> (library, StorageLimits {}, [] (const fs::path&) { return std::uint64_t { 1 } << 40; });
        service->start();
    }

    void TearDown() override
    {
        host.reset();
        service->stop();

        for (const auto& activity : service->recentActivities())
            EXPECT_NE (activity.kind, ActivityKind::Problem) << activity.title << ": " << activity.detail;

        service.reset();
        tolv::testing::leaveTestCaptureNamespace();
    }

    void loadAndPrepare()
    {
        loadBridge();
        host->prepare();
    }

    void loadBridge()
    {
        host = std::make_unique<tolv::tools::HostedPlugin> (juce::File (TOLV_BRIDGE_BUNDLE), 48000.0, 128);
    }

    /** Waits until the service has set up this many endpoints in all. */
    void awaitConnections (int count) const
    {
        EXPECT_TRUE (waitUntil ([&] { return countActivities (*service, "Bridge connected") >= count; }, std::chrono::seconds (10)))
            << describeActivities (*service);
    }

    /** Plays two bars through the hosted bridge and waits until the service stored the pass. */
    void playPass (std::uint32_t seed) const
    {
        const auto accepted = countActivities (*service, "Pass accepted") + 1;
        tolv::tools::CaptureRingPacer pacer;
        const auto played = tolv::tools::playSong (*host, tolv::tools::SongScript::parse (twoBars), seed, [&pacer] { pacer.waitForRoom(); });
        EXPECT_EQ (pacer.droppedPackets(), 0u);
        EXPECT_EQ (played.blocksNotPassedThrough, 0);
        EXPECT_TRUE (waitUntil ([&] { return countActivities (*service, "Pass accepted") == accepted; })) << describeActivities (*service);
    }

    /** The library's one song; fails the test when it has another number of songs. */
    SongEntry onlySong() const
    {
        const auto songs = listSongs (library);
        EXPECT_EQ (songs.size(), 1u);
        return songs.empty() ? SongEntry {} : songs.front();
    }

    std::size_t foldersInLibrary() const
    {
        return static_cast<std::size_t> (std::distance (fs::directory_iterator (library), fs::directory_iterator()));
    }

    ScopedUserFolders users;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    fs::path library;
    std::unique_ptr<CaptureService> service;
    std::unique_ptr<tolv::tools::HostedPlugin> host;
};

//==============================================================================
TEST_F (HostedSongIdentityTest, ANameTheStudioGivesReachesThePluginAndRenamesTheSongFolder)
{
    loadAndPrepare();
    awaitConnections (1);
    SharedCaptureReader first (SharedCaptureReader::discover().at (0));
    const auto announced = first.endpoint();
    playPass (1);

    const auto before = onlySong();
    EXPECT_EQ (before.displayName, announced.displayName);
    EXPECT_TRUE (before.hasAudio);

    const auto id = idHex (announced.projectId);
    ScopedUserFolders::publishCatalog (ScopedUserFolders::catalogLine (id, announced.creationDate, "Night Drive", "1", before.directory.string()));

    // The plug-in reads the catalog every second.
    const auto named = [] (const CaptureEndpoint& endpoint) { return endpoint.displayName == "Night Drive"; };
    EXPECT_TRUE (waitUntil ([&] { return liveEndpoint (named).has_value(); }, std::chrono::milliseconds (2500)))
        << "a new endpoint with the studio's name within about 2 s";
    // The renamed endpoint is announced a moment before the old one is ended.
    EXPECT_TRUE (waitUntil ([&] { return first.termination() == EndpointTermination::Disconnected; }));

    const auto renamed = liveEndpoint (named);
    ASSERT_TRUE (renamed.has_value());
    EXPECT_EQ (renamed->projectId, announced.projectId) << "the same song";
    EXPECT_EQ (renamed->creationDate, announced.creationDate);
    EXPECT_NE (renamed->channelName, announced.channelName);

    awaitConnections (2);
    const auto after = onlySong();
    EXPECT_EQ (after.directory, library / ("Night Drive (" + announced.creationDate + ")"));
    EXPECT_EQ (after.identity, id);
    EXPECT_FALSE (fs::exists (before.directory));
    EXPECT_EQ (foldersInLibrary(), 1u) << "renamed, not duplicated";
    EXPECT_EQ (tolv::studio::test::filesEndingIn (after.directory / "segments", ".wav").size(), 1u) << "the pass moved with the folder";
}

TEST_F (HostedSongIdentityTest, ARestoredSongTheStudioNeverConfirmedGivesWayToAFreshSong)
{
    // A song the studio knows but that never held audio: its plug-in went away without playing.
    loadAndPrepare();
    awaitConnections (1);
    const auto original = SharedCaptureReader::discover().at (0);
    const auto id = idHex (original.projectId);
    const auto folder = onlySong().directory;
    EXPECT_FALSE (onlySong().hasAudio);
    host.reset();

    // A project an earlier release saved (format 4): id, name, date, no pending name.
    std::string block ("\4\0\0\0", 4);
    block += id + '\0' + original.displayName + '\0' + original.creationDate + '\0' + '\0';
    loadBridge();
    host->restoreComponentState (block.data(), block.size());
    host->prepare();

    const auto sameSong = [&] (const CaptureEndpoint& endpoint) { return endpoint.projectId == original.projectId; };
    const auto restored = liveEndpoint (sameSong);
    ASSERT_TRUE (restored.has_value()) << "with no catalog row the restored song is announced";
    SharedCaptureReader restoredReader (*restored);
    awaitConnections (2);

    ScopedUserFolders::publishCatalog (ScopedUserFolders::catalogLine (id, original.creationDate, original.displayName, "0", folder.string()));

    const auto anotherSong = [&] (const CaptureEndpoint& endpoint) { return endpoint.projectId != original.projectId; };
    EXPECT_TRUE (waitUntil ([&] { return liveEndpoint (anotherSong).has_value(); }, std::chrono::milliseconds (2500)));
    // The fresh endpoint is announced a moment before the old one is ended and withdrawn.
    EXPECT_TRUE (waitUntil ([&] { return restoredReader.termination() == EndpointTermination::SongIdentityChanged; }));
    // The plug-in writes "1" CR LF; the studio, seeing the ring end for a changed identity, may
    // write its own "1" LF first: either marks the song abandoned.
    const auto marker = tolv::studio::test::readFile (folder / ".tolv-provisional-abandoned");
    EXPECT_TRUE (marker == "1\r\n" || marker == "1\n") << marker;

    const auto fresh = liveEndpoint (anotherSong);
    ASSERT_TRUE (fresh.has_value());
    EXPECT_TRUE (waitUntil ([] { return SharedCaptureReader::discover().size() == 1u; })) << "only the fresh song is announced";

    awaitConnections (3);
    EXPECT_EQ (onlySong().identity, idHex (fresh->projectId)) << "the studio lists the fresh song, not the abandoned one";
}

TEST_F (HostedSongIdentityTest, ASavedProjectRestoredInANewInstanceGoesOnInTheSameSongFolder)
{
    loadAndPrepare();
    awaitConnections (1);
    const auto announced = SharedCaptureReader::discover().at (0);
    playPass (2);
    const auto song = onlySong();

    ScopedUserFolders::publishCatalog (ScopedUserFolders::catalogLine (idHex (announced.projectId), announced.creationDate,
                                                                       song.displayName, "1", song.directory.string()));
    juce::MemoryBlock saved;
    host->instance().getStateInformation (saved);
    host->release();
    host.reset();

    loadBridge();
    host->instance().setStateInformation (saved.getData(), static_cast<int> (saved.getSize()));
    host->prepare();

    const auto endpoints = SharedCaptureReader::discover();
    ASSERT_EQ (endpoints.size(), 1u);
    EXPECT_EQ (endpoints[0].projectId, announced.projectId) << "the song id survives the project";
    EXPECT_EQ (endpoints[0].displayName, announced.displayName);

    awaitConnections (2);
    playPass (3);
    host->release();

    const auto after = onlySong();
    EXPECT_EQ (after.directory, song.directory);
    EXPECT_EQ (foldersInLibrary(), 1u);
    EXPECT_EQ (loadCaptureOrdinal (song.directory), 2u) << "both passes were captured into the one song";
}

} // namespace
