/*
 * Exercises the sync state helpers against real files in temporary folders. It covers cloud id
 * parsing and normalisation, the per-song cloud id file and how it is created in a scoped library,
 * titles and dates taken from folder names, source keys built from size and modification time, the
 * receipts cache tied to a hashed key, the song index, and deletion markers. No test shares state
 * with another: each one builds its own temporary library. The last test runs only as root and
 * places links as another user, to check that no sync file write goes through them.
 */
#include "ZibSyncStateFiles.h"

#include "AnotherUser.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace
{
namespace fs = std::filesystem;
using namespace tolv::sync;
using tolv::studio::test::readFile;
using tolv::studio::test::TemporaryFolder;
using tolv::studio::test::writeFile;

// The same 32 digits without dashes. localDashed is their 8-4-4-4-12 form, which cloudIdFrom
// returns for every input that these cases accept.
constexpr const char* localHex = "0123456789abcdef0123456789abcdef";
constexpr const char* localDashed = "01234567-89ab-cdef-0123-456789abcdef";

//==============================================================================
struct IdCase
{
    // Raw text as it might be read from a file, which may hold upper case, dashes, spaces or an
    // embedded NUL.
    std::string text;
    std::string id; // cloudIdFrom (text)
};

// An id read from a file goes into request paths and file names: only 32 hexadecimal digits pass.
TEST (SyncStateIds, CloudIdsAreThirtyTwoHexDigitsInLowerCase)
{
    using namespace std::string_literals;
    // Accepted inputs normalise to lowercase dashed text, even when they are upper case or dashed
    // in groups of four. Rejected inputs are non-hex letters, 31 or 33 digits, path text,
    // percent-encoded text, an embedded NUL (the s suffix keeps it inside the string), a space,
    // and the empty string.
    const std::vector<IdCase> cases {
        { localHex, localDashed },
        { localDashed, localDashed },
        { "0123-4567-89AB-CDEF-0123-4567-89AB-CDEF", localDashed },
        { "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz", "" },
        { "0123456789abcdef0123456789abcdeg", "" },
        { "0123456789abcdef0123456789abcde", "" },
        { "0123456789abcdef0123456789abcdef0", "" },
        { "../../../evil/0123456789abcdef01", "" },
        { "%2e%2e%2f%2e%2e%2f0123456789abcd", "" },
        { "0123456789abcdef\0" "123456789abcdef"s, "" },
        { "0123456789abcdef 123456789abcdef", "" },
        { "", "" },
    };

    for (const auto& c : cases)
    {
        // isValidCloudId must agree with cloudIdFrom: it is true exactly when the normalised id is
        // not empty.
        EXPECT_EQ (cloudIdFrom (c.text), c.id) << c.text;
        EXPECT_EQ (isValidCloudId (c.text), ! c.id.empty()) << c.text;
    }
}

// The expected values are the digests of the empty string and of "abc", as 64 lowercase hex
// characters.
TEST (SyncStateIds, Sha256IsLowerCaseHexOfTheBytes)
{
    EXPECT_EQ (sha256 (""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ (sha256 ("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

//==============================================================================
class CloudIdOfSongFolder : public ::testing::Test
{
protected:
    // Creates a song folder under the temporary library. Unless identity is empty, it writes
    // identity plus a newline to the song's .tolv-song-id file.
    fs::path makeSong (const std::string& name, const std::string& identity)
    {
        const auto song = library() / name;
        fs::create_directories (song);

        if (! identity.empty())
            writeFile (song / ".tolv-song-id", identity + "\n");

        return song;
    }

    // The marker holds only a CRLF, because these tests depend on the marker existing and not on
    // what it contains.
    void makeScoped() { writeFile (library() / scopedLibraryMarkerName, "\r\n"); }

    fs::path library() const { return folder.path(); }

    TemporaryFolder folder;
};

TEST_F (CloudIdOfSongFolder, CloudIdFileWinsOverTheLocalIdentityWhenValid)
{
    struct Case
    {
        std::string cloudIdFile; // empty: no file
        std::string expected;
    };
    // With no valid cloud id file, the local identity is used in dashed form. A valid file wins in
    // either form, with LF or CRLF endings, while a 31-digit file or a blank file falls back to
    // the local identity rather than giving an empty id.
    const std::vector<Case> cases {
        { "", localDashed },
        { "fedcba9876543210fedcba9876543210\n", "fedcba98-7654-3210-fedc-ba9876543210" },
        { "fedcba98-7654-3210-fedc-ba9876543210\r\n", "fedcba98-7654-3210-fedc-ba9876543210" },
        { "fedcba9876543210fedcba987654321\n", localDashed }, // 31 digits: ignored
        { "   \n", localDashed },
    };

    for (const auto& c : cases)
    {
        // makeSong returns the same folder in every round, so the cloud id file left by the
        // previous case has to be removed first.
        const auto song = makeSong ("Song (250314)", localHex);
        fs::remove (song / cloudIdFileName);

        if (! c.cloudIdFile.empty())
            writeFile (song / cloudIdFileName, c.cloudIdFile);

        EXPECT_EQ (remoteSongId (song), c.expected) << c.cloudIdFile;
        // A path with a trailing separator must resolve to the same song and give the same id.
        EXPECT_EQ (remoteSongId (song.string() + "/"), c.expected) << "trailing separator";
    }
}

// Scoping never invents an id for a song that has no valid local identity, and writes no cloud id
// file in that case. An identity file holding invalid text counts as no identity.
TEST_F (CloudIdOfSongFolder, SongWithoutIdentityHasNoCloudIdEvenInAScopedLibrary)
{
    const auto song = makeSong ("No Identity (250314)", "");
    EXPECT_EQ (remoteSongId (song), "");

    makeScoped();
    EXPECT_EQ (remoteSongId (song), "");
    EXPECT_FALSE (fs::exists (song / cloudIdFileName));

    writeFile (song / ".tolv-song-id", "not-an-id\n");
    EXPECT_EQ (remoteSongId (song), "");
}

TEST_F (CloudIdOfSongFolder, ScopedLibraryCreatesAFreshIdOnceAndKeepsIt)
{
    const auto song = makeSong ("Scoped (250314)", localHex);
    makeScoped();

    // In a scoped library, the first call ignores the local identity and stores a fresh dashed id
    // in the cloud id file, followed by a newline. The id is 36 characters: 32 digits plus 4
    // dashes.
    const auto fresh = remoteSongId (song);
    ASSERT_TRUE (isValidCloudId (fresh));
    EXPECT_NE (fresh, localDashed);
    EXPECT_EQ (fresh.size(), 36u);
    EXPECT_EQ (readFile (song / cloudIdFileName), fresh + "\n");
    // The second call reads the stored file instead of creating another id.
    EXPECT_EQ (remoteSongId (song), fresh);

    // The stored id stays the song's cloud id once the library is no longer scoped.
    fs::remove (library() / scopedLibraryMarkerName);
    EXPECT_EQ (remoteSongId (song), fresh);
}

// Eight threads ask for the same song's id at once, and all must get the one id that ends up in
// the file, so creation cannot leave two writers each keeping its own id. Twenty rounds, each on a
// new song folder, give a bad interleaving more chances to appear.
TEST_F (CloudIdOfSongFolder, ConcurrentFirstRequestsAgreeOnOneStoredId)
{
    makeScoped();

    for (int round = 0; round < 20; ++round)
    {
        const auto song = makeSong ("Race " + std::to_string (round) + " (250314)", localHex);
        std::vector<std::string> ids (8);
        std::vector<std::thread> threads;

        for (auto& id : ids)
            threads.emplace_back ([&id, song] { id = remoteSongId (song); });

        for (auto& thread : threads)
            thread.join();

        for (const auto& id : ids)
            ASSERT_EQ (id, ids.front());

        EXPECT_EQ (readFile (song / cloudIdFileName), ids.front() + "\n");
    }
}

//==============================================================================
TEST (SyncStateNames, TitlesAndDatesComeFromTheFolderName)
{
    struct Case
    {
        std::string name, title, date;
    };
    // The last parenthesised group, plus any text after it such as " 2", is dropped from the title
    // whatever it holds. The date comes from that group only when it is six digits read as yymmdd
    // in the 2000s (991231 gives 2099-12-31); otherwise the date is 2000-01-01. When only blank
    // text comes before the group, the whole name stays the title, yet the date is still read.
    const std::vector<Case> cases {
        { "My Song (250314)", "My Song", "2025-03-14" },
        { "End (991231)", "End", "2099-12-31" },
        { "Short (2501)", "Short", "2000-01-01" },
        { "Letter (25O314)", "Letter", "2000-01-01" },
        { "Plain", "Plain", "2000-01-01" },
        { "Two (a) (250314) (x)", "Two (a) (250314)", "2000-01-01" },
        { "Two (240101) (250314)", "Two (240101)", "2025-03-14" },
        { "Taken (250314) 2", "Taken", "2025-03-14" },
        { " (250314)", " (250314)", "2025-03-14" },
        { "Undated (undated)", "Undated", "2000-01-01" },
        { "(250314)", "(250314)", "2025-03-14" },
    };

    for (const auto& c : cases)
    {
        // These paths are never created, so the title and date must come from the folder name
        // alone.
        EXPECT_EQ (songTitle (fs::path ("/library") / c.name), c.title) << c.name;
        EXPECT_EQ (songCreationDate (fs::path ("/library") / c.name), c.date) << c.name;
    }
}

//==============================================================================
TEST (SyncStateVersions, SourceKeyCarriesSizeAndNanosecondModificationTime)
{
    TemporaryFolder folder;
    const auto file = folder.path() / "Latest Full Mix.wav";
    writeFile (file, "12345");

    // UTIME_OMIT leaves the access time as it is, so only the modification time is set, to
    // 1700000000 s plus 123456789 ns.
    const timespec times[2] { { 0, UTIME_OMIT }, { 1700000000, 123456789 } };
    ASSERT_EQ (::utimensat (AT_FDCWD, file.c_str(), times, 0), 0);
    // The key is id:version:size:mtime, with mtime given in whole nanoseconds since the epoch:
    // 1700000000 × 10^9 + 123456789.
    EXPECT_EQ (sourceKey (localDashed, "full-mix", file), std::string (localDashed) + ":full-mix:5:1700000000123456789");

    // -2 s plus 500000000 ns is -1.5 s, so the key must hold -1500000000 rather than the two
    // fields' digits joined as text.
    const timespec before1970[2] { { 0, UTIME_OMIT }, { -2, 500000000 } };
    ASSERT_EQ (::utimensat (AT_FDCWD, file.c_str(), before1970, 0), 0);
    EXPECT_EQ (sourceKey ("id", "master", file), "id:master:5:-1500000000");

    // A file that doesn't exist gives an empty key.
    EXPECT_EQ (sourceKey ("id", "master", folder.path() / "missing.wav"), "");
}

//==============================================================================
class SyncReceiptsCache : public ::testing::Test
{
protected:
    fs::path cache() const { return folder.path() / syncCacheFileName; }

    TemporaryFolder folder;
    const std::string key = "orbalin_sk_first";
};

TEST_F (SyncReceiptsCache, LinesAreReadByTheirTabs)
{
    // The first line is the SHA-256 of the key, and each further line is id, tab, fingerprint,
    // tab, artwork hash. A line with a 31-character id or with only one tab is dropped. Everything
    // after the second tab, tabs included, is the artwork hash, empty fields are kept, and for a
    // repeated id the later line wins.
    writeFile (cache(), sha256 (key) + "\n"
                        + localDashed + "\tfp1\tart1\n"
                        + "0123456789abcdef0123456789abcde\tshort\tid\n" // 31 characters
                        + "fedcba9876543210fedcba9876543210\tonly one tab\n"
                        + "fedcba9876543210fedcba9876543210\t\tart\twith\ttabs\n"
                        + "11111111-2222-3333-4444-555555555555\t\t\n"
                        + "11111111-2222-3333-4444-555555555555\tlater\twins\n");

    // Receipts are keyed by the id's one form, whatever form the line wrote it in.
    const auto receipts = readSyncReceipts (folder.path(), key);
    // Three distinct valid ids remain from the lines that were kept.
    ASSERT_EQ (receipts.size(), 3u);
    EXPECT_EQ (receipts.at (localDashed).fingerprint, "fp1");
    EXPECT_EQ (receipts.at (localDashed).artworkHash, "art1");
    EXPECT_EQ (receipts.at ("fedcba98-7654-3210-fedc-ba9876543210").fingerprint, "");
    EXPECT_EQ (receipts.at ("fedcba98-7654-3210-fedc-ba9876543210").artworkHash, "art\twith\ttabs");
    EXPECT_EQ (receipts.at ("11111111-2222-3333-4444-555555555555").fingerprint, "later");
}

TEST_F (SyncReceiptsCache, ReceiptsOfAnotherKeyAreIgnoredAndReplacedAtTheFirstSave)
{
    // The first line hashes a different key, so the whole file is read as empty. The next write
    // replaces it entirely and leaves no temporary file behind.
    writeFile (cache(), sha256 ("orbalin_sk_other") + "\n" + localDashed + "\tfp\tart\n");
    EXPECT_TRUE (readSyncReceipts (folder.path(), key).empty());

    writeSyncReceipts (folder.path(), key, { { localDashed, { "mine", "" } } });
    EXPECT_EQ (readFile (cache()), sha256 (key) + "\n" + localDashed + "\tmine\t\n");
    EXPECT_EQ (readSyncReceipts (folder.path(), key).at (localDashed).fingerprint, "mine");
    EXPECT_FALSE (fs::exists (folder.path() / ".tolv-zib-sync-cache.tmp"));
}

// With an empty key no cache is written, and a library folder that doesn't exist is not created.
// An empty key also reads nothing, even when a cache exists.
TEST_F (SyncReceiptsCache, NothingIsReadOrWrittenWithoutKeyOrLibrary)
{
    writeSyncReceipts (folder.path(), "", { { localDashed, { "fp", "" } } });
    EXPECT_FALSE (fs::exists (cache()));

    writeSyncReceipts (folder.path() / "missing", key, { { localDashed, { "fp", "" } } });
    EXPECT_FALSE (fs::exists (folder.path() / "missing"));

    writeSyncReceipts (folder.path(), key, { { localDashed, { "fp", "" } } });
    EXPECT_TRUE (readSyncReceipts (folder.path(), "").empty());
}

TEST_F (SyncReceiptsCache, TheCacheHoldsOnlyTheKeysHash)
{
    // The raw key must never appear in the file; only its hash goes on the first line.
    writeSyncReceipts (folder.path(), key, { { localDashed, { "fp", "art" } } });
    EXPECT_EQ (readFile (cache()).find (key), std::string::npos);
}

//==============================================================================
TEST (SyncSongIndex, IsReadAsValidTokensAndWrittenSortedOnePerLine)
{
    TemporaryFolder folder;
    const auto index = folder.path() / songIndexFileName;
    EXPECT_TRUE (knownSongIds (folder.path()).empty());

    // Tokens are split on whitespace. Upper-case and dashless ids are normalised, and a short
    // token or path text is dropped.
    writeFile (index, std::string ("FEDCBA9876543210fedcba9876543210 ") + localDashed + "  short ../../../evil/0123456789abcdef01\r\n\n");
    const std::set<std::string> expected { "fedcba98-7654-3210-fedc-ba9876543210", localDashed };
    EXPECT_EQ (knownSongIds (folder.path()), expected);

    // The ids are written sorted, one dashed id per line, each ending in a newline, so localDashed
    // comes first.
    writeKnownSongIds (folder.path(), expected);
    EXPECT_EQ (readFile (index), std::string (localDashed) + "\nfedcba98-7654-3210-fedc-ba9876543210\n");
    EXPECT_EQ (knownSongIds (folder.path()), expected);

    // An empty set still writes the file, leaving it empty rather than removing it.
    writeKnownSongIds (folder.path(), {});
    EXPECT_TRUE (fs::exists (index));
    EXPECT_EQ (readFile (index), "");
}

TEST (SyncDeletionMarkers, CarryTheIdWithoutDashesInTheirName)
{
    TemporaryFolder folder;
    // A song marker's name is .tolv-zib-delete- followed by the 32 digits without dashes, and the
    // marker holds the dashed id and a newline.
    ASSERT_TRUE (writeSongDeletionMarker (folder.path(), localDashed));
    EXPECT_EQ (readFile (folder.path() / (std::string (".tolv-zib-delete-") + localHex)), std::string (localDashed) + "\n");

    ASSERT_TRUE (writeVersionDeletionMarker (folder.path(), "full-mix", localDashed));
    EXPECT_EQ (readFile (folder.path() / ".tolv-zib-delete-version-full-mix"), std::string (localDashed) + "\n");

    // A library folder that doesn't exist makes the song marker writer return false.
    EXPECT_FALSE (writeSongDeletionMarker (folder.path() / "missing", localDashed));

    // A marker names what is deleted in the cloud: anything but a cloud id writes nothing.
    for (const std::string id : { "", "../../../evil/0123456789abcdef01", "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz" })
    {
        const auto song = folder.path() / "song";
        fs::create_directories (song);
        EXPECT_FALSE (writeSongDeletionMarker (song, id)) << id;
        EXPECT_FALSE (writeVersionDeletionMarker (song, "master", id)) << id;
        EXPECT_TRUE (fs::is_empty (song)) << id;
    }
}

TEST (SyncDeletionMarkers, AnIdThatIsNotThirtyTwoHexDigitsNamesNoMarker)
{
    TemporaryFolder folder;
    // None of these ids passes the 32-hex-digit check, so no marker is written. The valid dashless
    // form is accepted.
    for (const std::string id : { "../../../evil/0123456789abcdef01", "zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz",
                                  "0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0", "" })
        EXPECT_FALSE (writeSongDeletionMarker (folder.path(), id)) << id;

    EXPECT_TRUE (fs::is_empty (folder.path()));
    EXPECT_TRUE (writeSongDeletionMarker (folder.path(), "0123456789abcdef0123456789abcdef"));
}

//==============================================================================
// A library on a shared disk: another user put links at the names the sync files were written
// through (and at the deletion markers, which were written in place), all to a private file.
TEST (SharedLibrarySyncFiles, NoSyncFileFollowsALinkAnotherUserPlaced)
{
    // runAsAnotherUser has to switch users, so the test is skipped unless it runs as root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";

    TemporaryFolder folder;
    const auto library = folder.path() / "library";
    const auto song = library / "Night (240517)";
    const auto secret = folder.path() / "private" / "secret";
    writeFile (song / ".tolv-song-id", std::string (localHex) + "\n");
    writeFile (library / scopedLibraryMarkerName, "account\r\n");
    writeFile (secret, "the user's own words\n");
    // The secret is readable only by its owner, while the library and song folders are open to
    // everyone, so the other user can create links inside them.
    fs::permissions (secret, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions (library, fs::perms::all);
    fs::permissions (song, fs::perms::all);

    // These are the temporary names for the index, the cache and the song's cloud id, plus the two
    // marker names, each linked to the secret.
    const std::vector<fs::path> links { library / ".tolv-zib-index.tmp",
                                        library / ".tolv-zib-sync-cache.tmp",
                                        library / (std::string (songDeletionMarkerPrefix) + localHex),
                                        song / ".tolv-zib-song-id.tmp",
                                        song / (std::string (versionDeletionMarkerPrefix) + "master") };
    const auto command = tolv::studio::test::linkCommand (links, secret);
    ASSERT_EQ (tolv::studio::test::runAsAnotherUser (command), 0) << command;

    writeKnownSongIds (library, { localDashed });
    writeSyncReceipts (library, "orbalin_sk_first", { { localDashed, { "fp", "art" } } });
    EXPECT_TRUE (writeSongDeletionMarker (library, localDashed));
    EXPECT_TRUE (writeVersionDeletionMarker (song, "master", localDashed));
    // The library is scoped, so this call writes a fresh cloud id through the song's temporary
    // file name.
    const auto fresh = remoteSongId (song);

    // The secret is unchanged and every sync file has the content that was written, so each write
    // landed in a new file rather than going through a link.
    EXPECT_EQ (readFile (secret), "the user's own words\n");
    EXPECT_EQ (readFile (library / songIndexFileName), std::string (localDashed) + "\n");
    EXPECT_EQ (readSyncReceipts (library, "orbalin_sk_first").at (localDashed).fingerprint, "fp");
    EXPECT_TRUE (isValidCloudId (fresh));
    EXPECT_EQ (readFile (song / cloudIdFileName), fresh + "\n");
    for (const auto& marker : { links[2], links[4] })
    {
        // A marker written in place now stands as a regular file, so the link at its name was
        // replaced rather than followed.
        EXPECT_EQ (fs::symlink_status (marker).type(), fs::file_type::regular) << marker;
        EXPECT_EQ (readFile (marker), std::string (localDashed) + "\n") << marker;
    }
}

} // namespace
