/*
 * Exercises the song-folder functions on real temporary folders. resolveSongDirectory creates or
 * adopts a song's folder from a 16-byte project identity, a song name and a date text. listSongs
 * reads a library back into entries with folder, identity, display name, date and audio flag.
 * renameSongDirectory and deleteSongDirectory act on one such folder. Helpers build song folders
 * and user folders directly, so each test arranges a library on disk first and then checks what
 * the calls return and what they leave behind.
 */
#include "SongAssets.h"
#include "SongFolders.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <unistd.h>
#include <stdexcept>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

using ProjectId = std::array<std::uint8_t, 16>;

// Two distinct identities, so tests can tell one song's folder from another's; kIdA is the one
// most tests resolve.
constexpr ProjectId kIdA { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77 };
constexpr ProjectId kIdB { 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10, 0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88 };
// The text form the tests expect in .tolv-song-id and in listings for each identity: 32 lowercase
// hex characters, matching the check in the SongIdentityText test.
constexpr const char* kIdAText = "0123456789abcdef0011223344556677";
constexpr const char* kIdBText = "fedcba9876543210ffeeddccbbaa9988";

// Marks a folder as a song's by writing its identity file with a trailing newline. Callers pass
// folders that do not exist yet, so the tests rely on writeFile creating them.
void makeSongFolder (const fs::path& folder, std::string_view identity)
{
    writeFile (folder / ".tolv-song-id", std::string (identity) + "\n");
}

/** A folder of the user's that is not a song's: an empty one would be taken for what an
    interrupted creation of a song folder left. */
void makeOtherFolder (const fs::path& folder)
{
    writeFile (folder / "notes.txt", "mine\n");
}

// Runs the callable and returns the what() text of a std::exception it throws, or an empty string
// if it returns normally; other exception types propagate and fail the test.
template <typename Function>
std::string errorText (Function&& function)
{
    try
    {
        function();
    }
    catch (const std::exception& error)
    {
        return error.what();
    }
    return {};
}

// One row of the naming table: the song name and date passed to resolveSongDirectory, and the
// folder name, relative to the library, that must come back.
struct NamingCase
{
    std::string songName;
    std::string date;
    std::string expectedFolder;
};

class SongFolderNaming : public ::testing::TestWithParam<NamingCase>
{
};

TEST_P (SongFolderNaming, NewSongGetsSanitizedNameAndDate)
{
    TemporaryFolder library;
    const auto& c = GetParam();

    // The folder is created as a side effect; the checks below inspect what was written into it.
    const auto folder = resolveSongDirectory (library.path(), kIdA, c.songName, c.date);

    EXPECT_EQ (folder, library.path() / c.expectedFolder);
    EXPECT_EQ (readFile (folder / ".tolv-song-id"), std::string (kIdAText) + "\n");
    // 33 bytes is the 32-character identity text plus its newline, so nothing else was appended.
    EXPECT_EQ (fs::file_size (folder / ".tolv-song-id"), 33u);
    EXPECT_TRUE (fs::is_directory (folder / "Master"));
    // The identity is written through a .partial file first; none may be left once the call
    // returns.
    EXPECT_FALSE (fs::exists (folder / ".tolv-song-id.partial"));

    // Only the library's own sub-folder was created.
    EXPECT_EQ (std::distance (fs::directory_iterator (library.path()), fs::directory_iterator()), 1);
}

// Names are trimmed of leading and trailing spaces and dots. Characters that are not allowed in a
// folder name become '-', one dash each: the seven characters after "del" give seven dashes, and
// the tabs in "Tab\tend\t" give "Tab-end-". Non-ASCII UTF-8 is kept as it is. A name that trims to
// nothing falls back to "01234567", the first eight characters of kIdAText. A date is used only
// when it is exactly six digits; otherwise the folder says "(undated)".
INSTANTIATE_TEST_SUITE_P (
    Table,
    SongFolderNaming,
    ::testing::Values (NamingCase { "Night Drive", "240517", "Night Drive (240517)" },
                       NamingCase { " ..Demo: Take/2?.. ", "240517", "Demo- Take-2- (240517)" },
                       NamingCase { "Tab\tend\t", "240517", "Tab-end- (240517)" },
                       NamingCase { "del\x7f<>|*\"\\", "240517", "del------- (240517)" },
                       NamingCase { "Caf\xc3\xa9", "240517", "Caf\xc3\xa9 (240517)" },
                       NamingCase { "../../etc", "240517", "-..-etc (240517)" },
                       NamingCase { " . .. ", "240517", "01234567 (240517)" },
                       NamingCase { "", "240517", "01234567 (240517)" },
                       NamingCase { "Four", "2405", "Four (undated)" },
                       NamingCase { "Empty", "", "Empty (undated)" },
                       NamingCase { "Letter", "24051a", "Letter (undated)" },
                       NamingCase { "Slash date", "24/5/1", "Slash date (undated)" }));

// One row of the listing table: a folder name, and the display name and date that listSongs must
// derive from it.
struct ListingCase
{
    std::string folderName;
    std::string displayName;
    std::string creationDate;
};

class SongListingNames : public ::testing::TestWithParam<ListingCase>
{
};

TEST_P (SongListingNames, DisplayNameAndDateComeFromTheFolderName)
{
    TemporaryFolder library;
    const auto& c = GetParam();
    // Only the folder name varies; the identity is fixed, so the display name and date can come
    // from nothing but the name.
    makeSongFolder (library.path() / c.folderName, kIdAText);

    const auto songs = listSongs (library.path());

    ASSERT_EQ (songs.size(), 1u);
    EXPECT_EQ (songs[0].directory, library.path() / c.folderName);
    EXPECT_EQ (songs[0].identity, kIdAText);
    EXPECT_EQ (songs[0].displayName, c.displayName);
    EXPECT_EQ (songs[0].creationDate, c.creationDate);
    // No audio has been marked for a fresh folder.
    EXPECT_FALSE (songs[0].hasAudio);
}

// The first "(dddddd)" group ends the display name, and anything after it, such as a number
// suffix, is dropped. A group that is not six digits, like "(2405)" or "(12345a)", or the word
// "undated", leaves the whole folder name as the display name with date "undated". With two dated
// groups, the first one wins.
INSTANTIATE_TEST_SUITE_P (Table,
                          SongListingNames,
                          ::testing::Values (ListingCase { "Night Drive (240517) 2", "Night Drive", "240517" },
                                             ListingCase { "Night Drive (240517)", "Night Drive", "240517" },
                                             ListingCase { "Night Drive (2405) x", "Night Drive (2405) x", "undated" },
                                             ListingCase { "Sketch (undated)", "Sketch (undated)", "undated" },
                                             ListingCase { "A (12345a)", "A (12345a)", "undated" },
                                             ListingCase { "Two (111111) (222222)", "Two", "111111" }));

// One row of the listed-name table: what listedSongName must predict for a song name and date, and
// what listSongs must then show.
struct ListedNameCase
{
    std::string songName;
    std::string date;
    std::string listedName;
};

class ListedSongNames : public ::testing::TestWithParam<ListedNameCase>
{
};

// The name a plug-in expects to see again in the studio's list is the one the listing gives the
// folder that resolving its song creates, for a new song and for one whose name the plug-in changes.
TEST_P (ListedSongNames, MatchTheListingOfTheFolderTheSongGets)
{
    TemporaryFolder library;
    const auto& c = GetParam();
    // The prediction is checked on its own first, before any folder exists.
    EXPECT_EQ (listedSongName (c.songName, kIdA, c.date), c.listedName);

    resolveSongDirectory (library.path(), kIdA, c.songName, c.date);
    auto songs = listSongs (library.path());
    ASSERT_EQ (songs.size(), 1u);
    EXPECT_EQ (songs[0].displayName, c.listedName) << "a new song";

    // A resolve under another name first renames the folder away. The second resolve brings it
    // back, so the listed name is checked after a rename by the plug-in as well as after a
    // creation.
    resolveSongDirectory (library.path(), kIdA, "Earlier name", c.date);
    resolveSongDirectory (library.path(), kIdA, c.songName, c.date);
    songs = listSongs (library.path());
    ASSERT_EQ (songs.size(), 1u);
    EXPECT_EQ (songs[0].displayName, c.listedName) << "a song renamed by its plug-in";
}

// "Demo (240101) live" yields folder "Demo (240101) live (240517)", and the listing stops at the
// first dated group, giving "Demo". "Sketch" with a bad date lands in "Sketch (undated)", which
// the listing does not parse, so the whole name is shown.
INSTANTIATE_TEST_SUITE_P (Table,
                          ListedSongNames,
                          ::testing::Values (ListedNameCase { "Night Drive", "240517", "Night Drive" },
                                             ListedNameCase { "What?", "240517", "What-" },
                                             ListedNameCase { " ..Demo: Take/2?.. ", "240517", "Demo- Take-2-" },
                                             ListedNameCase { "Demo (240101) live", "240517", "Demo" },
                                             ListedNameCase { "Demo (2401) live", "240517", "Demo (2401) live" },
                                             ListedNameCase { " . .. ", "240517", "01234567" },
                                             ListedNameCase { "Sketch", "2405", "Sketch (undated)" },
                                             ListedNameCase { "Demo (240101)", "", "Demo" }));

// Builds one case of each kind a library may hold, and checks that only real song folders and
// directory links to them are listed.
TEST (SongListing, KeepsOnlySongFoldersAndLinksToThem)
{
    TemporaryFolder scratch;
    const auto library = scratch.path() / "library";
    makeSongFolder (library / "Beta (240101)", kIdAText);
    makeSongFolder (library / "Alpha (240102)", kIdBText);
    makeSongFolder (library / "Hidden (240103)", kIdAText);
    // An abandoned-provisional marker hides a song from the listing even though it has a valid
    // identity.
    writeFile (library / "Hidden (240103)" / ".tolv-provisional-abandoned", "1\r\n");
    fs::create_directories (library / "No identity (240104)");
    // The identity exists here but is a directory, so the folder does not count as a song's.
    fs::create_directories (library / "Identity folder (240105)" / ".tolv-song-id");
    writeFile (library / "loose file", "x");
    makeSongFolder (scratch.path() / "elsewhere" / "Linked (240106)", kIdAText);
    // The link keeps its name inside the library while its target lies outside it.
    fs::create_directory_symlink (scratch.path() / "elsewhere" / "Linked (240106)", library / "Linked (240106)");
    // A dangling link must neither be listed nor make the listing throw.
    fs::create_symlink (scratch.path() / "missing", library / "Dangling (240107)");

    const auto songs = listSongs (library);

    std::vector<std::string> names;
    for (const auto& song : songs)
        names.push_back (song.displayName);
    // The entries come back sorted by display name, not in the order they were made.
    EXPECT_EQ (names, (std::vector<std::string> { "Alpha", "Beta", "Linked" }));
    // A linked song is reported at the link's path, not at its target's.
    EXPECT_EQ (songs[2].directory, library / "Linked (240106)");
}

TEST (SongListing, SongsOfOneNameFollowTheirFolders)
{
    TemporaryFolder scratch;
    // In their expected order: for one display name the folders follow their folder names, with a
    // bare name before its numbered suffixes and "Same (undated)" last.
    const std::vector<std::string> folders { "Same (240101)", "Same (240101) 2", "Same (240101) 3", "Same (240102)", "Same (240102) 2",
                                             "Same (undated)" };
    // Made in an order of their own, so that the folder's order owes nothing to their making.
    for (const auto* name : { "Same (240102) 2", "Same (240101) 3", "Same (undated)", "Same (240101)", "Same (240102)", "Same (240101) 2" })
        makeSongFolder (scratch.path() / name, kIdAText);
    // A second identity with an earlier display name must sort ahead of every "Same" folder.
    makeSongFolder (scratch.path() / "Other (240101)", kIdBText);

    std::vector<std::string> listed;
    for (const auto& song : listSongs (scratch.path()))
        listed.push_back (song.directory.filename().string());
    auto expected = folders;
    expected.insert (expected.begin(), "Other (240101)");
    EXPECT_EQ (listed, expected);
}

TEST (SongListing, MissingLibraryIsEmpty)
{
    TemporaryFolder scratch;
    // A library folder that does not exist yields an empty list rather than an error.
    EXPECT_TRUE (listSongs (scratch.path() / "absent").empty());
}

TEST (SongListing, ReportsAudio)
{
    TemporaryFolder library;
    const auto folder = resolveSongDirectory (library.path(), kIdA, "Song", "240517");
    // Marking audio goes through the folder itself, and the listing reads the mark back.
    markSongHasAudio (folder);

    const auto songs = listSongs (library.path());
    ASSERT_EQ (songs.size(), 1u);
    EXPECT_TRUE (songs[0].hasAudio);
}

TEST (SongResolve, TakenNameGetsNumberSuffix)
{
    TemporaryFolder library;
    // The first candidate holds another song's identity and the second a user's files, so both are
    // skipped.
    makeSongFolder (library.path() / "Song (240517)", kIdBText);
    makeOtherFolder (library.path() / "Song (240517) 2");

    const auto folder = resolveSongDirectory (library.path(), kIdA, "Song", "240517");

    EXPECT_EQ (folder, library.path() / "Song (240517) 3");
    // A second resolve of the same identity finds the folder made by the first one instead of
    // allocating " 4".
    EXPECT_EQ (resolveSongDirectory (library.path(), kIdA, "Song", "240517"), folder);
}

// Fills every candidate from the bare name up to suffix 9999 with user folders, leaving 10000 as
// the only free slot.
TEST (SongResolve, SuffixesRunUpToTenThousand)
{
    TemporaryFolder library;
    makeOtherFolder (library.path() / "Song (240517)");
    for (int number = 2; number < 10000; ++number)
        makeOtherFolder (library.path() / ("Song (240517) " + std::to_string (number)));

    // 10000 is still accepted; the next song of the same name has no slot left and fails.
    EXPECT_EQ (resolveSongDirectory (library.path(), kIdA, "Song", "240517"), library.path() / "Song (240517) 10000");
    EXPECT_EQ (errorText ([&] { resolveSongDirectory (library.path(), kIdB, "Song", "240517"); }),
               "Could not allocate a unique DRAVLIN song folder");

    // A rename into the same full range fails the same way and leaves the song where it was.
    const auto other = resolveSongDirectory (library.path(), kIdB, "Other", "240517");
    // The rename must fail before moving anything, which the check on the identity file below
    // confirms.
    EXPECT_EQ (errorText ([&] { renameSongDirectory (other, "Song"); }), "Could not allocate a unique song folder name");
    EXPECT_TRUE (fs::exists (other / ".tolv-song-id"));
}

TEST (SongResolve, AdoptsFolderByIdentityAndFollowsBridgeName)
{
    TemporaryFolder library;
    // A new folder records the plug-in's sanitized name in .tolv-bridge-name, with a newline.
    const auto original = resolveSongDirectory (library.path(), kIdA, "First", "240517");
    EXPECT_EQ (readFile (original / ".tolv-bridge-name"), "First\n");

    // Renamed in the studio: the plug-in still sends its old name, so the folder keeps the user's name.
    const auto renamed = renameSongDirectory (original, "My Title");
    EXPECT_EQ (renamed, library.path() / "My Title (240517)");
    writeFile (renamed / ".tolv-provisional-abandoned", "1\n");
    // The song is found by its identity, not by name or date. Because the name sent matches the
    // recorded bridge name, the user's rename stands and the new date is ignored. Adoption also
    // removes the abandoned marker.
    EXPECT_EQ (resolveSongDirectory (library.path(), kIdA, "First", "991231"), renamed);
    EXPECT_FALSE (fs::exists (renamed / ".tolv-provisional-abandoned"));

    // The plug-in's name changed: the folder follows it and keeps its date part.
    const auto followed = resolveSongDirectory (library.path(), kIdA, "Second?", "991231");
    // "Second?" sanitizes to "Second-", and the date part comes from the existing folder (240517),
    // not from the call (991231).
    EXPECT_EQ (followed, library.path() / "Second- (240517)");
    EXPECT_EQ (readFile (followed / ".tolv-bridge-name"), "Second-\n");
    EXPECT_FALSE (fs::exists (renamed));
}

TEST (SongResolve, AdoptionWritesAMissingBridgeNameWithoutRenaming)
{
    TemporaryFolder library;
    const auto folder = library.path() / "Kept (240101)";
    makeSongFolder (folder, kIdAText);

    // The folder is found by identity; with no bridge name recorded, the name sent is written down
    // and the user's folder name is kept.
    EXPECT_EQ (resolveSongDirectory (library.path(), kIdA, "Other", "240517"), folder);
    EXPECT_EQ (readFile (folder / ".tolv-bridge-name"), "Other\n");
    // Adoption also fills in the missing sub-folders and their README files; 525 bytes is the Mix
    // README's size, also checked in the README test.
    EXPECT_EQ (readFile (folder / "Mix" / "README.txt").size(), 525u);
}

TEST (SongResolve, MakesOnlyTheSongFolderNeverTheLibrary)
{
    // A library on a drive that went: its mount point stays, empty.
    TemporaryFolder mountPoint;
    const auto library = mountPoint.path() / "Library";

    // A library folder that does not exist makes the call throw instead of being created.
    EXPECT_THROW (resolveSongDirectory (library, kIdA, "Song", "240517"), fs::filesystem_error);
    // Nothing at all may be created under the parent when the library is missing.
    EXPECT_TRUE (fs::is_empty (mountPoint.path()));
}

/** What a creation of the song's folder cut short by a kill or a power cut may have left at the
    folder's name, and whether the song takes it up as its own. */
struct Leftover
{
    // Shown by PrintTo and used as the instantiated test's name suffix.
    const char* name;
    // Lays the leftover down at the folder path it is given.
    std::function<void (const fs::path& folder)> leave;
    // The folder name the song must end up in: the base name when the leftover is taken up, or "
    // 2" when it is left alone.
    const char* expectedFolder;

    friend void PrintTo (const Leftover& leftover, std::ostream* out) { *out << leftover.name; }
};

class InterruptedCreations : public ::testing::TestWithParam<Leftover>
{
};

TEST_P (InterruptedCreations, LeaveAFolderTheSongTakesUpAsItsOwn)
{
    TemporaryFolder library;
    // The leftover sits exactly at the name the song would get first.
    GetParam().leave (library.path() / "Song (240517)");

    const auto folder = resolveSongDirectory (library.path(), kIdA, "Song", "240517");

    EXPECT_EQ (folder, library.path() / GetParam().expectedFolder);
    EXPECT_EQ (readFile (folder / ".tolv-song-id"), std::string (kIdAText) + "\n");
    // Whether adopted or new, the folder ends up with a bridge name and the sub-folders, as a
    // normal creation does.
    EXPECT_EQ (readFile (folder / ".tolv-bridge-name"), "Song\n");
    EXPECT_TRUE (fs::is_regular_file (folder / "Mix" / "README.txt"));

    const auto songs = listSongs (library.path());
    ASSERT_EQ (songs.size(), 1u);
    EXPECT_EQ (songs[0].directory, folder);
    // A repeat resolve finds the same folder again.
    EXPECT_EQ (resolveSongDirectory (library.path(), kIdA, "Song", "240517"), folder);
}

INSTANTIATE_TEST_SUITE_P (
    Table, InterruptedCreations,
    ::testing::Values (
        Leftover { "EmptyFolder", [] (const fs::path& folder) { fs::create_directory (folder); }, "Song (240517)" },
        Leftover { "OnlyTheIdentitysPartialFile",
                   [] (const fs::path& folder) { writeFile (folder / ".tolv-song-id.partial", "01234567"); }, "Song (240517)" },
        Leftover { "OnlyAnIdentityTemporaryOfAnotherName",
                   [] (const fs::path& folder) { writeFile (folder / ".tolv-song-id.5f3a9c.partial", ""); }, "Song (240517)" },
        // Not what a creation leaves: someone's folder, kept as it is.
        Leftover { "FolderHoldingMore", [] (const fs::path& folder) {
                       // A partial identity file next to a user's file: the extra file is what
                       // makes the folder someone else's.
                       writeFile (folder / ".tolv-song-id.partial", "");
                       writeFile (folder / "notes.txt", "mine\n");
                   }, "Song (240517) 2" },
        Leftover { "LinkToAnEmptyFolder", [] (const fs::path& folder) {
                       // The target is a sibling in the library, so the relative link below
                       // resolves to it. It has no identity, so the listing ignores it.
                       fs::create_directory (folder.parent_path() / ".elsewhere");
                       // A link is passed over even when it points at an empty folder, which would
                       // be taken up if it stood at the name itself.
                       fs::create_directory_symlink (".elsewhere", folder);
                   }, "Song (240517) 2" }),
    [] (const auto& leftover) { return std::string (leftover.param.name); });

/** A folder holding the song's identity that the song must not be written into. */
struct UnusableHolder
{
    const char* name;
    // Cases that need root are skipped otherwise.
    bool needsRoot;    // makes files of another user
    // Builds the holder inside the given library and may also write beside it, in the library's
    // parent.
    std::function<fs::path (const fs::path& library)> make;    // returns the holder's path

    friend void PrintTo (const UnusableHolder& holder, std::ostream* out) { *out << holder.name; }
};

// A user id other than the test's own, used only as the owner given to files.
constexpr uid_t kAnotherUser = 65534;

// Changes the owner of the path itself, not of a link's target. This needs privileges, hence
// needsRoot.
void giveToAnotherUser (const fs::path& path)
{
    if (::lchown (path.c_str(), kAnotherUser, kAnotherUser) != 0)
        throw std::runtime_error ("lchown failed");
}

class UnusableSongFolders : public ::testing::TestWithParam<UnusableHolder>
{
};

TEST_P (UnusableSongFolders, AreLeftAloneAndTheSongGetsAFolderOfItsOwn)
{
    if (GetParam().needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "making another user's folder needs root";

    TemporaryFolder root;
    const auto library = root.path() / "Library";
    fs::create_directory (library);
    const auto holder = GetParam().make (library);
    // A snapshot of the whole tree, including anything made outside the library, to prove later
    // that the holder was not touched.
    const auto before = contentsOf (root.path());

    std::vector<fs::path> passedOver;
    // The callback receives every folder holding the identity that the call declines to use.
    const auto folder = resolveSongDirectory (library, kIdA, "Song", "240517",
                                              [&] (const fs::path& other) { passedOver.push_back (other); });

    EXPECT_EQ (folder, library / "Song (240517) 2");
    EXPECT_EQ (readFile (folder / ".tolv-song-id"), std::string (kIdAText) + "\n");
    EXPECT_EQ (passedOver, std::vector<fs::path> { holder });
    auto after = contentsOf (root.path());
    // Removes only the entries of the newly made folder, so any other difference from the snapshot
    // shows up below.
    std::erase_if (after, [] (const auto& entry) { return entry.first.starts_with ("Library/Song (240517) 2"); });
    EXPECT_TRUE (after == before) << "something but the new folder was written";
    // isOwnSongFolder applies the same tests as resolve: the holder fails them and the new folder
    // passes.
    EXPECT_FALSE (isOwnSongFolder (holder, kIdA));
    EXPECT_TRUE (isOwnSongFolder (folder, kIdA));

    // Found again by its identity, the user's own folder is the song's from now on.
    passedOver.clear();
    EXPECT_EQ (resolveSongDirectory (library, kIdA, "Song", "240517",
                                     [&] (const fs::path& other) { passedOver.push_back (other); }), folder);
    EXPECT_TRUE (passedOver.empty());
}

INSTANTIATE_TEST_SUITE_P (
    Table, UnusableSongFolders,
    ::testing::Values (
        UnusableHolder { "ALinkToASongFolder", false, [] (const fs::path& library) {
                             // Another user's song folder outside the library, or a file of the user's.
                             makeSongFolder (library.parent_path() / "Elsewhere", kIdAText);
                             // The link is in the library at the song's name, but its target lies
                             // outside it.
                             fs::create_directory_symlink (library.parent_path() / "Elsewhere", library / "Song (240517)");
                             return library / "Song (240517)";
                         } },
        UnusableHolder { "SegmentsLinkedElsewhere", false, [] (const fs::path& library) {
                             makeSongFolder (library / "Song (240517)", kIdAText);
                             fs::create_directory (library.parent_path() / "Elsewhere");
                             // The folder itself is usable, but its segments sub-folder is a link
                             // leading out of the song folder.
                             fs::create_directory_symlink (library.parent_path() / "Elsewhere",
                                                           library / "Song (240517)" / "segments");
                             return library / "Song (240517)";
                         } },
        UnusableHolder { "AnotherUsersFolder", true, [] (const fs::path& library) {
                             makeSongFolder (library / "Song (240517)", kIdAText);
                             giveToAnotherUser (library / "Song (240517)");
                             return library / "Song (240517)";
                         } },
        UnusableHolder { "AnotherUsersMixFolderInside", true, [] (const fs::path& library) {
                             makeSongFolder (library / "Song (240517)", kIdAText);
                             // Only the Mix folder inside is given away; the song folder stays the
                             // test user's own.
                             fs::create_directory (library / "Song (240517)" / "Mix");
                             giveToAnotherUser (library / "Song (240517)" / "Mix");
                             return library / "Song (240517)";
                         } }),
    [] (const auto& holder) { return std::string (holder.param.name); });

TEST (SongFolderOfTheUsersOwn, StaysTheSongsWhereAFileOfTheUsersStandsForAFolder)
{
    // Damage, not a hazard: capture reports it when it writes there, and the song keeps its folder.
    TemporaryFolder library;
    const auto song = library.path() / "Song (240517)";
    makeSongFolder (song, kIdAText);
    // A file stands where the Mix folder belongs. Creating the sub-folders then fails, and the
    // call throws.
    std::ofstream (song / "Mix") << "a file where a folder belongs";

    std::vector<fs::path> passedOver;
    EXPECT_THROW (resolveSongDirectory (library.path(), kIdA, "Song", "240517",
                                        [&] (const fs::path& other) { passedOver.push_back (other); }),
                  fs::filesystem_error);
    // The folder is not passed over: the error propagates, and no second folder is made.
    EXPECT_TRUE (passedOver.empty());
    EXPECT_TRUE (isOwnSongFolder (song, kIdA));
    EXPECT_FALSE (fs::exists (library.path() / "Song (240517) 2"));
}

TEST (SongFolderReadme, NewSongHasTheFourReadmeFiles)
{
    TemporaryFolder library;
    const auto folder = resolveSongDirectory (library.path(), kIdA, "Song", "240517");

    // Each README's size pins its exact text; the three sub-folder READMEs and the Artwork one
    // differ in length.
    const std::array<std::pair<const char*, std::uintmax_t>, 4> expected { { { "Artwork", 440 },
                                                                              { "Master", 527 },
                                                                              { "Edit", 525 },
                                                                              { "Mix", 525 } } };
    for (const auto& [name, size] : expected)
    {
        const auto readme = folder / name / "README.txt";
        EXPECT_EQ (fs::file_size (readme), size) << name;
        EXPECT_EQ (readFile (readme).back(), '\n') << name;
        // Each README is written through a .tmp file, and none may be left behind.
        EXPECT_FALSE (fs::exists (readme.string() + ".tmp")) << name;
    }

    // The first 32 bytes are the Master README's heading line, including its newline.
    EXPECT_EQ (readFile (folder / "Master" / "README.txt").substr (0, 32), "VORN ORBALIN MASTER DROP FOLDER\n");
}

TEST (SongRename, RefusesWhatIsNotASongOrNotAName)
{
    TemporaryFolder library;
    const auto folder = resolveSongDirectory (library.path(), kIdA, "Song", "240517");
    fs::create_directories (library.path() / "Plain folder");
    writeFile (library.path() / "file", "x");

    // Only folders that hold an identity may be renamed; a plain folder, a file and a missing path
    // all give the same message.
    EXPECT_EQ (errorText ([&] { renameSongDirectory (library.path() / "Plain folder", "X"); }),
               "The selected DRAVLIN song is unavailable");
    EXPECT_EQ (errorText ([&] { renameSongDirectory (library.path() / "file", "X"); }),
               "The selected DRAVLIN song is unavailable");
    EXPECT_EQ (errorText ([&] { renameSongDirectory (library.path() / "absent", "X"); }),
               "The selected DRAVLIN song is unavailable");
    // A name that sanitizes to nothing is refused here, unlike in resolve, where it falls back to
    // the identity's characters.
    EXPECT_EQ (errorText ([&] { renameSongDirectory (folder, " .. . "); }), "Enter a valid song name");
    EXPECT_TRUE (fs::exists (folder / ".tolv-song-id"));
}

TEST (SongRename, KeepsDateAndSkipsTakenNames)
{
    TemporaryFolder library;
    const auto folder = resolveSongDirectory (library.path(), kIdA, "Song", "240517");
    makeSongFolder (library.path() / "Taken (240517)", kIdBText);
    // A third identity with an empty date, so its folder is "Loose (undated)".
    const auto undated = resolveSongDirectory (library.path(), ProjectId { 9 }, "Loose", "");

    // Renaming to the current name returns the folder unchanged.
    EXPECT_EQ (renameSongDirectory (folder, "Song"), folder);
    const auto moved = renameSongDirectory (folder, "Taken");
    // "Taken (240517)" belongs to another song, so the next suffix is used and the date is kept.
    EXPECT_EQ (moved, library.path() / "Taken (240517) 2");
    EXPECT_FALSE (fs::exists (folder));

    // Earlier candidates taken and the next one is the folder itself: nothing changes.
    EXPECT_EQ (renameSongDirectory (moved, "Taken"), moved);
    // An undated folder stays undated, and "/" is replaced just as in creation.
    EXPECT_EQ (renameSongDirectory (undated, "a/b"), library.path() / "a-b (undated)");
}

TEST (SongDelete, RemovesTheFolderAndReturnsItsIdentity)
{
    TemporaryFolder library;
    const auto folder = resolveSongDirectory (library.path(), kIdA, "Song", "240517");
    // Contents below the folder, such as recorded segments, go with it.
    writeFile (folder / "segments" / "x.wav", "data");

    // The returned identity is the file's text without its trailing newline.
    EXPECT_EQ (deleteSongDirectory (folder), kIdAText);
    EXPECT_FALSE (fs::exists (folder));
}

TEST (SongDelete, RemovesAFolderWhateverItsIdentityHoldsAndReturnsItAsRead)
{
    TemporaryFolder library;
    // Malformed identity texts: the folder is still removed, and the text is returned as read,
    // without checking its form.
    const std::vector<std::string> identities { "0123456789abcdef001122334455667",   // 31
                                                "0123456789ABCDEF0011223344556677",  // upper case
                                                "../../../../../../../../tmp/xyz0",  // 32, not hex
                                                "" };
    for (const auto& identity : identities)
    {
        // The same folder name is reused on each round, which works only because each delete
        // removed the folder.
        const auto folder = library.path() / "Song (240517)";
        makeSongFolder (folder, identity);

        EXPECT_EQ (deleteSongDirectory (folder), identity);
        EXPECT_FALSE (fs::exists (folder)) << identity;
    }

    fs::create_directories (library.path() / "Plain");
    // A folder without an identity is refused and left in place.
    EXPECT_EQ (errorText ([&] { deleteSongDirectory (library.path() / "Plain"); }), "The selected DRAVLIN song is unavailable");
    EXPECT_TRUE (fs::exists (library.path() / "Plain"));
}

TEST (SongDelete, ALinkedSongLosesOnlyItsLink)
{
    TemporaryFolder scratch;
    const auto target = scratch.path() / "elsewhere" / "Song (240517)";
    makeSongFolder (target, kIdAText);
    fs::create_directories (scratch.path() / "library");
    const auto link = scratch.path() / "library" / "Song (240517)";
    fs::create_directory_symlink (target, link);

    // Deleting through a link removes only the link. symlink_status is used so that the link
    // itself, not its target, is checked.
    EXPECT_EQ (deleteSongDirectory (link), kIdAText);
    EXPECT_FALSE (fs::exists (fs::symlink_status (link)));
    EXPECT_TRUE (fs::exists (target / ".tolv-song-id"));
}

TEST (SongIdentityText, AcceptsOnlyThirtyTwoLowercaseHexDigits)
{
    // Exactly 32 lowercase hex characters are accepted. A non-hex character, trailing whitespace,
    // or the dashed grouping are all rejected.
    EXPECT_TRUE (isSongIdentityText (kIdAText));
    EXPECT_FALSE (isSongIdentityText ("0123456789abcdef001122334455667g"));
    EXPECT_FALSE (isSongIdentityText ("0123456789abcdef0011223344556677 "));
    EXPECT_FALSE (isSongIdentityText ("01234567-89ab-cdef-0011-223344556677"));
}

} // namespace
} // namespace tolv::studio::test
