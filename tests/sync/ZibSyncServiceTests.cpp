// The sync service's thread, connection, back-off and shut-down, against the local cloud service.

#include "ScopedEnvironment.h"
#include "CloudServerFixture.h"
#include "GenericPasswordStore.h"
#include "TemporaryFolder.h"
#include "ZibConnectionKey.h"
#include "ZibSyncService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolv::studio::test::TemporaryFolder;
using tolv::studio::test::writeFile;
using tolv::testing::LocalCloudServer;
using Clock = std::chrono::steady_clock;

const std::string goodKey = LocalCloudServer::defaultKey;

class SyncServiceTest : public ::testing::Test
{
protected:
    std::unique_ptr<ZibSyncService> makeService (std::chrono::milliseconds passInterval = 20ms)
    {
        ZibSyncEnvironment environment;
        environment.settings.serviceBase = server.baseUrl();
        environment.settings.keyPrefix = "zib_test_k_";
        environment.keyStore = store;
        environment.clock = [this] { return Clock::time_point (Clock::duration (clockTicks.load())); };
        environment.passInterval = passInterval;
        environment.passFinished = [this] { ++passes; };
        return std::make_unique<ZibSyncService> (std::move (environment));
    }

    /** Waits until this many more scan passes have finished: one that began after the call is among
        them, so whatever that pass would have sent has been sent. */
    void waitForPasses (int count = 2)
    {
        const auto target = passes.load() + count;
        ASSERT_TRUE (eventually ([&] { return passes.load() >= target; })) << "the sync thread stopped passing";
    }

    void advanceClock (std::chrono::seconds by) { clockTicks += Clock::duration (by).count(); }

    // Polls until the condition holds; false after the time-out.
    template <typename Condition>
    static bool eventually (Condition&& condition, std::chrono::milliseconds timeout = 10s)
    {
        for (const auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for (10ms))
            if (condition())
                return true;

        return condition();
    }

    static bool statusBecomes (const ZibSyncService& service, const juce::String& text)
    {
        return eventually ([&] { return service.statusText() == text; });
    }

    fs::path makeSong (const std::string& name, const std::string& identity)
    {
        const auto song = library.path() / name;
        writeFile (song / ".tolv-song-id", identity + "\n");
        writeFile (song / "Master" / "master.wav", "not really audio");
        return song;
    }

    std::string storedKey() { return loadZibConnectionToken (*store); }

    LocalCloudServer server;
    TemporaryFolder library;
    std::shared_ptr<tolv::app::InMemoryPasswordStore> store = std::make_shared<tolv::app::InMemoryPasswordStore>();
    std::atomic<Clock::rep> clockTicks { Clock::duration (1000s).count() };
    std::atomic<int> passes { 0 };
};

TEST_F (SyncServiceTest, KeyOfTheWrongFormSendsNoRequest)
{
    for (const std::string key : { "zib_test_k", "zib_test_x_0123456789", "ZIB_TEST_K_0123456789", "" })
    {
        auto service = makeService();
        service->setLibraryDirectory (library.path());
        service->setConnectionToken (key);
        EXPECT_EQ (service->statusText(), "Invalid connection key") << key;
        waitForPasses();
        EXPECT_EQ (service->statusText(), "Invalid connection key") << key;
        EXPECT_FALSE (service->isConnected());
    }

    EXPECT_EQ (server.requests().size(), 0);
    EXPECT_EQ (store->size(), 0u);
}

TEST_F (SyncServiceTest, KeyIsStoredOnlyOnceAProfileWithAnAccountIdArrives)
{
    server.addRule (R"({"method":"GET","path":"/v1/studio/profile","status":200,
                        "body":"{\"profile\":{\"id\":\"  \",\"name\":\"Nobody\"}}","times":1})");
    auto service = makeService();
    EXPECT_EQ (service->statusText(), "Not connected");
    service->setConnectionToken (goodKey);

    ASSERT_TRUE (statusBecomes (*service, "ORBALIN profile is missing its account identity"));
    EXPECT_FALSE (service->isConnected());
    EXPECT_EQ (store->size(), 0u);

    // Without an account id the next pass asks again, without back-off.
    ASSERT_TRUE (statusBecomes (*service, "Connected as Test Account"));
    EXPECT_TRUE (service->isConnected());
    EXPECT_EQ (service->connectedAccountId(), "acct-1");
    EXPECT_EQ (service->connectedAccountName(), "Test Account");
    EXPECT_EQ (storedKey(), goodKey);
    EXPECT_EQ (store->size(), 1u);
}

TEST_F (SyncServiceTest, ARejectedNewKeyLeavesTheStoredKeyAsItWas)
{
    // The stored key could not be verified yet (the service was away); the user types another.
    ASSERT_TRUE (saveZibConnectionToken (*store, goodKey));
    auto service = makeService();
    service->setConnectionToken ("zib_test_k_typo");

    ASSERT_TRUE (statusBecomes (*service, "Connection key rejected"));
    EXPECT_FALSE (service->isConnected());
    EXPECT_EQ (storedKey(), goodKey);
    EXPECT_EQ (store->size(), 1u);
}

TEST_F (SyncServiceTest, RejectedKeyIsClearedWithItsStoredItemAndNothingMoreIsSent)
{
    ASSERT_TRUE (saveZibConnectionToken (*store, "zib_test_k_revoked"));
    auto service = makeService();
    service->setConnectionToken ("zib_test_k_revoked");

    ASSERT_TRUE (statusBecomes (*service, "Connection key rejected"));
    EXPECT_FALSE (service->isConnected());
    EXPECT_EQ (store->size(), 0u);

    const auto sent = server.requests().size();
    waitForPasses();
    EXPECT_EQ (server.requests().size(), sent);
    EXPECT_EQ (service->statusText(), "Connection key rejected");

    // Every request carried the key given; the studio never sends another account's.
    const auto requests = server.requests();

    for (const auto& request : *requests.getArray())
        EXPECT_EQ (request["headers"]["authorization"].toString(), "Bearer zib_test_k_revoked");
}

TEST_F (SyncServiceTest, FailedConnectionsBackOffFrom5To300Seconds)
{
    server.addRule (R"({"method":"GET","path":"/v1/studio/profile","status":503})");
    auto service = makeService();
    service->setConnectionToken (goodKey);

    int attempts = 0;

    for (const int delay : { 5, 10, 20, 40, 80, 160, 300, 300 })
    {
        // The last two attempts leave the same text: count the attempt before looking at it.
        const auto sent = ++attempts;
        ASSERT_TRUE (eventually ([&] { return server.requestsTo ("GET", "/v1/studio/profile").size() == sent; }));
        // The request arrived; its reply (and the back-off it sets) is handled within the same pass.
        waitForPasses (1);
        const auto expected = "ORBALIN unavailable / retrying connection in " + juce::String (delay) + "s";
        EXPECT_EQ (service->statusText(), expected);

        // No request before the delay has passed on the service's clock.
        advanceClock (std::chrono::seconds (delay - 1));
        waitForPasses();
        EXPECT_EQ (server.requestsTo ("GET", "/v1/studio/profile").size(), sent);
        advanceClock (1s);
    }
}

TEST_F (SyncServiceTest, FailedPassesBackOffWithTheirStatusTexts)
{
    makeSong ("Song (250314)", "0123456789abcdef0123456789abcdef");
    server.addRule (R"({"method":"POST","path":"/v1/studio/sync","status":500})");
    auto service = makeService();
    service->setLibraryDirectory (library.path());
    service->setConnectionToken (goodKey);

    int attempts = 0;

    for (const int delay : { 5, 10, 20, 40, 80, 160, 300, 300 })
    {
        // The last two attempts leave the same text: wait for the attempt, then for its pass to end.
        const auto sent = ++attempts;
        ASSERT_TRUE (eventually ([&] { return server.requestsTo ("POST", "/v1/studio/sync").size() == sent; }));
        waitForPasses (1);
        EXPECT_EQ (service->statusText(), "ORBALIN sync service error / retrying in " + juce::String (delay) + "s");
        advanceClock (std::chrono::seconds (delay));
    }

    // A setting change ends the wait at once and starts counting afresh.
    service->requestRefresh();
    ASSERT_TRUE (statusBecomes (*service, "ORBALIN sync service error / retrying in 5s")) << service->statusText();
}

TEST_F (SyncServiceTest, SyncFailuresChooseTheirBackOff)
{
    struct Case
    {
        const char* rule;
        juce::String status;
        bool retriesAfter5s;
    };
    const std::vector<Case> cases {
        { R"({"status":413})", "ORBALIN storage limit reached / retrying in 5s", true },
        { R"({"status":429})", "ORBALIN busy / retrying in 5s", true },
        { R"({"status":409,"body":"{\"error\":\"song_owned_by_another_account\"}"})",
          "Connected / library belongs to another ORBALIN account", false },
        { R"({"status":401})", "Connection key rejected", false },
    };

    for (const auto& c : cases)
    {
        server.clearRules();
        auto rule = juce::JSON::parse (c.rule);
        rule.getDynamicObject()->setProperty ("method", "POST");
        rule.getDynamicObject()->setProperty ("path", "/v1/studio/sync");
        server.addRule (juce::JSON::toString (rule, true).toStdString());
        makeSong ("Song (250314)", "0123456789abcdef0123456789abcdef");

        auto service = makeService();
        service->setLibraryDirectory (library.path());
        service->setConnectionToken (goodKey);
        ASSERT_TRUE (statusBecomes (*service, c.status)) << service->statusText();
        waitForPasses (1); // the back-off of the failed pass is in place

        const auto syncs = server.requestsTo ("POST", "/v1/studio/sync").size();
        advanceClock (5s);
        waitForPasses();
        EXPECT_EQ (server.requestsTo ("POST", "/v1/studio/sync").size() > syncs, c.retriesAfter5s) << c.status;
        advanceClock (300s);
    }
}

TEST_F (SyncServiceTest, StatusKeepsOneRetrySuffixWhenAFailedPassSetsNoTextOfItsOwn)
{
    const auto song = makeSong ("Song (250314)", "0123456789abcdef0123456789abcdef");
    writeFile (song / ".tolv-zib-delete-version-master", "x\n");
    server.addRule (R"({"method":"DELETE","pathPrefix":"/v1/studio/songs/","status":503})");
    auto service = makeService();
    service->setLibraryDirectory (library.path());
    service->setConnectionToken (goodKey);

    ASSERT_TRUE (statusBecomes (*service, "Connected as Test Account / retrying in 5s")) << service->statusText();
    advanceClock (5s);
    ASSERT_TRUE (statusBecomes (*service, "Connected as Test Account / retrying in 10s")) << service->statusText();
}

// REFRESH while nothing can be refreshed: no pass runs without a key of the right form, so the
// status keeps saying why instead of announcing a refresh that never comes.
TEST_F (SyncServiceTest, RefreshWithoutAConnectionLeavesTheStatusThatSaysWhy)
{
    server.addRule (R"({"method":"GET","path":"/v1/studio/profile","status":401})");
    const std::vector<std::pair<std::optional<std::string>, juce::String>> cases {
        { std::nullopt, "Not connected" },
        { "zib_test_x_0123456789", "Invalid connection key" },
        { "zib_test_k_revoked", "Connection key rejected" },
    };

    for (const auto& [key, why] : cases)
    {
        auto service = makeService();
        service->setLibraryDirectory (library.path());
        if (key)
            service->setConnectionToken (*key);
        ASSERT_TRUE (statusBecomes (*service, why)) << service->statusText();
        waitForPasses();
        const auto sent = server.requests().size();

        service->requestRefresh();
        EXPECT_EQ (service->statusText(), why);
        waitForPasses();
        EXPECT_EQ (service->statusText(), why);
        EXPECT_EQ (server.requests().size(), sent) << why;
    }
}

// REFRESH while connected and ORBALIN cannot be reached, with nothing in the library that would
// report on its own: the refresh ends in a back-off that says so, and is done once the service is back.
TEST_F (SyncServiceTest, ARefreshThatReachesNoServiceSaysSoAndIsDoneWhenItIsBack)
{
    struct Case
    {
        bool withLibrary;
        juce::String done;
    };

    for (const auto& c : { Case { true, "ORBALIN library refreshed" }, Case { false, "Connected as Test Account" } })
    {
        server.clearRules();
        auto service = makeService();
        if (c.withLibrary)
            service->setLibraryDirectory (library.path());
        service->setConnectionToken (goodKey);
        ASSERT_TRUE (statusBecomes (*service, "Connected as Test Account"));
        waitForPasses();

        server.addRule (R"({"pathPrefix":"/v1/studio/","status":503})");
        const auto profiles = server.requestsTo ("GET", "/v1/studio/profile").size();
        service->requestRefresh();
        EXPECT_EQ (service->statusText(), "Refreshing ORBALIN library");
        ASSERT_TRUE (statusBecomes (*service, "ORBALIN unavailable / retrying in 5s")) << service->statusText();
        EXPECT_EQ (server.requestsTo ("GET", "/v1/studio/profile").size(), profiles + 1);

        server.clearRules();
        advanceClock (5s);
        ASSERT_TRUE (statusBecomes (*service, c.done)) << service->statusText();
        EXPECT_EQ (server.requestsTo ("GET", "/v1/studio/profile").size(), profiles + 2);
        EXPECT_TRUE (service->isConnected());
    }
}

TEST_F (SyncServiceTest, SongWithoutCloudIdHoldsBackNeitherOtherSongsNorPresence)
{
    const auto broken = library.path() / "Broken (250314)";
    writeFile (broken / ".tolv-song-id", "not-a-song-id\n");
    writeFile (broken / "Master" / "master.wav", "x");
    makeSong ("Good (250314)", "0123456789abcdef0123456789abcdef");

    auto service = makeService();
    service->setLibraryDirectory (library.path());
    service->setConnectionToken (goodKey);

    ASSERT_TRUE (eventually ([&] { return server.requestsTo ("POST", "/v1/studio/presence").size() > 0; }));
    const auto syncs = server.requestsTo ("POST", "/v1/studio/sync");
    ASSERT_EQ (syncs.size(), 1);
    EXPECT_TRUE (syncs[0]["body"].toString().contains ("01234567-89ab-cdef-0123-456789abcdef"));
    EXPECT_FALSE (service->statusText().contains ("retrying"));
}

TEST_F (SyncServiceTest, AFailingSongStepNeitherEndsTheThreadNorSkipsLaterPasses)
{
    // The song's asset folders cannot be created where a file takes their place.
    const auto song = makeSong ("Blocked (250314)", "0123456789abcdef0123456789abcdef");
    for (const char* folder : { "Artwork", "Edit", "Mix" })
        writeFile (song / folder, "a file");

    auto service = makeService();
    service->setLibraryDirectory (library.path());
    service->setConnectionToken (goodKey);
    ASSERT_TRUE (eventually ([&] { return service->statusText().contains ("retrying in 5s"); })) << service->statusText();

    for (const char* folder : { "Artwork", "Edit", "Mix" })
        fs::remove (song / folder);

    advanceClock (5s);
    ASSERT_TRUE (statusBecomes (*service, "Synced / Blocked")) << service->statusText();
}

TEST_F (SyncServiceTest, LiveSongFoldersReorderedOrRepeatedNeitherMarkPresenceNorWake)
{
    const auto a = makeSong ("A (250314)", "0123456789abcdef0123456789abcdef");
    const auto b = makeSong ("B (250314)", "fedcba9876543210fedcba9876543210");
    const auto presences = [&] { return server.requestsTo ("POST", "/v1/studio/presence"); };
    const auto namesBoth = [] (const juce::var& request) {
        const auto body = request["body"].toString();
        return body.contains ("01234567-89ab") && body.contains ("fedcba98-7654");
    };

    // Only notifications start a pass after the first. Each step below gives exactly one
    // notification and waits for the pass it starts, so no pass is left pending.
    auto service = makeService (60s);
    service->setConnectionToken (goodKey); // the first pass, and the one this starts, connect
    ASSERT_TRUE (eventually ([&] { return service->isConnected() && passes.load() >= 2; }));
    service->setLibraryDirectory (library.path()); // syncs both songs, reports no live song
    ASSERT_TRUE (eventually ([&] { return passes.load() >= 3 && presences().size() == 1; }));
    service->setLiveSongDirectories ({ b, a });
    ASSERT_TRUE (eventually ([&] { return passes.load() >= 4 && presences().size() == 2; }));
    EXPECT_TRUE (namesBoth (presences().getLast()));

    // Presence is due again by time, but nothing wakes the thread for the same folders. No event
    // can show that a pass did not start: this wait can only let a fault pass unseen, never fail.
    advanceClock (21s);
    service->setLiveSongDirectories ({ a, b, a, b });
    service->setLiveSongDirectories ({ b, b, a });
    std::this_thread::sleep_for (300ms);
    EXPECT_EQ (passes.load(), 4);
    EXPECT_EQ (presences().size(), 2);

    service->setLiveSongDirectories ({ a });
    ASSERT_TRUE (eventually ([&] { return presences().size() == 3; }));
    EXPECT_FALSE (namesBoth (presences().getLast()));
}

TEST_F (SyncServiceTest, DestroyingDuringAStalledRequestReturnsPromptly)
{
    server.addRule (R"({"method":"GET","path":"/v1/studio/profile","delayMs":25000})");
    auto service = makeService();
    service->setConnectionToken (goodKey);
    ASSERT_TRUE (eventually ([&] { return server.requestsTo ("GET", "/v1/studio/profile").size() == 1; }));

    const auto start = Clock::now();
    service.reset();
    EXPECT_LT (Clock::now() - start, 3s);
}

// Without a connection an alert or a version deletion is kept for later, and the status keeps
// saying why nothing is sent: no pass could run to end a "Sending" or a "Removing".
TEST_F (SyncServiceTest, AlertsNeedAnIdentityAndAnExistingVersion)
{
    auto service = makeService();
    const auto song = makeSong ("Song (250314)", "0123456789abcdef0123456789abcdef");
    const auto noIdentity = library.path() / "Loose";
    fs::create_directories (noIdentity);

    service->requestAlert (noIdentity, "master", song / "Master" / "master.wav", "followers");
    service->requestAlert (song, "master", song / "Master" / "missing.wav", "followers");
    service->requestAlert (song, "master", song / "Master" / "master.wav", "friends");

    service->requestVersionDeletion (song, "mix");
    EXPECT_FALSE (fs::exists (song / ".tolv-zib-delete-version-mix"));

    service->requestVersionDeletion (song, "full-mix");
    EXPECT_TRUE (fs::exists (song / ".tolv-zib-delete-version-full-mix"));

    waitForPasses();
    EXPECT_EQ (service->statusText(), "Not connected");
}

TEST_F (SyncServiceTest, AccountOwnsALibraryWhoseIndexNamesOneOfItsSongs)
{
    server.setAccount (R"({"songIds":["01234567-89ab-cdef-0123-456789abcdef","not-an-id"]})");
    const auto mine = library.path() / "mine";
    const auto other = library.path() / "other";
    // Ids compare in their one form (hexadecimal digits in lower case), however a file wrote them.
    writeFile (mine / ".tolv-zib-index", "fedcba98-7654-3210-fedc-ba9876543210\n0123456789ABCDEF0123456789ABCDEF\n");
    writeFile (other / ".tolv-zib-index", "fedcba98-7654-3210-fedc-ba9876543210\nnot-an-id\n");

    auto service = makeService();
    EXPECT_FALSE (service->connectedAccountOwnsIndexedSongs (mine));
    service->setConnectionToken (goodKey);
    ASSERT_TRUE (eventually ([&] { return service->isConnected(); }));

    EXPECT_TRUE (service->connectedAccountOwnsIndexedSongs (mine));
    EXPECT_FALSE (service->connectedAccountOwnsIndexedSongs (other));
    EXPECT_FALSE (service->connectedAccountOwnsIndexedSongs (library.path() / "missing"));

    service->clearConnectionToken();
    EXPECT_FALSE (service->connectedAccountOwnsIndexedSongs (mine));
    EXPECT_EQ (service->statusText(), "Not connected");
}

//==============================================================================
// The deployment's service address and key prefix come from the environment.

using tolv::app::test::ScopedEnvironment;


struct DeploymentCase
{
    const char* base;   // nullptr: unset
    const char* prefix; // nullptr: unset
    const char* expectedBase;
    const char* expectedPrefix;
};

TEST (SyncDeploymentSettings, ComeFromTheEnvironmentWithTheRealServiceAsDefault)
{
    const DeploymentCase cases[] {
        { nullptr, nullptr, "https://studio.orbalin.com", "orbalin_sk_" },
        { "", "", "https://studio.orbalin.com", "orbalin_sk_" },
        { "https://staging.example.com/", nullptr, "https://staging.example.com", "orbalin_sk_" },
        { "http://127.0.0.1:8421", "zib_test_k_", "http://127.0.0.1:8421", "zib_test_k_" },
        // Refused: nothing is sent rather than the key going somewhere unintended.
        { "http://studio.example.com", nullptr, "", "orbalin_sk_" },
        { "https://studio.example.com/v1", nullptr, "", "orbalin_sk_" },
        { "http://127.0.0.1:8421", "short", "", "short" },
        { "http://127.0.0.1:8421", "has space_k", "", "has space_k" },
    };

    for (const auto& c : cases)
    {
        const ScopedEnvironment base ("VELMORAN_CLOUD_SERVICE_BASE", c.base);
        const ScopedEnvironment prefix ("VELMORAN_CLOUD_KEY_PREFIX", c.prefix);
        const auto settings = ZibSyncSettings::fromEnvironment();
        EXPECT_EQ (settings.serviceBase, juce::String (c.expectedBase)) << (c.base ? c.base : "unset");
        EXPECT_EQ (settings.keyPrefix, c.expectedPrefix) << (c.prefix ? c.prefix : "unset");
    }
}

// How the running studio is pointed at the project's local cloud service: the environment alone.
TEST_F (SyncServiceTest, TheDefaultEnvironmentReachesTheServiceTheVariablesName)
{
    const ScopedEnvironment base ("VELMORAN_CLOUD_SERVICE_BASE", server.baseUrl().c_str());
    const ScopedEnvironment prefix ("VELMORAN_CLOUD_KEY_PREFIX", "zib_test_k_");
    ZibSyncEnvironment environment;
    environment.keyStore = store;
    ZibSyncService service (std::move (environment));

    service.setConnectionToken (goodKey);
    ASSERT_TRUE (statusBecomes (service, "Connected as Test Account"));
    EXPECT_EQ (server.requestsTo ("GET", "/v1/studio/profile").size(), 1);
}

TEST (SyncRetryDelay, DoublesFrom5SecondsUpTo300)
{
    const std::vector<std::pair<int, int>> cases { { 1, 5 }, { 2, 10 }, { 3, 20 }, { 4, 40 }, { 5, 80 }, { 6, 160 }, { 7, 300 } };

    for (const auto& [failures, seconds] : cases)
        EXPECT_EQ (zibRetryDelaySeconds (failures), seconds) << failures;
}

} // namespace
