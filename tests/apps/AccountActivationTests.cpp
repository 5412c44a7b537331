// Which library folder a connecting cloud account gets, with the real sync service against the
// project's local cloud service and real folders.

#include "CloudServerFixture.h"
#include "GenericPasswordStore.h"
#include "StudioTestSupport.h"
#include "UserFolders.h"
#include "ZibConnectionKey.h"
#include "ZibSyncStateFiles.h"

#include <gtest/gtest.h>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tolv::studio::test;
using tolv::testing::LocalCloudServer;

// Expectations below name acct-1 because connect() stores this key.
const std::string key = LocalCloudServer::defaultKey;   // the server's account "acct-1"
// A valid dashed cloud id, used where a song must be known to both the library and the server.
const std::string songId = "0123abcd-0123-4567-89ab-0123456789ab";

class AccountActivation : public ::testing::Test
{
protected:
    // Only the Libraries parent exists at first; a test creates Music itself when it needs a
    // chosen library.
    AccountActivation() { fs::create_directories (libraries); }

    ~AccountActivation() override { state.reset(); }

    // Each call replaces the state, so any earlier one shuts down first. "zib_test_k_" has the 11
    // characters a key prefix needs, and the short default interval keeps the sync passes quick.
    StudioState& startState (std::chrono::milliseconds passInterval = 20ms)
    {
        ZibSyncEnvironment sync;
        sync.settings.serviceBase = server.baseUrl();
        sync.settings.keyPrefix = "zib_test_k_";
        sync.keyStore = store;
        sync.passInterval = passInterval;
        state = std::make_unique<StudioState> (std::move (sync));
        return *state;
    }

    /** The user chose "Music" before any account connected. */
    void chooseMusicWithoutAccount()
    {
        fs::create_directories (music);
        // Dropping the state right after the choice makes later states start from the stored
        // choice, with no account ever connected.
        startState().setLibraryDirectory (juce::File (music.string()));
        state.reset();
    }

    /** Starts with the stored key and waits until the account is connected and activation ran. */
    void connect()
    {
        // The key is stored before the state starts, so the state finds it at startup, as after a
        // restart; the tick then lets activation run.
        saveZibConnectionToken (*store, key);
        startState();
        ASSERT_TRUE (pumpMessagesUntil ([this] { return state->isZibConnected(); })) << state->zibSyncStatus();
        StudioStateTestAccess::tick (*state);
    }

    fs::path library() const { return state->libraryDirectory().getFullPathName().toStdString(); }

    // The names are sorted so that two listings compare equal whatever order the directory gives;
    // files count as well as folders.
    std::vector<std::string> folderNames() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator (libraries))
            names.push_back (entry.path().filename().string());
        std::sort (names.begin(), names.end());
        return names;
    }

    // Members are built in declaration order: the folder exists before the environment takes its
    // path, and libraries and music are derived from it.
    LocalCloudServer server;
    TemporaryFolder folder;
    StudioTestEnvironment environment { folder.path() };
    juce::ScopedJuceInitialiser_GUI framework;
    std::shared_ptr<tolv::app::InMemoryPasswordStore> store = std::make_shared<tolv::app::InMemoryPasswordStore>();
    fs::path libraries = folder.path() / "Libraries";
    fs::path music = libraries / "Music";
    std::unique_ptr<StudioState> state;
};

//==============================================================================
struct ActivationCase
{
    const char* name;
    const char* accountName;
    std::function<void (const fs::path& music, const LocalCloudServer&)> arrange;
    std::string expectedLibrary;   // below "Libraries"
    bool scoped;                   // the library gets ".tolv-zib-scoped-song-ids"
};

// A cache with only the header line for another key, meaning the library was synced through a
// different connection.
void syncedWithAnotherKey (const fs::path& music)
{
    writeFile (music / ".tolv-zib-sync-cache", tolv::sync::sha256 ("zib_test_k_another") + "\n");
}

// The expected names show the rule: each run of non-alphanumeric characters in the account name
// becomes one dash and trailing ones are dropped, so "Jane & Joe's Band!!" gives
// "Jane-Joe-s-Band". A name with no letters falls back to "ZIB-Account", and when acct-9 holds
// that sibling, the first eight hash digits of "acct-1" are appended.
const ActivationCase activationCases[] = {
    { "UnsyncedLibraryBecomesTheFirstAccounts", "Test Account", [] (auto&, auto&) {}, "Music", false },
    { "LibrarySyncedWithThisKeyIsKept", "Test Account",
      [] (const fs::path& music, auto&) { writeFile (music / ".tolv-zib-sync-cache", tolv::sync::sha256 (key) + "\r\n"); },
      "Music", false },
    { "LibraryOfAnotherKeyGetsACleanedSibling", "Jane & Joe's Band!!",
      [] (const fs::path& music, auto&) { syncedWithAnotherKey (music); }, "Music - Jane-Joe-s-Band", true },
    { "NameWithoutLettersAndATakenSiblingGetTheAccountsHash", "!!!",
      [] (const fs::path& music, auto&)
      {
          syncedWithAnotherKey (music);
          writeFile (music.parent_path() / "Music - ZIB-Account" / ".tolv-zib-account-id", "acct-9\r\n");
      },
      "Music - ZIB-Account-" + tolv::sync::sha256 ("acct-1").substr (0, 8), true },
    { "AnotherAccountsLibraryIsLeft", "Test Account",
      [] (const fs::path& music, auto&) { writeFile (music / ".tolv-zib-account-id", "acct-9\r\n"); },
      "Music - Test-Account", true },
    { "LegacyLibraryHoldingTheAccountsSongsIsAdopted", "Test Account",
      [] (const fs::path& music, const LocalCloudServer& server)
      {
          // The index names songId and the account lists it, so the library counts as this
          // account's own despite the other key's cache.
          syncedWithAnotherKey (music);
          writeFile (music / ".tolv-zib-index", songId + "\n");
          server.setAccount (R"({"songIds":[")" + songId + R"("]})");
      },
      "Music", false },
};

class AccountActivationCases : public AccountActivation, public ::testing::WithParamInterface<ActivationCase>
{
};

TEST_P (AccountActivationCases, ChoosesTheLibraryAndMarksIt)
{
    const auto& c = GetParam();
    chooseMusicWithoutAccount();
    c.arrange (music, server);
    // Quotes in the name are escaped so the account reply stays valid JSON.
    server.setAccount (R"({"name":")" + juce::String (c.accountName).replace ("\"", "\\\"").toStdString() + R"("})");

    connect();

    const auto expected = libraries / c.expectedLibrary;
    EXPECT_EQ (library(), expected);
    // The snapshot must agree, so capture writes into the chosen library.
    EXPECT_EQ (state->snapshot().libraryDirectory, expected) << "capture follows";
    EXPECT_EQ (readFile (expected / ".tolv-zib-account-id"), "acct-1\r\n");
    // A scoped library carries the account id in the scoped marker; an unscoped one reads as
    // empty.
    EXPECT_EQ (readFile (expected / ".tolv-zib-scoped-song-ids"), c.scoped ? "acct-1\r\n" : "");
    EXPECT_TRUE (fs::exists (tolv::app::songIdentityCatalogFile())) << "the catalog is published";

    // The same account again changes nothing, also after a restart.
    const auto before = folderNames();
    StudioStateTestAccess::tick (*state);
    state.reset();
    connect();
    EXPECT_EQ (library(), expected);
    EXPECT_EQ (folderNames(), before);
}

INSTANTIATE_TEST_SUITE_P (Table, AccountActivationCases, ::testing::ValuesIn (activationCases),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
TEST_F (AccountActivation, WithoutAnyLibraryNothingIsCreatedAndActivationWaits)
{
    connect();
    StudioStateTestAccess::tick (*state);

    // With no library chosen, activation has nothing to put a sibling beside, so Libraries stays
    // empty.
    EXPECT_TRUE (folderNames().empty()) << "no sibling of an empty path";
    EXPECT_FALSE (state->hasLibrary());
    EXPECT_EQ (state->libraryDirectory(), juce::File());

    // The account's library appears once the user chooses one.
    fs::create_directories (music);
    // Choosing a library while connected lets the waiting activation claim it on the next tick.
    state->setLibraryDirectory (juce::File (music.string()));
    StudioStateTestAccess::tick (*state);
    EXPECT_EQ (library(), music);
    EXPECT_EQ (readFile (music / ".tolv-zib-account-id"), "acct-1\r\n");
}

TEST_F (AccountActivation, AWaitingAccountSyncsNoOtherAccountsLibrary)
{
    chooseMusicWithoutAccount();
    writeFile (music / ".tolv-zib-account-id", "acct-9\r\n");
    // A song with a cloud id in acct-9's library, which must not be synced while this account
    // waits.
    makeSongFolder (music, "Night (240517)", "0123456789abcdef0123456789abcdef");
    writeFile (music / "Night (240517)" / ".tolv-zib-song-id", songId + "\n");

    // Both sibling names are taken by files, so the account finds no folder of its own.
    writeFile (libraries / "Music - Test-Account", "");
    writeFile (libraries / ("Music - Test-Account-" + tolv::sync::sha256 ("acct-1").substr (0, 8)), "");

    saveZibConnectionToken (*store, key);
    // With the long interval, the passes below come from refreshLibrary rather than from the
    // timer.
    startState (1000ms);
    ASSERT_TRUE (pumpMessagesUntil ([this] { return state->isZibConnected(); }));
    StudioStateTestAccess::tick (*state);
    EXPECT_EQ (library(), music) << "capture stays where it was";

    // Two later passes of the sync thread, each made visible by its profile request.
    for (auto passes = server.requestsTo ("GET", "/v1/studio/profile").size(), wanted = passes + 2; passes < wanted; ++passes)
    {
        state->refreshLibrary();
        ASSERT_TRUE (pumpMessagesUntil ([&] { return server.requestsTo ("GET", "/v1/studio/profile").size() > passes; }));
    }
    EXPECT_TRUE (server.requestsTo ("POST", "/v1/studio/sync").isEmpty()) << "another account's song was synced";

    // Freeing the first sibling name lets activation move the library there. The new folder holds
    // no songs, so nothing is posted.
    fs::remove (libraries / "Music - Test-Account");
    ASSERT_TRUE (pumpMessagesUntil ([this] { return library() == libraries / "Music - Test-Account"; }));
    EXPECT_TRUE (server.requestsTo ("POST", "/v1/studio/sync").isEmpty());
}

TEST_F (AccountActivation, AnotherAccountAfterADisconnectionGetsItsOwnLibraryAndTheFirstGetsItsBack)
{
    chooseMusicWithoutAccount();
    connect();
    ASSERT_EQ (library(), music);

    state->clearZibConnection();
    EXPECT_TRUE (loadZibConnectionToken (*store).empty());
    StudioStateTestAccess::tick (*state);
    EXPECT_EQ (library(), music) << "a disconnection keeps the library";

    server.setAccount (R"({"id":"acct-2","name":"Second","key":"zib_test_k_second"})");
    // Surrounding whitespace does not stop the connection: the second account still gets its own
    // sibling.
    state->setZibConnectionToken ("  zib_test_k_second\n");
    ASSERT_TRUE (pumpMessagesUntil ([this] { return library() == libraries / "Music - Second"; })) << state->zibSyncStatus();
    EXPECT_EQ (readFile (libraries / "Music - Second" / ".tolv-zib-account-id"), "acct-2\r\n");

    server.setAccount (R"({"id":"acct-1","name":"Test Account","key":")" + key + R"("})");
    state->setZibConnectionToken (key);
    // Reconnecting with the first key returns to Music, whose account id file names acct-1.
    ASSERT_TRUE (pumpMessagesUntil ([this] { return library() == music; })) << state->zibSyncStatus();
}

TEST_F (AccountActivation, ALibraryLeftForItsKeyIsAdoptedByTheAccountOfThatKey)
{
    chooseMusicWithoutAccount();
    // Music's cache names the second key, so the first account leaves Music and takes a sibling.
    writeFile (music / ".tolv-zib-sync-cache", tolv::sync::sha256 ("zib_test_k_second") + "\r\n");
    connect();
    ASSERT_EQ (library(), libraries / "Music - Test-Account") << "the first account leaves it";

    server.setAccount (R"({"id":"acct-2","name":"Second","key":"zib_test_k_second"})");
    state->setZibConnectionToken ("zib_test_k_second");
    // The account of the second key adopts Music: it writes its own account id and no scoped
    // marker.
    ASSERT_TRUE (pumpMessagesUntil ([this] { return library() == music; })) << state->zibSyncStatus();
    EXPECT_EQ (readFile (music / ".tolv-zib-account-id"), "acct-2\r\n");
    EXPECT_FALSE (fs::exists (music / ".tolv-zib-scoped-song-ids"));
}

} // namespace
