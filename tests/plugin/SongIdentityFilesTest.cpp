// What the plug-in reads and writes of its song outside the host's audio: the studio's song
// identity catalog line by line, the saved block byte by byte, and the abandoned-song marker
// in real folders.

#include "AbandonedSongMarker.h"
#include "SavedSongIdentity.h"
#include "CatalogSong.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace tolv::bridge;
using tolv::studio::test::readFile;
using tolv::studio::test::TemporaryFolder;
using tolv::studio::test::writeFile;
using namespace std::string_literals;

// The identity every test here looks up: 32 lower-case hex digits without dashes. Other cases
// spell the same song upper-case, dashed or padded with blanks to show that those forms still
// match it.
constexpr const char* songId = "00112233445566778899aabbccddeeff";

//==============================================================================
struct CatalogCase
{
    const char* name;
    // The whole catalog text given to findCatalogSong, with its own line ends; an empty string is
    // a valid case and must give no row.
    std::string text;
    std::optional<CatalogSong> expected; ///< the row found for songId
};

// Without this overload gtest would print the raw bytes of the case in failure messages; printing
// the name keeps them readable.
void PrintTo (const CatalogCase& c, std::ostream* out) { *out << c.name; }

// Builds the row that findCatalogSong should return for songId. An absent confirmed stands for a
// line of only three fields, so hasConfirmation is false and confirmed falls back to false; row
// ("240517", "A", true, "/l") expects both true.
CatalogSong row (std::string date, std::string name, std::optional<bool> confirmed = {}, std::string folder = {})
{
    CatalogSong song;
    song.identity = songId;
    song.creationDate = std::move (date);
    song.name = std::move (name);
    song.hasConfirmation = confirmed.has_value();
    song.confirmed = confirmed.value_or (false);
    song.folder = folder;
    return song;
}

// A second well-formed identity that must never be taken for songId, whether in the catalog or in
// a song folder's identity file.
const std::string otherId = "ffeeddccbbaa99887766554433221100";
/** A name of n bytes of UTF-8: two-byte letters, then one ASCII letter when n is odd. */
std::string utf8NameOfBytes (std::size_t n)
{
    std::string name;
    // For n = 5 two letters reach 4 bytes, 4 + 2 > 5 stops the loop and one "a" makes 5; for n =
    // 192 it is 96 two-byte letters, so the name never ends in half a letter.
    while (name.size() + 2 <= n)
        name += "\xc3\xa9";
    if (name.size() < n)
        name += "a";
    return name;
}

class CatalogLines : public ::testing::TestWithParam<CatalogCase>
{
};

TEST_P (CatalogLines, TheSongsRowIsFoundAsThePluginReadsIt)
{
    const auto& c = GetParam();
    const auto found = findCatalogSong (c.text, songId);
    // ASSERT rather than EXPECT: the field checks below dereference both optionals, which is only
    // valid once both hold a row.
    ASSERT_EQ (found.has_value(), c.expected.has_value());

    if (! found)
        return;

    EXPECT_EQ (found->identity, c.expected->identity);
    EXPECT_EQ (found->creationDate, c.expected->creationDate);
    EXPECT_EQ (found->name, c.expected->name);
    EXPECT_EQ (found->hasConfirmation, c.expected->hasConfirmation);
    EXPECT_EQ (found->confirmed, c.expected->confirmed);
    EXPECT_EQ (found->folder, c.expected->folder);
}

// One catalog text per case. The id matches without regard to case or surrounding blanks, and each
// field is trimmed. A row needs two TABs, a six-digit date and a non-empty name under 192 bytes.
// Only "1" confirms, and "2" counts as provisional. The folder runs to the line end with any TABs
// inside it. LF, CRLF and CR line ends are all read. The first accepted row for the id wins, and
// refused rows are passed over.
INSTANTIATE_TEST_SUITE_P (
    Table,
    CatalogLines,
    ::testing::Values (
        CatalogCase { "FiveFieldsConfirmed", songId + "\t240517\tNight Drive\t1\t/lib/Night Drive (240517)\n"s,
                      row ("240517", "Night Drive", true, "/lib/Night Drive (240517)") },
        CatalogCase { "FiveFieldsProvisional", songId + "\t240517\tNight Drive\t0\t/lib/N\n"s, row ("240517", "Night Drive", false, "/lib/N") },
        CatalogCase { "UpperCaseIdWithBlanksAround", "  00112233445566778899AABBCCDDEEFF \t240517\tA\t1\t/l\n", row ("240517", "A", true, "/l") },
        CatalogCase { "FieldsAreTrimmed", songId + "\t 240517 \t  Night Drive \t 1 \t /lib/N \n"s, row ("240517", "Night Drive", true, "/lib/N") },
        CatalogCase { "NoSecondTabIsSkipped", songId + "\t240517 Night Drive 1\n"s, std::nullopt },
        CatalogCase { "EmptyDateFieldIsSkipped", songId + "\t\tNight Drive\t1\t/l\n"s, std::nullopt },
        CatalogCase { "LineStartingWithATabIsSkipped", "\t"s + songId + "\t240517\tA\t1\t/l\n", std::nullopt },
        CatalogCase { "ThreeFieldsHaveNoConfirmation", songId + "\t240517\tNight Drive\n"s, row ("240517", "Night Drive") },
        CatalogCase { "FourFieldsHaveNoFolder", songId + "\t240517\tNight Drive\t1\n"s, row ("240517", "Night Drive", true) },
        CatalogCase { "OnlyOneConfirms", songId + "\t240517\tA\t2\t/l\n"s, row ("240517", "A", false, "/l") },
        CatalogCase { "UndatedIsNeverAccepted", songId + "\tundated\tSketch (undated)\t1\t/l\n"s, std::nullopt },
        CatalogCase { "DateOfFiveDigitsIsRefused", songId + "\t24051\tA\t1\t/l\n"s, std::nullopt },
        CatalogCase { "DateWithALetterIsRefused", songId + "\t24051a\tA\t1\t/l\n"s, std::nullopt },
        CatalogCase { "EmptyNameIsRefused", songId + "\t240517\t \t1\t/l\n"s, std::nullopt },
        CatalogCase { "RefusedRowIsPassedOverForALaterOne", songId + "\tundated\tOld\t1\t/a\n"s + songId + "\t240517\tNew\t0\t/b\n",
                      row ("240517", "New", false, "/b") },
        CatalogCase { "FirstAcceptedRowWins", songId + "\t240517\tFirst\t1\t/a\n"s + songId + "\t240518\tSecond\t1\t/b\n",
                      row ("240517", "First", true, "/a") },
        CatalogCase { "OtherSongsAreNotTaken", otherId + "\t240517\tOther\t1\t/o\n", std::nullopt },
        CatalogCase { "TabInsideTheFolderIsReadToTheLineEnd", songId + "\t240517\tA\t1\t/lib/Tab\there (240517)\t\n"s,
                      row ("240517", "A", true, "/lib/Tab\there (240517)") },
        CatalogCase { "CrLfLineEnds", otherId + "\t240517\tOther\t1\t/o\r\n" + songId + "\t240517\tA\t1\t/l\r\n", row ("240517", "A", true, "/l") },
        CatalogCase { "CrLineEnds", otherId + "\t240517\tOther\t1\t/o\r" + songId + "\t240517\tA\t1\t/l\r", row ("240517", "A", true, "/l") },
        CatalogCase { "LastLineWithoutLineEnd", songId + "\t240517\tA\t1\t/l"s, row ("240517", "A", true, "/l") },
        CatalogCase { "NameOf191BytesIsAccepted", songId + "\t240517\t"s + utf8NameOfBytes (191) + "\t1\t/l\n",
                      row ("240517", utf8NameOfBytes (191), true, "/l") },
        CatalogCase { "NameOf192BytesIsRefused", songId + "\t240517\t"s + utf8NameOfBytes (192) + "\t1\t/l\n", std::nullopt },
        CatalogCase { "EmptyCatalog", "", std::nullopt }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST (CatalogRows, EveryLineWithAnIdAndADateFieldComesOutInOrder)
{
    // Lines without a second TAB are dropped: "no tabs at all", the empty line and "c\t1". Rows
    // that isUsableCatalogSong later refuses still come out, such as the undated "B" and the
    // nameless "d". The id "B" comes out lower-cased, and its "0" flag makes it provisional.
    const auto rows = parseSongIdentityCatalog ("a\t240101\tOne\t1\t/x\n"
                                                "no tabs at all\n"
                                                "\n"
                                                "B\tundated\tSketch (undated)\t0\t/y\r\n"
                                                "c\t1\n"
                                                "d\t240102\t\n");
    ASSERT_EQ (rows.size(), 3u);
    EXPECT_EQ (rows[0].identity, "a");
    EXPECT_TRUE (isUsableCatalogSong (rows[0]));
    EXPECT_EQ (rows[1].identity, "b");
    EXPECT_EQ (rows[1].name, "Sketch (undated)");
    EXPECT_TRUE (rows[1].isProvisional());
    EXPECT_FALSE (isUsableCatalogSong (rows[1]));
    EXPECT_EQ (rows[2].identity, "d");
    EXPECT_FALSE (isUsableCatalogSong (rows[2])) << "no name";
}

TEST (CatalogFile, AMissingFileOrAFolderInItsPlaceHasNoRow)
{
    TemporaryFolder folder;
    const auto catalog = folder.path() / "song-identities.tsv";
    // A missing catalog must give no row rather than an error, both for one song and for the whole
    // list.
    EXPECT_FALSE (readCatalogSong (catalog, songId));

    EXPECT_TRUE (readSongIdentityCatalog (catalog).empty());

    writeFile (catalog, songId + "\t240517\tA\t1\t/l\n"s);
    ASSERT_EQ (readSongIdentityCatalog (catalog).size(), 1u);
    EXPECT_EQ (readSongIdentityCatalog (catalog)[0].folder, "/l");
    // songId in UUID form, with dashes after 8, 12, 16 and 20 digits and upper-case letters, must
    // find the row written under the plain form.
    const auto dashed = "00112233-4455-6677-8899-AABBCCDDEEFF";
    ASSERT_TRUE (readCatalogSong (catalog, dashed)) << "a dashed id in either case names the same song";
    EXPECT_EQ (readCatalogSong (catalog, dashed)->name, "A");

    // Removing the file and creating a directory at its path puts a folder where the catalog
    // should be, and both readers must then give nothing.
    fs::remove (catalog);
    fs::create_directories (catalog);
    EXPECT_FALSE (readCatalogSong (catalog, songId));
    EXPECT_TRUE (readSongIdentityCatalog (catalog).empty());
}

//==============================================================================
std::string block (std::int32_t version, const std::string& id, std::vector<std::string> texts, std::vector<char> flags)
{
    // Builds a saved block by hand, apart from encodeSavedSongIdentity. The version comes first as
    // four bytes, lowest first, so 5 gives 05 00 00 00 and -1 gives four 0xFF bytes through the
    // unsigned cast. Then come the id text and each text, each followed by one zero byte, and then
    // the raw flag bytes.
    std::string bytes;
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back (static_cast<char> ((static_cast<std::uint32_t> (version) >> shift) & 0xFF));
    bytes += id + '\0';
    for (const auto& text : texts)
        bytes += text + '\0';
    for (const auto flag : flags)
        bytes.push_back (flag);
    return bytes;
}

// The binary id that the encoder writes out as the text songId, as FormatFiveHasTheExactBytes
// checks.
constexpr std::array<std::uint8_t, 16> songIdBytes { 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                                     0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff };

// Decodes from the string's own buffer and size, so the decoder sees exactly these bytes, zero
// bytes included.
std::optional<SavedSongIdentity> decode (const std::string& bytes)
{
    return decodeSavedSongIdentity (bytes.data(), bytes.size());
}

TEST (SavedBlock, FormatFiveHasTheExactBytes)
{
    // The version is never set here, yet the encoded block is expected to begin with version 5.
    SavedSongIdentity identity;
    identity.songId = songIdBytes;
    identity.name = "Caf\xc3\xa9";
    identity.creationDate = "240517";
    identity.namePending = true;
    identity.confirmed = false;

    // Format five: the version, then the id, name and date each ended by a zero byte, then
    // namePending and confirmed as one byte each.
    const auto expected = "\x05\x00\x00\x00"s + "00112233445566778899aabbccddeeff" + '\0' + "Caf\xc3\xa9" + '\0' + "240517" + '\0' + '\x01' + '\x00';
    EXPECT_EQ (encodeSavedSongIdentity (identity), expected);

    identity.namePending = false;
    identity.confirmed = true;
    // Flipping both flags must change only the last two bytes, pending first and confirmed second.
    EXPECT_EQ (encodeSavedSongIdentity (identity).substr (expected.size() - 2), "\x00\x01"s);
}

struct VersionCase
{
    const char* name;
    std::string bytes;
    SavedSongIdentity expected;
};

void PrintTo (const VersionCase& c, std::ostream* out) { *out << c.name; }

SavedSongIdentity identityOf (std::int32_t version, std::string name, std::string date, bool pending, bool confirmed)
{
    // Braced in field order: version, songId, name, creationDate, namePending, confirmed.
    return { version, songIdBytes, std::move (name), std::move (date), pending, confirmed };
}

class SavedBlockVersions : public ::testing::TestWithParam<VersionCase>
{
};

TEST_P (SavedBlockVersions, EachFormatReadsItsItems)
{
    const auto& c = GetParam();
    const auto decoded = decode (c.bytes);
    ASSERT_TRUE (decoded.has_value());
    EXPECT_EQ (decoded->version, c.expected.version);
    EXPECT_EQ (decoded->songId, c.expected.songId);
    EXPECT_EQ (decoded->name, c.expected.name);
    EXPECT_EQ (decoded->creationDate, c.expected.creationDate);
    EXPECT_EQ (decoded->namePending, c.expected.namePending);
    EXPECT_EQ (decoded->confirmed, c.expected.confirmed);
}

// Version 1 holds only the id and reads with empty texts, not pending and confirmed. Version 2
// adds the name and date without trimming them (" Demo "). Version 3 adds a pending byte, where
// any non-zero byte such as 0x07 reads as true; version 4 has the same layout. Version 5 adds the
// confirmed byte, and every earlier version reads as confirmed. Bytes past a version's last item
// are ignored.
INSTANTIATE_TEST_SUITE_P (
    Table,
    SavedBlockVersions,
    ::testing::Values (
        VersionCase { "Version1", block (1, songId, {}, {}), identityOf (1, "", "", false, true) },
        VersionCase { "Version2", block (2, songId, { " Demo ", "240517" }, {}), identityOf (2, " Demo ", "240517", false, true) },
        VersionCase { "Version3", block (3, songId, { "Demo", "240517" }, { '\x07' }), identityOf (3, "Demo", "240517", true, true) },
        VersionCase { "Version4", block (4, songId, { "Demo", "240517" }, { '\0' }), identityOf (4, "Demo", "240517", false, true) },
        VersionCase { "Version5", block (5, songId, { "Demo", "240517" }, { '\0', '\0' }), identityOf (5, "Demo", "240517", false, false) },
        VersionCase { "UpperCaseId", block (1, "00112233445566778899AABBCCDDEEFF", {}, {}), identityOf (1, "", "", false, true) },
        VersionCase { "DashedId", block (1, "00112233-4455-6677-8899-aabbccddeeff", {}, {}), identityOf (1, "", "", false, true) },
        VersionCase { "TrailingBytesAreIgnored", block (2, songId, { "Demo", "240517", "more" }, { '\x01' }),
                      identityOf (2, "Demo", "240517", false, true) }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST (SavedBlock, WhatIsNotAWholeBlockOfAKnownVersionWithAUuidIsRefused)
{
    // Refused inputs: a version outside 1 to 5, an id that is not 32 hex digits or a correctly
    // dashed UUID followed by its zero byte, a missing flag that the version needs, and fewer than
    // four bytes.
    const std::vector<std::pair<const char*, std::string>> refused {
        { "version 0", block (0, songId, {}, {}) },
        { "version 6", block (6, songId, { "Demo", "240517" }, { '\0', '\1' }) },
        { "negative version", block (-1, songId, {}, {}) },
        { "id without its zero byte", block (1, songId, {}, {}).substr (0, 36) },
        { "null id", block (1, "00000000000000000000000000000000", {}, {}) },
        { "id of 31 digits", block (1, std::string (songId).substr (1), {}, {}) },
        { "id of 33 digits", block (1, songId + "0"s, {}, {}) },
        { "id with a letter past f", block (1, "g0112233445566778899aabbccddeeff", {}, {}) },
        { "id with blanks", block (1, " 00112233445566778899aabbccddeeff", {}, {}) },
        { "text instead of an id", block (1, "hello", {}, {}) },
        { "dashes in the wrong places", block (1, "0011223-34455-6677-8899-aabbccddeeff", {}, {}) },
        { "version 3 without its flag", block (3, songId, { "Demo", "240517" }, {}) },
        { "version 5 without its second flag", block (5, songId, { "Demo", "240517" }, { '\1' }) },
        { "too short for a version", "\x01\x00\x00"s },
    };

    for (const auto& [what, bytes] : refused)
        EXPECT_FALSE (decode (bytes).has_value()) << what;

    // A null pointer with a non-zero size must give no identity instead of being read.
    EXPECT_FALSE (decodeSavedSongIdentity (nullptr, 8).has_value());
}

TEST (SavedBlock, EveryCutOfAValidBlockIsRefusedAndNothingIsReadPastIt)
{
    SavedSongIdentity identity;
    identity.songId = songIdBytes;
    identity.name = "Night Drive";
    identity.creationDate = "240517";
    const auto whole = encodeSavedSongIdentity (identity);
    ASSERT_TRUE (decode (whole).has_value());

    // Every prefix, from empty up to one byte short of the whole block, is refused, so no item
    // counts without its ending zero byte or its flag bytes.
    for (std::size_t size = 0; size < whole.size(); ++size)
    {
        // A copy of exactly the cut size: the sanitizer builds catch any read beyond it.
        const std::vector<char> cut (whole.begin(), whole.begin() + static_cast<std::ptrdiff_t> (size));
        EXPECT_FALSE (decodeSavedSongIdentity (cut.data(), cut.size()).has_value()) << size << " bytes";
    }
}

//==============================================================================
class AbandonedMarker : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test gets a song folder holding only its identity file, songId followed by LF,
        // which the marker code compares with the id it is given.
        song = folder.path() / "Library" / "Demo (240517)";
        writeFile (song / ".tolv-song-id", songId + "\n"s);
    }

    // symlink_status does not follow links, so a link in the marker's place, even a dangling one,
    // counts as a marker.
    bool marked() const { return fs::exists (fs::symlink_status (song / ".tolv-provisional-abandoned")); }

    TemporaryFolder folder;
    fs::path song;
};

TEST_F (AbandonedMarker, IsWrittenIntoTheSongsOwnFolder)
{
    EXPECT_TRUE (markProvisionalSongAbandoned (song, songId));
    // The marker's content is "1" with CRLF, and the folder listing shows that no temporary file
    // is left after the write.
    EXPECT_EQ (readFile (song / ".tolv-provisional-abandoned"), "1\r\n");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator (song))
        names.push_back (entry.path().filename().string());
    std::sort (names.begin(), names.end());
    EXPECT_EQ (names, (std::vector<std::string> { ".tolv-provisional-abandoned", ".tolv-song-id" })) << "no temporary file is left";
}

TEST_F (AbandonedMarker, TheIdentityFileIsTrimmedAndReadInEitherCase)
{
    // Blanks, upper-case letters and CRLF around the id in the identity file must not stop the
    // match.
    writeFile (song / ".tolv-song-id", "  00112233445566778899AABBCCDDEEFF \r\n");
    EXPECT_TRUE (markProvisionalSongAbandoned (song / "", songId)) << "a trailing separator names the same folder";
    EXPECT_TRUE (marked());
}

TEST_F (AbandonedMarker, IsNotWrittenWhereTheFolderIsNotTheSongsRealFolder)
{
    const auto link = folder.path() / "Library" / "Link (240517)";
    // A directory link to the real song folder must be refused, with or without a trailing
    // separator, even though it leads to the right identity file.
    fs::create_directory_symlink (song, link);
    EXPECT_FALSE (markProvisionalSongAbandoned (link, songId)) << "a link to the song's folder";
    EXPECT_FALSE (markProvisionalSongAbandoned (link / "", songId)) << "a link with a trailing separator";
    EXPECT_FALSE (marked());

    EXPECT_FALSE (markProvisionalSongAbandoned (song, otherId)) << "another song's folder";
    EXPECT_FALSE (markProvisionalSongAbandoned (folder.path() / "Library" / "Missing", songId));
    EXPECT_FALSE (markProvisionalSongAbandoned (song / ".tolv-song-id", songId)) << "a file";

    writeFile (song / ".tolv-song-id", songId + " and more\n"s);
    EXPECT_FALSE (markProvisionalSongAbandoned (song, songId)) << "an identity file holding more than the id";

    fs::remove (song / ".tolv-song-id");
    EXPECT_FALSE (markProvisionalSongAbandoned (song, songId)) << "no identity file";

    // A FIFO in place of the identity file would block an ordinary open until a writer appears, so
    // this check would hang if the marker code waited on it.
    ASSERT_EQ (::mkfifo ((song / ".tolv-song-id").c_str(), 0600), 0);
    EXPECT_FALSE (markProvisionalSongAbandoned (song, songId)) << "a FIFO in place of the identity file, without blocking";
    EXPECT_FALSE (marked());
}

TEST_F (AbandonedMarker, ALinkInTheMarkersPlaceIsReplacedNotFollowed)
{
    const auto outside = folder.path() / "outside.txt";
    writeFile (outside, "keep");
    // A link in the marker's place points at a file outside the song; writing the marker must
    // replace the link with a regular file and leave "keep" in that file.
    fs::create_symlink (outside, song / ".tolv-provisional-abandoned");

    EXPECT_TRUE (markProvisionalSongAbandoned (song, songId));
    EXPECT_EQ (readFile (outside), "keep");
    EXPECT_TRUE (fs::is_regular_file (fs::symlink_status (song / ".tolv-provisional-abandoned")));
}

} // namespace
