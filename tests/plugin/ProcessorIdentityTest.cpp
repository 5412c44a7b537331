// The bridge processor's song identity in this process: what it saves, what a restore of each
// saved format makes of the studio's catalog, how it follows the catalog's names and
// confirmation, how a typed name waits for the studio, and that none of it disturbs the audio
// thread or deadlocks against the host's calls.

#include "AllocationCounter.h"
#include "CaptureStateFiles.h"
#include "PluginProcessor.h"
#include "SavedSongIdentity.h"
#include "ScopedUserFolders.h"
#include "SharedCaptureReader.h"
#include "TransportTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace velmoran::bridge;
using tolv::bridge::SavedSongIdentity;
using tolv::testing::ScopedUserFolders;

constexpr const char* savedId = "00112233445566778899aabbccddeeff";

bool isDigits (const std::string& text, std::size_t count)
{
    return text.size() == count && std::all_of (text.begin(), text.end(), [] (char c) { return c >= '0' && c <= '9'; });
}

class ProcessorIdentityTest : public test::TransportTest
{
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        processor = std::make_unique<TOLVBridgeProcessor>();
    }

    void TearDown() override
    {
        processor.reset();
        TransportTest::TearDown();
    }

    // Both calls use 48 kHz and 512 samples; tests call this when they need an endpoint announced,
    // and may call it again after releaseResources as a host would.
    void prepare()
    {
        processor->setRateAndBufferSizeDetails (48000.0, 512);
        processor->prepareToPlay (48000.0, 512);
    }

    // Returns the saved state as raw bytes, or an empty string for an empty block, so tests can
    // compare it byte for byte with a block built by hand.
    std::string stateBytes() const
    {
        juce::MemoryBlock block;
        processor->getStateInformation (block);
        return block.isEmpty() ? std::string() : std::string (static_cast<const char*> (block.getData()), block.getSize());
    }

    /** What the processor saves, read back by the format's own rule. */
    SavedSongIdentity saved() const
    {
        const auto bytes = stateBytes();
        const auto identity = tolv::bridge::decodeSavedSongIdentity (bytes.data(), bytes.size());
        EXPECT_TRUE (identity.has_value());
        return identity.value_or (SavedSongIdentity {});
    }

    // The saved song id as hex text, in the same form as savedId and the catalog rows.
    std::string savedIdText() const { return tolv::studio::idHex (saved().songId); }

    // The cast matches setStateInformation's int size parameter.
    void restore (const std::string& bytes) { processor->setStateInformation (bytes.data(), static_cast<int> (bytes.size())); }

    static void publish (const std::string& text) { ScopedUserFolders::publishCatalog (text); }
    // By default a row has audio ("1") and no folder; the provisional cases pass "0" and a folder
    // so the abandoned marker has somewhere to go.
    static std::string line (const std::string& id, const std::string& date, const std::string& name,
                             const std::string& hasAudio = "1", const std::string& folder = {})
    {
        return ScopedUserFolders::catalogLine (id, date, name, hasAudio, folder);
    }

    /** A song folder of the studio's kind for the id. */
    fs::path songFolder (const std::string& id) const
    {
        // Every call gives the same folder, named in the studio's "name (date)" form, with the id
        // and a newline in its .tolv-song-id file.
        const auto folder = users.root() / "Library" / "Saved Name (240101)";
        tolv::studio::test::writeFile (folder / ".tolv-song-id", id + "\n");
        return folder;
    }

    // Members are destroyed in reverse order, so the JUCE initialiser outlives the user folders
    // and the processor.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    ScopedUserFolders users;
    std::unique_ptr<TOLVBridgeProcessor> processor;
};

/** A saved block of any format, built by the format's rule. */
std::string savedBlock (std::int32_t version, bool pending = false, bool confirmed = true)
{
    // Layout: version as four bytes, then the id NUL-terminated; from version 2, name and date,
    // each NUL-terminated; from version 3, a pending byte; from version 5, a confirmed byte. For
    // example, savedBlock (5) is 4 + 33 + 11 + 7 + 1 + 1 = 57 bytes.
    std::string bytes;
    // Shifts 0, 8, 16 and 24 emit the low byte first, so version 5 is written as 05 00 00 00.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back (static_cast<char> ((static_cast<std::uint32_t> (version) >> shift) & 0xFF));
    bytes += std::string (savedId) + '\0';
    if (version >= 2)
        bytes += std::string ("Saved Name") + '\0' + "240101" + '\0';
    if (version >= 3)
        bytes.push_back (pending ? '\1' : '\0');
    if (version >= 5)
        bytes.push_back (confirmed ? '\1' : '\0');
    return bytes;
}

//==============================================================================
TEST_F (ProcessorIdentityTest, SavesFormatFiveOfItsFreshSong)
{
    // The state of a processor that was never restored or prepared.
    const auto bytes = stateBytes();
    const auto identity = saved();
    const auto idText = tolv::studio::idHex (identity.songId);
    EXPECT_TRUE (isDigits (identity.name, 10));
    EXPECT_TRUE (isDigits (identity.creationDate, 6));

    // Version 5, then id, name and date, each NUL-terminated, then a zero pending byte and a zero
    // confirmed byte.
    const auto expected = std::string ("\x05\0\0\0", 4) + idText + '\0' + identity.name + '\0' + identity.creationDate + '\0' + '\0' + '\0';
    EXPECT_EQ (bytes, expected) << "not pending, not confirmed";
    // songTitle joins name and date as "name (date)".
    EXPECT_EQ (processor->songTitle(), juce::String (identity.name + " (" + identity.creationDate + ")"));
}

//==============================================================================
enum class Catalog { none, provisional, confirmed, threeFields };
// Which name a kept song should carry: the one in the saved block, the catalog row's, or a
// generated ten-digit one.
enum class Name { saved, row, generated };

// One row of the restore table. It gives the block, which catalog is published before the restore,
// whether the saved id survives, and the name and flags expected. Every field after keepsSong is
// checked only when the song is kept.
struct RestoreCase
{
    const char* name;
    std::string block;
    Catalog catalog;
    bool keepsSong;
    Name expectedName = Name::saved;
    bool confirmed = false;
    bool pending = false;
    bool unverified = false; ///< a later provisional row gives way to a fresh song
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo (const RestoreCase& c, std::ostream* out) { *out << c.name; }

class RestoreTable : public ProcessorIdentityTest, public ::testing::WithParamInterface<RestoreCase>
{
};

TEST_P (RestoreTable, EachFormatMeetsTheCatalog)
{
    const auto& c = GetParam();
    // Made before the restore, so the test can check whether the abandoned marker appears in it.
    const auto folder = songFolder (savedId);

    // none publishes only another song's row. provisional and confirmed publish a row for savedId,
    // with hasAudio "0" or "1" and the folder. threeFields publishes an empty hasAudio and no
    // folder.
    switch (c.catalog)
    {
        case Catalog::none:        publish (line ("ffeeddccbbaa99887766554433221100", "240101", "Another")); break;
        case Catalog::provisional: publish (line (savedId, "240202", "Row Name", "0", folder.string())); break;
        case Catalog::confirmed:   publish (line (savedId, "240202", "Row Name", "1", folder.string())); break;
        case Catalog::threeFields: publish (line (savedId, "240202", "Row Name", "")); break;
    }

    restore (c.block);
    const auto identity = saved();
    const auto keptSong = tolv::studio::idHex (identity.songId) == savedId;
    // An assertion, so a wrong song ends the case before the name checks.
    ASSERT_EQ (keptSong, c.keepsSong);
    // The marker must exist exactly when the song was given up against a provisional row.
    // V5UnconfirmedWithoutRow is also given up but expects no marker.
    EXPECT_EQ (fs::exists (folder / ".tolv-provisional-abandoned"), ! c.keepsSong && c.catalog == Catalog::provisional)
        << "a provisional song given up is marked in its folder";

    if (! c.keepsSong)
    {
        EXPECT_TRUE (isDigits (identity.name, 10)) << "a fresh song has a generated name";
        EXPECT_FALSE (identity.confirmed);
        EXPECT_FALSE (identity.namePending);
        return;
    }

    switch (c.expectedName)
    {
        case Name::saved:
            EXPECT_EQ (identity.name, "Saved Name");
            EXPECT_EQ (identity.creationDate, "240101");
            break;
        case Name::row:
            EXPECT_EQ (identity.name, "Row Name");
            EXPECT_EQ (identity.creationDate, "240202");
            break;
        case Name::generated:
            EXPECT_TRUE (isDigits (identity.name, 10));
            EXPECT_TRUE (isDigits (identity.creationDate, 6));
            break;
    }

    EXPECT_EQ (identity.confirmed, c.confirmed);
    EXPECT_EQ (identity.namePending, c.pending);

    // Whether the restore left the song to be judged by the catalog: a provisional row with
    // the song's own name now replaces it, or leaves it be.
    publish (line (savedId, identity.creationDate, identity.name, "0"));
    EXPECT_EQ (processor->refreshSongIdentityFromCatalog(), c.unverified);
    // The saved id changes exactly when the refresh reported a replacement.
    EXPECT_EQ (savedIdText() == savedId, ! c.unverified);
}

// From V2 on, a kept song with no row keeps its saved name, while V1 blocks carry no name and keep
// a generated one. A confirmed row supplies its name unless a pending typed name is held.
// Provisional rows give up V1 to V4 songs and unconfirmed V5 songs, but a confirmed V5 song stays
// and takes the row's name.
INSTANTIATE_TEST_SUITE_P (
    Formats,
    RestoreTable,
    ::testing::Values (
        RestoreCase { "V1WithoutRow", savedBlock (1), Catalog::none, true, Name::generated, false, false, true },
        RestoreCase { "V1Provisional", savedBlock (1), Catalog::provisional, false },
        RestoreCase { "V1Confirmed", savedBlock (1), Catalog::confirmed, true, Name::generated, true, false, false },
        RestoreCase { "V1ThreeFields", savedBlock (1), Catalog::threeFields, true, Name::generated, false, false, true },
        RestoreCase { "V2WithoutRow", savedBlock (2), Catalog::none, true, Name::saved, true, false, true },
        RestoreCase { "V2Provisional", savedBlock (2), Catalog::provisional, false },
        RestoreCase { "V2Confirmed", savedBlock (2), Catalog::confirmed, true, Name::row, true, false, false },
        RestoreCase { "V3WithoutRow", savedBlock (3), Catalog::none, true, Name::saved, true, false, true },
        RestoreCase { "V3Provisional", savedBlock (3), Catalog::provisional, false },
        RestoreCase { "V3Confirmed", savedBlock (3), Catalog::confirmed, true, Name::row, true, false, false },
        RestoreCase { "V4WithoutRow", savedBlock (4), Catalog::none, true, Name::saved, true, false, true },
        RestoreCase { "V4Provisional", savedBlock (4), Catalog::provisional, false },
        RestoreCase { "V4Confirmed", savedBlock (4), Catalog::confirmed, true, Name::row, true, false, false },
        RestoreCase { "V4ThreeFields", savedBlock (4), Catalog::threeFields, true, Name::row, true, false, true },
        RestoreCase { "V4PendingWithoutRow", savedBlock (4, true), Catalog::none, true, Name::saved, true, true, true },
        RestoreCase { "V4PendingConfirmed", savedBlock (4, true), Catalog::confirmed, true, Name::saved, true, true, false },
        RestoreCase { "V5WithoutRow", savedBlock (5), Catalog::none, true, Name::saved, true, false, false },
        RestoreCase { "V5Provisional", savedBlock (5), Catalog::provisional, true, Name::row, true, false, false },
        RestoreCase { "V5Confirmed", savedBlock (5), Catalog::confirmed, true, Name::row, true, false, false },
        RestoreCase { "V5PendingConfirmed", savedBlock (5, true), Catalog::confirmed, true, Name::saved, true, true, false },
        RestoreCase { "V5UnconfirmedWithoutRow", savedBlock (5, false, false), Catalog::none, false },
        RestoreCase { "V5UnconfirmedProvisional", savedBlock (5, false, false), Catalog::provisional, false },
        RestoreCase { "V5UnconfirmedConfirmed", savedBlock (5, false, false), Catalog::confirmed, true, Name::row, true, false, false }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST_F (ProcessorIdentityTest, ANameAnEarlierReleaseGaveEveryUnnamedSongStartsAFreshOne)
{
    // Each of these names, whatever its case or padding, put into a V2 block makes the restore
    // start a fresh song, even though a confirmed row for savedId exists.
    for (const auto* name : { "NEW TOLV SONG", "  new tolv song ", "New Dravlin Song" })
    {
        publish (line (savedId, "240202", "Row Name", "1"));
        auto block = savedBlock (2);
        // Replaces the 10 characters of "Saved Name" and leaves the block's other fields where
        // they were.
        block.replace (block.find ("Saved Name"), 10, name);
        restore (block);
        EXPECT_NE (savedIdText(), savedId) << name;
    }
}

TEST_F (ProcessorIdentityTest, ARestoredSongIsAnnouncedByTheNextPrepare)
{
    // The row's name and date differ from the block's, and the endpoint must announce the row's.
    publish (line (savedId, "240202", "Row Name", "1"));
    restore (savedBlock (5));
    prepare();

    const auto endpoint = openOnlyEndpoint().endpoint();
    EXPECT_EQ (tolv::studio::idHex (endpoint.projectId), savedId);
    EXPECT_EQ (endpoint.displayName, "Row Name");
    EXPECT_EQ (endpoint.creationDate, "240202");
}

// A block cut anywhere, or not a block of a known version with a song id, changes nothing,
// even where the whole block would restore a song the catalog knows.
TEST_F (ProcessorIdentityTest, WhatIsNotAWholeValidBlockLeavesTheIdentityAsItWas)
{
    publish (line (savedId, "240202", "Row Name", "1"));
    // Prepared first, so there is an endpoint whose channel can be compared at the end.
    prepare();
    const auto before = stateBytes();
    const auto channel = openOnlyEndpoint().endpoint().channelName;

    const auto whole = savedBlock (5);
    // Every strict prefix of the 57-byte block, from 0 bytes up to 56, must leave the state as it
    // was; the assertion stops at the first size that does not.
    for (std::size_t size = 0; size < whole.size(); ++size)
    {
        processor->setStateInformation (whole.data(), static_cast<int> (size));
        ASSERT_EQ (stateBytes(), before) << size << " bytes";
    }

    auto notAUuid = savedBlock (2);
    // The id starts at offset 4; "zz" keeps its length at 32 but makes it not hex.
    notAUuid.replace (4, 32, "zz112233445566778899aabbccddeeff");
    auto version6 = whole;
    version6[0] = '\6';

    // The bare four-byte version 5 header carries no id.
    for (const auto& bytes : { notAUuid, version6, std::string ("\5\0\0\0", 4) })
    {
        restore (bytes);
        EXPECT_EQ (stateBytes(), before);
    }

    // A null pointer with a nonzero size must be ignored as well.
    processor->setStateInformation (nullptr, 40);
    EXPECT_EQ (stateBytes(), before);
    EXPECT_EQ (openOnlyEndpoint().endpoint().channelName, channel) << "the endpoint was never replaced";
}

//==============================================================================
TEST_F (ProcessorIdentityTest, ANameOrDateGivenInTheStudioReplacesTheEndpoint)
{
    prepare();
    auto first = openOnlyEndpoint();
    const auto id = savedIdText();

    // Nothing has been published yet, so the refresh reports no change.
    EXPECT_FALSE (processor->refreshSongIdentityFromCatalog()) << "no catalog";

    // The song's own row is dated "undated" and the other row belongs to another id, so neither
    // changes anything and the first endpoint stays open.
    publish (line (id, "undated", "Sketch (undated)", "1") + line ("ffeeddccbbaa99887766554433221100", "240303", "Other", "1"));
    EXPECT_FALSE (processor->refreshSongIdentityFromCatalog()) << "an undated row is never followed";
    EXPECT_EQ (first.termination(), EndpointTermination::None);

    publish (line (id, "240303", "Night Drive", "1"));
    // A dated row with a new name: the refresh reports the change and ends the first endpoint as
    // Disconnected. The next endpoint keeps the project id.
    EXPECT_TRUE (processor->refreshSongIdentityFromCatalog());
    EXPECT_EQ (first.termination(), EndpointTermination::Disconnected);

    auto second = openOnlyEndpoint();
    EXPECT_EQ (second.endpoint().projectId, first.endpoint().projectId);
    EXPECT_EQ (second.endpoint().displayName, "Night Drive");
    EXPECT_EQ (second.endpoint().creationDate, "240303");
    // Following a row with audio also marks the saved state confirmed.
    EXPECT_TRUE (saved().confirmed);
    EXPECT_EQ (processor->songTitle(), "Night Drive (240303)");

    // The same catalog again gives no change and leaves the second endpoint open.
    EXPECT_FALSE (processor->refreshSongIdentityFromCatalog()) << "nothing new";
    EXPECT_EQ (second.termination(), EndpointTermination::None);

    // After a release the refresh still takes the new name, but nothing is announced until the
    // next prepare.
    processor->releaseResources();
    publish (line (id, "240303", "Unprepared", "1"));
    EXPECT_TRUE (processor->refreshSongIdentityFromCatalog());
    EXPECT_TRUE (SharedCaptureReader::discover().empty()) << "not prepared: only the identity changes";
    prepare();
    EXPECT_EQ (openOnlyEndpoint().endpoint().displayName, "Unprepared");
}

//==============================================================================
struct PendingCase
{
    // The case name, used by PrintTo and by the generated test name.
    const char* name;
    const char* typed;
    const char* announced;
    std::string listed; ///< how the studio lists the song once it took the typed name
};

void PrintTo (const PendingCase& c, std::ostream* out) { *out << c.name; }

class PendingNames : public ProcessorIdentityTest, public ::testing::WithParamInterface<PendingCase>
{
};

// The studio lists a typed name as its song folder holds it. Once the catalog shows that form,
// the name is no longer pending: the plug-in takes the studio's form and follows later renames.
TEST_P (PendingNames, ATypedNameWaitsForTheStudiosFormOfIt)
{
    const auto& c = GetParam();
    prepare();
    const auto id = savedIdText();
    const auto date = saved().creationDate;
    // A confirmed row with the song's current name, so the processor already follows the catalog
    // before the commit.
    publish (line (id, date, saved().name, "1"));
    processor->refreshSongIdentityFromCatalog();

    // The endpoint is replaced at once, and it announces the trimmed typed text.
    ASSERT_TRUE (processor->commitSongName (juce::String::fromUTF8 (c.typed)));
    auto typed = openOnlyEndpoint();
    EXPECT_EQ (typed.endpoint().displayName, c.announced);
    EXPECT_TRUE (saved().namePending);

    publish (line (id, date, "Something Else", "1"));
    // While the name is pending, a row with a different name is refused.
    EXPECT_FALSE (processor->refreshSongIdentityFromCatalog()) << "while pending, other names are not followed";
    EXPECT_TRUE (saved().namePending);

    // An empty listed form means the studio lists the song by the first 8 characters of its hex
    // id.
    const auto listed = c.listed.empty() ? id.substr (0, 8) : c.listed;
    publish (line (id, date, listed, "1"));
    // Once the catalog shows the studio's form of the typed name, the name stops being pending.
    processor->refreshSongIdentityFromCatalog();
    EXPECT_FALSE (saved().namePending) << "the studio shows the name";

    processor->refreshSongIdentityFromCatalog();
    EXPECT_EQ (openOnlyEndpoint().endpoint().displayName, listed);
    // The typed endpoint stays when the listed form equals the announced one. Otherwise it is
    // replaced; for example, "What?" listed as "What-" ends it as Disconnected.
    EXPECT_EQ (typed.termination(), listed == c.announced ? EndpointTermination::None : EndpointTermination::Disconnected);

    // After pending ends, later renames in the studio are followed again.
    publish (line (id, date, "Renamed In The Studio", "1"));
    EXPECT_TRUE (processor->refreshSongIdentityFromCatalog());
    EXPECT_EQ (openOnlyEndpoint().endpoint().displayName, "Renamed In The Studio");
}

// The announced name is only trimmed; the studio's form may replace characters, cut at a "(date)"
// part, or fall back to the id's digits when nothing is left.
INSTANTIATE_TEST_SUITE_P (
    Table,
    PendingNames,
    ::testing::Values (PendingCase { "StoredAsTyped", "Night Drive", "Night Drive", "Night Drive" },
                       PendingCase { "TrimmedBeforeAnything", "  Night Drive ", "Night Drive", "Night Drive" },
                       PendingCase { "ForbiddenCharacterReplaced", "What?", "What?", "What-" },
                       PendingCase { "CutAtADatePart", "Demo (240101) live", "Demo (240101) live", "Demo" },
                       PendingCase { "NothingLeftGivesTheIdsDigits", "...", "...", "" }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST_F (ProcessorIdentityTest, ATypedNameMustBeANameTheStudioTakes)
{
    prepare();
    const auto channel = openOnlyEndpoint().endpoint().channelName;
    const auto current = processor->songBaseName();

    // The current name with padding is accepted but replaces nothing and is not left pending.
    EXPECT_TRUE (processor->commitSongName (" " + current + " ")) << "the current name again";
    EXPECT_EQ (openOnlyEndpoint().endpoint().channelName, channel) << "changes nothing";
    EXPECT_FALSE (saved().namePending);

    // Builds n/2 copies of one character, plus an "a" when n is odd.
    const auto bytes = [] (int n) { return juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), n / 2) + (n % 2 == 1 ? "a" : ""); };
    EXPECT_FALSE (processor->commitSongName (""));
    EXPECT_FALSE (processor->commitSongName ("  \t "));
    // Empty text, whitespace only and bytes (192) are all refused, and the endpoint's channel
    // stays the same.
    EXPECT_FALSE (processor->commitSongName (bytes (192)));
    EXPECT_EQ (openOnlyEndpoint().endpoint().channelName, channel);

    // bytes (191) is accepted and announced exactly as typed, and it stays pending.
    ASSERT_TRUE (processor->commitSongName (bytes (191)));
    EXPECT_EQ (openOnlyEndpoint().endpoint().displayName, bytes (191).toStdString());
    EXPECT_TRUE (saved().namePending);
}

TEST_F (ProcessorIdentityTest, ARestoredSongTheStudioListsAsProvisionalGivesWayToAFreshOne)
{
    // An empty catalog, so the V3 restore keeps the song, as in V3WithoutRow.
    publish ({});
    restore (savedBlock (3));
    prepare();
    auto restored = openOnlyEndpoint();
    const auto folder = songFolder (savedId);

    // A provisional row with the song's own name and folder: the refresh gives the song up, ends
    // its endpoint as SongIdentityChanged and writes "1" CR LF into the folder.
    publish (line (savedId, "240101", "Saved Name", "0", folder.string()));
    EXPECT_TRUE (processor->refreshSongIdentityFromCatalog());
    EXPECT_EQ (restored.termination(), EndpointTermination::SongIdentityChanged);
    EXPECT_EQ (tolv::studio::test::readFile (folder / ".tolv-provisional-abandoned"), "1\r\n");

    const auto fresh = openOnlyEndpoint().endpoint();
    EXPECT_NE (tolv::studio::idHex (fresh.projectId), savedId);
    // The fresh id is the one the state now saves, and its name is ten generated characters.
    EXPECT_EQ (tolv::studio::idHex (fresh.projectId), savedIdText());
    EXPECT_EQ (fresh.displayName.size(), 10u);
}

//==============================================================================
TEST_F (ProcessorIdentityTest, IdentityCallsFromBothMessageThreadsAndTheHostsCallsMayOverlap)
{
    prepare();
    const auto id = savedIdText();
    const auto block = stateBytes();
    // Set after the host loop; the other thread keeps making identity calls until then.
    std::atomic<bool> hostDone { false };

    // This thread repeats the refresh, commit and reclaim calls while the test thread runs the
    // host's prepare, save, restore and release cycle.
    std::thread messageThread ([&] {
        for (int i = 0; ! hostDone.load(); ++i)
        {
            // Names cycle through three and two values, so successive passes keep giving the
            // processor different names.
            publish (line (id, "240101", "Name " + std::to_string (i % 3), "1"));
            processor->refreshSongIdentityFromCatalog();
            processor->commitSongName ("Typed " + juce::String (i % 2));
            processor->reclaimRetiredConnections();
        }
    });

    for (int cycle = 0; cycle < 40; ++cycle)
    {
        prepare();
        juce::MemoryBlock state;
        processor->getStateInformation (state);
        // Restoring the block taken at the start brings back the original song id, which is
        // checked after the join.
        restore (block);
        processor->releaseResources();
    }

    hostDone = true;
    messageThread.join();
    EXPECT_EQ (savedIdText(), id);
    // Each cycle ends in releaseResources, so no endpoint is left announced.
    EXPECT_TRUE (SharedCaptureReader::discover().empty());
}

TEST_F (ProcessorIdentityTest, TheAudioThreadAllocatesNothingWhileTheIdentityChanges)
{
    prepare();
    const auto id = savedIdText();
    std::atomic<bool> done { false };
    // Written by the audio thread and read only after the join.
    std::size_t allocations = 0;
    auto* const processorPointer = processor.get();
    juce::AudioBuffer<float> buffer (2, 512);

    std::thread audioThread ([&] {
        juce::MidiBuffer noMidi;
        // Made after noMidi, so only the processBlock calls that follow fall within its scope.
        const tolv::testing::ScopedAllocationCounter counter;
        while (! done.load())
            processorPointer->processBlock (buffer, noMidi);
        allocations = counter.count();
    });

    // Sixty rounds of catalog names, typed names and reclaims run while processBlock keeps running
    // on the other thread.
    for (int i = 0; i < 60; ++i)
    {
        publish (line (id, "240101", "Studio " + std::to_string (i), "1"));
        processor->refreshSongIdentityFromCatalog();
        processor->commitSongName ("Typed " + juce::String (i));
        processor->reclaimRetiredConnections();
    }

    done = true;
    audioThread.join();
    EXPECT_EQ (allocations, 0u);
}

} // namespace
