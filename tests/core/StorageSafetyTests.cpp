/*
 * Checks the storage guard of a song library: the allow-or-pause decision a StorageStatus makes at
 * its exact limits, what inspect counts as used bytes, how cleanup, cleanupSong and ensureCapacity
 * reclaim space, and how Full Mix history is archived, pruned and evicted. The StorageSafetyTest
 * fixture builds each guard over a library inside a temporary folder and answers free-space
 * queries from its freeSpace member, so a test can set the free space it wants even after the
 * guard exists. A folder becomes a song when its 33-byte identity file is written. Temporary files
 * are aged with makeAbandoned, and history entries get chosen sizes and ages, so each expected
 * count and byte total follows from the bytes the test writes. The last test forks a child that
 * archives a large mix again, then kills it mid-copy to show the entry stays whole.
 */
#include "MixTestSupport.h"
#include "SongAssets.h"
#include "StorageSafety.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <sched.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

// Used where used plus required would pass the top of uint64, and as a budget so high that
// measuring never triggers eviction.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// These are the exact pause texts the status reports. When both limits fail, the budget text is
// the one given.
constexpr const char* kBudgetText = "Storage budget reached \xE2\x80\x94 capture paused";
constexpr const char* kLowDiskText = "Low disk space \xE2\x80\x94 capture paused";

// One table row: a status, the bytes a capture would still write, and the expected pause reason,
// which is empty when capture must be allowed.
struct StatusCase
{
    std::string name;
    // Given in the order used, available, budget and minimum free bytes, the order the cases'
    // arithmetic below works out with.
    StorageStatus status;
    std::uint64_t required;
    std::string reason;
};

class StorageStatusLimits : public ::testing::TestWithParam<StatusCase>
{
};

TEST_P (StorageStatusLimits, AllowAndRefuseAtTheExactLimits)
{
    const auto& c = GetParam();
    // Both calls get the same required bytes, so capture is allowed exactly when the expected
    // reason is empty, and the two answers never disagree.
    EXPECT_EQ (c.status.captureAllowed (c.required), c.reason.empty());
    EXPECT_EQ (c.status.pauseReason (c.required), c.reason);
}

// Worked limits. Used 1000 plus 0 equals the 1000 budget and fits, but plus 1 does not. With kMax
// - 10 used and 100 required, the sum must saturate rather than wrap below the kMax - 1 budget.
// 1100 available minus 1000 required leaves exactly the 100 kept free, while 1099 leaves 99.
// Requiring 10 of 5 available must not underflow, and 99 available is already short of 100 with
// nothing to write. Each case is named by its name field.
INSTANTIATE_TEST_SUITE_P (Table,
                          StorageStatusLimits,
                          ::testing::Values (StatusCase { "UsedEqualsBudget", { 1000, 5000, 1000, 100 }, 0, "" },
                                             StatusCase { "OneByteOverBudget", { 1000, 5000, 1000, 100 }, 1, kBudgetText },
                                             StatusCase { "SumSaturates", { kMax - 10, 5000, kMax - 1, 100 }, 100, kBudgetText },
                                             StatusCase { "FreeSpaceExactlyKept", { 0, 1100, 10000, 100 }, 1000, "" },
                                             StatusCase { "OneByteTooLittleFreeSpace", { 0, 1099, 10000, 100 }, 1000, kLowDiskText },
                                             StatusCase { "RequiredBeyondAvailable", { 0, 5, 10000, 1 }, 10, kLowDiskText },
                                             StatusCase { "BelowMinimumAlready", { 0, 99, 10000, 100 }, 0, kLowDiskText },
                                             StatusCase { "BothFailSaysBudget", { 2000, 5, 1000, 100 }, 10, kBudgetText }),
                          [] (const auto& caseInfo) { return caseInfo.param.name; });

class StorageSafetyTest : public ::testing::Test
{
protected:
    TemporaryFolder scratch;
    // Only a path. Each test creates the library or leaves it missing as it needs.
    fs::path library = scratch.path() / "library";
    std::uint64_t freeSpace = 1'000'000'000;

    // The minimum free space defaults to 1000 bytes, so most tests only choose a budget.
    StorageSafety guard (std::uint64_t budget, std::uint64_t minimumFree = 1000)
    {
        // The lambda captures this and returns freeSpace on each call, so changing freeSpace after
        // the guard is built changes its next decision.
        return StorageSafety (library, { budget, minimumFree }, [this] (const fs::path&) { return freeSpace; });
    }

    fs::path makeSong (const std::string& name)
    {
        const auto song = library / name;
        // These 33 bytes (32 characters and a newline) make the folder a song to the guard, and
        // the used-byte totals below add 33 per song.
        writeFile (song / ".tolv-song-id", "0123456789abcdef0123456789abcdef\n");
        return song;
    }

    /** Leaves the file as a writer that died long ago would: untouched for an hour. */
    static void makeAbandoned (const fs::path& file)
    {
        // Set an hour back; the cleanup tests show a file four minutes old is still left alone.
        fs::last_write_time (file, fs::file_time_type::clock::now() - std::chrono::hours (1));
    }

    /** A history pair of the song with a WAV of the given size, written at the given age in seconds. */
    fs::path addHistory (const fs::path& song, std::uint64_t ordinal, int ageSeconds, std::size_t wavBytes = 1000)
    {
        // The ordinal is not zero-padded here, unlike the twelve-digit names archiveCurrentFullMix
        // writes.
        const auto wav = song / "Full Mix History" / ("Full Mix " + std::to_string (ordinal) + ".wav");
        writeFile (wav, std::string (wavBytes, 'w'));
        // Set after writing, since the write itself would reset the time to now.
        fs::last_write_time (wav, fs::file_time_type::clock::now() - std::chrono::seconds (ageSeconds));
        return wav;
    }
};

TEST_F (StorageSafetyTest, LimitsMustBeNonZeroAndDefaultToTheStudioValues)
{
    // Defaults are checked on StorageLimits and through a guard built from the library alone,
    // which asks the real volume for free space, so only a positive answer is expected.
    EXPECT_EQ (StorageLimits {}.budgetBytes, 26843545600ull);
    EXPECT_EQ (StorageLimits {}.minimumFreeBytes, 10737418240ull);

    fs::create_directories (library);
    const auto status = StorageSafety (library).inspect();
    EXPECT_EQ (status.budgetBytes, 26843545600ull);
    EXPECT_EQ (status.minimumFreeBytes, 10737418240ull);
    EXPECT_GT (status.availableBytes, 0u);

    // Each limit is zero in turn. The constructor must throw invalid_argument, so FAIL is reached
    // only if it accepted the limits.
    for (const auto& limits : { StorageLimits { 0, 1 }, StorageLimits { 1, 0 } })
    {
        try
        {
            StorageSafety unused (library, limits);
            FAIL() << "accepted a zero limit";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_STREQ (error.what(), "Storage limits must be non-zero");
        }
    }
}

// Of all these, only the two folders holding a regular identity file count. Links are not followed
// and loose files are ignored.
TEST_F (StorageSafetyTest, MeasuresOnlyRealSongFolders)
{
    const auto song = makeSong ("Song");
    writeFile (song / "segments" / "a.wav", std::string (1000, 'a'));
    writeFile (song / "Mix" / "deep" / "b.bin", std::string (200, 'b'));
    fs::create_symlink (song / "segments" / "a.wav", song / "link.wav");
    makeSong ("Abandoned");
    writeFile (library / "Abandoned" / ".tolv-provisional-abandoned", "1\n");
    writeFile (library / "Plain" / "big.bin", std::string (5000, 'p'));
    fs::create_directories (library / "IdFolder" / ".tolv-song-id");
    writeFile (library / "IdFolder" / "big.bin", std::string (5000, 'p'));
    fs::create_directory_symlink (song, library / "Linked song");
    writeFile (library / "loose.bin", std::string (5000, 'l'));

    const auto status = guard (1'000'000).inspect();

    // 33 for Song's identity, plus 1000 and 200 for files at any depth, plus 33 for Abandoned's
    // identity and 2 for its provisional marker, so such a folder is still measured. Following
    // link.wav would add another 1000. Plain has no identity, IdFolder's identity is a folder,
    // Linked song is a link, and loose.bin lies in no song.
    EXPECT_EQ (status.usedBytes, 33u + 1000 + 200 + 33 + 2);
    EXPECT_EQ (status.availableBytes, freeSpace);
    // A second guard, built fresh, measures the same total.
    EXPECT_EQ (guard (1'000'000).inspect().usedBytes, status.usedBytes);
}

TEST_F (StorageSafetyTest, EmptyOrMissingLibraryMeasuresZero)
{
    // A missing library measures zero rather than throwing, and so does one created empty.
    EXPECT_EQ (guard (1).inspect().usedBytes, 0u);
    fs::create_directories (library);
    EXPECT_EQ (guard (1).inspect().usedBytes, 0u);
}

TEST_F (StorageSafetyTest, FailedFreeSpaceQueryIsReported)
{
    fs::create_directories (library);
    // Default limits. The free-space function throws the way a failing volume query would.
    const StorageSafety failing (library, {}, [] (const fs::path&) -> std::uint64_t { throw fs::filesystem_error ("statvfs", std::make_error_code (std::errc::io_error)); });
    // Returns the error text, or a marker when inspect succeeds, so a mismatch shows which
    // happened.
    const auto failure = [&failing]
    {
        try
        {
            failing.inspect();
            return std::string ("inspect succeeded");
        }
        catch (const std::runtime_error& error)
        {
            return std::string (error.what());
        }
    };

    // The filesystem error surfaces as a runtime_error with this fixed text, and cleanup refuses
    // with a runtime_error as well.
    EXPECT_EQ (failure(), "Unable to inspect available library storage");
    EXPECT_THROW (failing.cleanup ({}), std::runtime_error);

    // A library that went away says so, not how its volume could not be measured.
    fs::remove_all (library);
    // Once the library is gone, the message names the folder and ends with the system's text for
    // the missing entry in parentheses.
    EXPECT_EQ (failure(), "The library folder " + library.string() + " is not available. DRAVLIN starts capturing as soon "
                          "as it is back; connect its drive or choose another folder. (No such file or directory)");
}

TEST_F (StorageSafetyTest, EnsureCapacityCleansOnlyWhenTheWriteDoesNotFit)
{
    const auto song = makeSong ("Song");
    writeFile (song / "segments" / "a.wav", std::string (967, 'a'));
    const auto partial = song / "segments" / "b.wav.partial";
    writeFile (partial, std::string (500, 'p'));
    makeAbandoned (partial);
    // Used is 33 + 967 + 500 = 1500, exactly the budget.
    const auto safety = guard (1500);

    // Every field is set to 9 first, which shows whether ensureCapacity writes the result at all.
    StorageCleanupResult result { 9, 9, 9, 9 };
    // 1500 + 0 fits exactly, so no cleanup runs and the result keeps its 9s. The partial file
    // survives although it is abandoned.
    EXPECT_TRUE (safety.ensureCapacity (0, {}, &result));
    EXPECT_EQ (result.bytesReclaimed, 9u);
    EXPECT_TRUE (fs::exists (partial));

    // One byte over the budget: a protected partial file stays and the write is refused.
    EXPECT_FALSE (safety.ensureCapacity (1, { partial }, &result));
    EXPECT_EQ (result.temporaryFiles, 0u);
    EXPECT_TRUE (fs::exists (partial));

    // Unprotected, it is reclaimed and the write fits.
    EXPECT_TRUE (safety.ensureCapacity (1, {}, &result));
    EXPECT_EQ (result.temporaryFiles, 1u);
    EXPECT_EQ (result.bytesReclaimed, 500u);
    EXPECT_FALSE (fs::exists (partial));

    // The free-space limit refuses the same way.
    freeSpace = 1000 + 10;
    EXPECT_TRUE (safety.ensureCapacity (10, {}, nullptr));
    EXPECT_FALSE (safety.ensureCapacity (11, {}, nullptr));
    EXPECT_EQ (safety.inspect().pauseReason (11), kLowDiskText);
}

TEST_F (StorageSafetyTest, CleanupRemovesUnprotectedTemporaryFiles)
{
    const auto song = makeSong ("Song");
    // Names ending in lowercase .partial or .tmp, in any folder of the song, including a file
    // named only .tmp.
    const std::vector<std::string> removed { "segments/a.wav.partial", "Mix/Latest Full Mix.wav.partial", ".tmp",
                                             "Master/README.txt.tmp", "revision-x.manifest.tmp" };
    // Kept: the protected file, uppercase suffixes (matching is case-sensitive), a suffix not at
    // the end, and a finished file.
    const std::vector<std::string> kept { "segments/open.wav.partial", "segments/b.WAV.PARTIAL", "x.partial.bak",
                                          "x.TMP", "Mix/Latest Full Mix.wav" };
    for (const auto& file : removed)
        writeFile (song / file, "12345");
    for (const auto& file : kept)
        writeFile (song / file, "12345");
    writeFile (library / "Not a song" / "x.partial", "12345");
    // Every file is aged, so only name, protection and place decide its fate.
    for (const auto& file : removed)
        makeAbandoned (song / file);
    for (const auto& file : kept)
        makeAbandoned (song / file);
    makeAbandoned (library / "Not a song" / "x.partial");

    // The protected path may be given in any spelling of the same place.
    const auto result = guard (1'000'000).cleanup ({ library / "Song" / "segments" / ".." / "segments" / "open.wav.partial" });

    // Five files of five bytes each: 25 bytes reclaimed.
    EXPECT_EQ (result.temporaryFiles, removed.size());
    EXPECT_EQ (result.bytesReclaimed, 5 * removed.size());
    for (const auto& file : removed)
        EXPECT_FALSE (fs::exists (song / file)) << file;
    for (const auto& file : kept)
        EXPECT_TRUE (fs::exists (song / file)) << file;
    EXPECT_TRUE (fs::exists (library / "Not a song" / "x.partial"));
}

// Writers the capture worker does not list (a master import, the sync client's id file) may be in
// the middle of their file when a pass ends: only a file untouched for minutes has lost its writer.
TEST_F (StorageSafetyTest, CleanupLeavesTemporaryFilesAWriterMayStillOwn)
{
    const auto song = makeSong ("Song");
    const auto import = song / "Master" / "00-TOLV Master.wav.partial";
    const auto cloudId = song / ".tolv-zib-song-id.tmp";
    const auto stale = song / "segments" / "crashed.wav.partial";
    for (const auto& file : { import, cloudId, stale })
        writeFile (file, "12345");
    // The import is four minutes old, cloudId was just written, and stale is an hour old.
    fs::last_write_time (import, fs::file_time_type::clock::now() - std::chrono::minutes (4));
    makeAbandoned (stale);

    const auto result = guard (1'000'000).cleanup ({});

    // Only stale goes, so four minutes is still inside the grace a writer gets.
    EXPECT_EQ (result.temporaryFiles, 1u);
    EXPECT_TRUE (fs::exists (import)) << "written to four minutes ago";
    EXPECT_TRUE (fs::exists (cloudId)) << "being written now";
    EXPECT_FALSE (fs::exists (stale));
}

// A studio killed while it asked the library's drive whether it records owners left the file it
// asked with in the library itself, below no song folder: a later start's cleanup takes it once
// it is abandoned, and nothing else of the library's own.
TEST_F (StorageSafetyTest, CleanupSweepsTheOwnerCheckAKilledStudioLeftInTheLibrary)
{
    makeSong ("Song");
    // Owner-check files sit at the library's top level. Two are written with different tags, and
    // only the aged one may go.
    const auto abandoned = library / ".tolv-owner-check.0123456789abcdef.tmp";
    const auto asking = library / ".tolv-owner-check.fedcba9876543210.tmp";
    // Aged and ending in .tmp, but not named like an owner check, so it stays.
    const auto syncIndex = library / ".tolv-zib-index.tmp";
    // Aged, but the name continues past .tmp, so it is no owner-check file.
    const auto lookalike = library / ".tolv-owner-check.0123456789abcdef.tmp.bak";
    for (const auto& file : { abandoned, asking, syncIndex, lookalike })
        writeFile (file, "");
    for (const auto& file : { abandoned, syncIndex, lookalike })
        makeAbandoned (file);

    const auto result = guard (1'000'000).cleanup ({});

    EXPECT_FALSE (fs::exists (abandoned));
    EXPECT_TRUE (fs::exists (asking)) << "a studio may be asking with it now";
    EXPECT_TRUE (fs::exists (syncIndex)) << "the sync client's, not a song folder's";
    EXPECT_TRUE (fs::exists (lookalike));
    EXPECT_EQ (result.temporaryFiles, 1u);
}

class StorageOrphansTest : public StorageSafetyTest
{
protected:
    /** Segment files 1 to 4 in the song's "segments" folder, plus files that are never orphan candidates. */
    void writeSegments (const fs::path& song)
    {
        // Segments 1 to 4 are placed by segmentPathFor, each holding 4 bytes.
        for (std::uint8_t number = 1; number <= 4; ++number)
            writeFile (song / segmentPathFor (number), "wave");
        // The uppercase name, the nested folder and the Mix folder are never orphan candidates,
        // whatever the manifests name.
        writeFile (song / "segments" / "UPPER.WAV", "wave");
        writeFile (song / "segments" / "sub" / "deep.wav", "wave");
        writeFile (song / "Mix" / "Latest Full Mix.wav", "wave");
    }

    static CaptureManifest manifestOf (std::vector<std::uint8_t> numbers)
    {
        std::vector<ImmutableSourceSegment> segments;
        for (const auto number : numbers)
            segments.push_back (makeSegment (number, { { 0, 10, 0, 0 } }, 10));
        return makeManifest (std::move (segments));
    }

    void expectSegments (const fs::path& song, const std::vector<bool>& present)
    {
        // present is indexed from zero, so segment n is read at n - 1.
        for (std::uint8_t number = 1; number <= 4; ++number)
            EXPECT_EQ (fs::exists (song / segmentPathFor (number)), present[number - 1u]) << song << " segment " << int (number);
        EXPECT_TRUE (fs::exists (song / "segments" / "UPPER.WAV"));
        EXPECT_TRUE (fs::exists (song / "segments" / "sub" / "deep.wav"));
        EXPECT_TRUE (fs::exists (song / "Mix" / "Latest Full Mix.wav"));
    }
};

TEST_F (StorageOrphansTest, KeepsEverySegmentThatAReadableManifestNames)
{
    const auto song = makeSong ("Song");
    writeSegments (song);
    // Two revisions and one history manifest name segments 1, 2 and 3, and every one of them is
    // kept.
    ManifestStore::saveAtomically (song / "revision-1.manifest", manifestOf ({ 1 }));
    ManifestStore::saveAtomically (song / "revision-2.manifest", manifestOf ({ 2 }));
    ManifestStore::saveAtomically (song / "Full Mix History" / "Full Mix 000000000003.manifest", manifestOf ({ 3 }));

    const auto result = guard (1'000'000).cleanup ({});

    // Only segment 4 is named nowhere, and its 4 bytes are reclaimed.
    EXPECT_EQ (result.orphanSegments, 1u);
    EXPECT_EQ (result.bytesReclaimed, 4u);
    expectSegments (song, { true, true, true, false });
}

TEST_F (StorageOrphansTest, SegmentsFolderLinkedFromElsewhereIsLeftAlone)
{
    // Moved to another disk and linked back, or linked to another song's segments: either way
    // its files lie outside this song folder and are neither measured nor removed.
    const auto song = makeSong ("Song");
    const auto moved = scratch.path() / "other disk" / "segments";
    fs::create_directories (moved);
    fs::create_directory_symlink (moved, song / "segments");
    // Writing through the link puts all four segments in moved.
    writeSegments (song);
    ManifestStore::saveAtomically (song / "revision-1.manifest", manifestOf ({ 1, 2 }));

    const auto result = guard (1'000'000).cleanup ({});

    // The manifest names only 1 and 2, yet 3 and 4 stay because they lie outside the song folder.
    EXPECT_EQ (result.orphanSegments, 0u);
    expectSegments (song, { true, true, true, true });
}

TEST_F (StorageOrphansTest, KeepsAllSegmentsWhileAManifestCannotBeRead)
{
    const auto truncated = makeSong ("Truncated");
    writeSegments (truncated);
    ManifestStore::saveAtomically (truncated / "revision-1.manifest", manifestOf ({ 1 }));
    ManifestStore::saveAtomically (truncated / "revision-2.manifest", manifestOf ({ 2 }));
    const auto damaged = truncated / "revision-2.manifest";
    // The first 40 bytes leave the file in place but make it unreadable.
    writeFile (damaged, readFile (damaged).substr (0, 40));

    const auto unmanifested = makeSong ("No manifest");
    writeSegments (unmanifested);

    const auto emptyManifest = makeSong ("Empty manifest");
    writeSegments (emptyManifest);
    ManifestStore::saveAtomically (emptyManifest / "revision-1.manifest", manifestOf ({}));

    const auto result = guard (1'000'000).cleanup ({});

    expectSegments (truncated, { true, true, true, true });
    expectSegments (unmanifested, { true, true, true, true });
    // A readable manifest naming no segment lets all four go. Only this song adds to the count of
    // 4.
    expectSegments (emptyManifest, { false, false, false, false });
    EXPECT_EQ (result.orphanSegments, 4u);
}

TEST_F (StorageOrphansTest, CleaningOneSongLeavesTheOthersAlone)
{
    std::vector<fs::path> songs;
    for (const auto* name : { "First", "Second" })
    {
        const auto song = makeSong (name);
        writeSegments (song);
        ManifestStore::saveAtomically (song / "revision-a.manifest", manifestOf ({ 1, 2 }));
        writeFile (song / "segments" / "open.wav.partial", "12345");
        writeFile (song / "Mix" / "Latest Edits.wav.partial", "12345");
        makeAbandoned (song / "segments" / "open.wav.partial");
        makeAbandoned (song / "Mix" / "Latest Edits.wav.partial");
        for (int ordinal = 1; ordinal <= 4; ++ordinal)
            addHistory (song, static_cast<std::uint64_t> (ordinal), 100 - ordinal);
        songs.push_back (song);
    }

    // Given with a trailing separator; the other song's open segment is protected.
    const auto result = guard (1'000'000).cleanupSong (songs[0] / "", { songs[0] / "segments" / "open.wav.partial" });

    // One temporary file (Latest Edits), segments 3 and 4 as orphans, and one history entry, since
    // four entries drop to the newest three.
    EXPECT_EQ (result.temporaryFiles, 1u);
    EXPECT_EQ (result.orphanSegments, 2u);
    EXPECT_EQ (result.historyFiles, 1u);
    expectSegments (songs[0], { true, true, false, false });
    EXPECT_TRUE (fs::exists (songs[0] / "segments" / "open.wav.partial"));
    EXPECT_FALSE (fs::exists (songs[0] / "Mix" / "Latest Edits.wav.partial"));

    expectSegments (songs[1], { true, true, true, true });
    EXPECT_TRUE (fs::exists (songs[1] / "Mix" / "Latest Edits.wav.partial"));
    // All four of the second song's history entries remain.
    EXPECT_EQ (std::distance (fs::directory_iterator (songs[1] / "Full Mix History"), fs::directory_iterator()), 4);

    // Nothing outside the library's song folders is cleaned.
    writeFile (library / "Not a song" / "x.partial", "12345");
    makeAbandoned (library / "Not a song" / "x.partial");
    // A folder without an identity file, and a folder inside a song, are not songs to cleanupSong,
    // so nothing is taken.
    EXPECT_EQ (guard (1'000'000).cleanupSong (library / "Not a song", {}).temporaryFiles, 0u);
    EXPECT_EQ (guard (1'000'000).cleanupSong (songs[1] / "segments", {}).temporaryFiles, 0u);
    EXPECT_TRUE (fs::exists (library / "Not a song" / "x.partial"));
}

TEST_F (StorageSafetyTest, PruningKeepsTheNewestThreeHistoryEntries)
{
    const auto song = makeSong ("Song");
    for (int i = 1; i <= 5; ++i)
    {
        // Each WAV is 1000 bytes, with ages from 99 to 95 seconds.
        const auto wav = addHistory (song, static_cast<std::uint64_t> (i), 100 - i);
        // Each entry also gets a 50-byte manifest beside its WAV.
        writeFile (fs::path (wav).replace_extension (".manifest"), std::string (50, 'm'));
    }
    writeFile (song / "Full Mix History" / "notes.txt", "x");

    const auto result = guard (1'000'000).pruneFullMixHistory (song);

    // Ordinals 1 and 2, the oldest, are removed. Counts are per entry, not per file: 2 × 1000 + 2
    // × 50 = 2100 bytes.
    EXPECT_EQ (result.historyFiles, 2u);
    EXPECT_EQ (result.bytesReclaimed, 2u * 1000 + 2u * 50);
    // Pruning touches nothing but history.
    EXPECT_EQ (result.temporaryFiles + result.orphanSegments, 0u);
    for (int i = 1; i <= 5; ++i)
    {
        const auto wav = song / "Full Mix History" / ("Full Mix " + std::to_string (i) + ".wav");
        EXPECT_EQ (fs::exists (wav), i > 2) << i;
        EXPECT_EQ (fs::exists (fs::path (wav).replace_extension (".manifest")), i > 2) << i;
    }
    // A file not named like an entry is left in place.
    EXPECT_TRUE (fs::exists (song / "Full Mix History" / "notes.txt"));
}

TEST_F (StorageSafetyTest, OverBudgetEvictsHistoryOldestFirstAcrossSongs)
{
    const auto a = makeSong ("A");
    const auto b = makeSong ("B");
    // Six 1000-byte entries alternate between the songs, with ages from 60 down to 10 seconds.
    const std::vector<fs::path> history { addHistory (a, 1, 60), addHistory (b, 2, 50), addHistory (b, 3, 40),
                                          addHistory (a, 4, 30), addHistory (a, 5, 20), addHistory (b, 6, 10) };
    // Measured with a budget of kMax, so nothing is evicted while measuring.
    const auto used = guard (kMax).inspect().usedBytes;

    // A budget 1500 below usage needs 1500 reclaimed. One entry frees only 1000, so the two oldest
    // go, A's at 60 s and B's at 50 s, for 2000 bytes. A is left with two entries, fewer than the
    // three that pruning keeps.
    const auto result = guard (used - 1500).cleanup ({});

    EXPECT_EQ (result.historyFiles, 2u);
    EXPECT_EQ (result.bytesReclaimed, 2000u);
    for (std::size_t i = 0; i < history.size(); ++i)
        EXPECT_EQ (fs::exists (history[i]), i >= 2) << history[i];
}

TEST_F (StorageSafetyTest, LowFreeSpaceEvictsAllHistoryAndKeepsEverythingElse)
{
    const auto song = makeSong ("Song");
    writeFile (latestFullMixPath (song), "mix");
    const auto wav = addHistory (song, 1, 10);
    // 10 bytes free is below the minimum of 100, and the stub never reports more, so no removal
    // can reach the minimum.
    freeSpace = 10;

    const auto result = guard (1'000'000, 100).cleanup ({});

    EXPECT_EQ (result.historyFiles, 1u);
    EXPECT_FALSE (fs::exists (wav));
    // Every history entry goes, but the latest Full Mix is not evicted.
    EXPECT_TRUE (fs::exists (latestFullMixPath (song)));
}

TEST_F (StorageSafetyTest, ArchiveCopiesTheMixWithItsManifest)
{
    const auto song = makeSong ("Song");
    writeFile (latestFullMixPath (song), "full mix bytes");
    const auto manifest = makeManifest ({ makeSegment (1, { { 0, 10, 0, 0 } }, 10) });
    const auto safety = guard (1'000'000);

    // Ordinal 7 is padded to twelve digits, while a thirteen-digit ordinal is written in full.
    safety.archiveCurrentFullMix (song, manifest, 7);
    safety.archiveCurrentFullMix (song, manifest, 1234567890123);

    const auto history = song / "Full Mix History";
    EXPECT_EQ (readFile (history / "Full Mix 000000000007.wav"), "full mix bytes");
    EXPECT_EQ (ManifestStore::load (history / "Full Mix 000000000007.manifest"), manifest);
    EXPECT_TRUE (fs::exists (history / "Full Mix 1234567890123.wav"));
    EXPECT_TRUE (fs::exists (history / "Full Mix 1234567890123.manifest"));
    // The mix is copied, not moved.
    EXPECT_EQ (readFile (latestFullMixPath (song)), "full mix bytes");
}

TEST_F (StorageSafetyTest, ArchiveWithoutAMixDoesNothing)
{
    const auto song = makeSong ("Song");
    // Without a latest mix, nothing is archived and not even the history folder is made.
    guard (1'000'000).archiveCurrentFullMix (song, makeManifest ({}), 1);
    EXPECT_FALSE (fs::exists (song / "Full Mix History"));
}

TEST_F (StorageSafetyTest, FailedArchiveLeavesNoHalfEntry)
{
    const auto song = makeSong ("Song");
    writeFile (latestFullMixPath (song), "full mix bytes");

    // A default-constructed manifest is rejected with invalid_argument.
    EXPECT_THROW (guard (1'000'000).archiveCurrentFullMix (song, CaptureManifest {}, 7), std::invalid_argument);

    // The history folder may exist, but it holds no WAV, manifest or temporary file.
    EXPECT_TRUE (fs::is_empty (song / "Full Mix History"));
    EXPECT_EQ (readFile (latestFullMixPath (song)), "full mix bytes");
}

/** Whether the entry's copy is under way: the entry shorter than its audio, or a temporary file
    beside it. Stops looking when the child is done. */
bool caughtCopying (pid_t child, const fs::path& entry, std::uintmax_t entryBytes)
{
    for (;;)
    {
        std::error_code error;
        // The error_code form keeps an entry that is missing for a moment from throwing. Its size
        // is then not compared.
        const auto size = fs::file_size (entry, error);
        const auto names = namesIn (entry.parent_path());
        // The copy counts as caught when the entry is shorter than the mix or any .partial file
        // lies beside it.
        if ((! error && size < entryBytes)
            || std::any_of (names.begin(), names.end(), [] (const std::string& name) { return name.ends_with (".partial"); }))
            return true;

        // With WNOHANG, waitpid returns the child's id only once it has exited, reaping it. The
        // copy then finished unseen.
        if (::waitpid (child, nullptr, WNOHANG) == child)
            return false;
        ::sched_yield();
    }
}

// A pass stopped after it archived the Full Mix, but before its commit, archives the same Full
// Mix again under the same name at the next pass. A kill during that copy keeps the entry whole.
TEST_F (StorageSafetyTest, AKillWhileTheFullMixIsArchivedAgainLeavesTheEntryWhole)
{
    const auto song = makeSong ("Song");
    // 128 MiB makes the copy last long enough to be caught.
    std::string mix (std::size_t (128) << 20, '\0');
    for (std::size_t i = 0; i < mix.size(); ++i)
        mix[i] = static_cast<char> ((i * 2654435761u) >> 13);
    writeFile (latestFullMixPath (song), mix);
    const auto manifest = makeManifest ({ makeSegment (1, { { 0, 10, 0, 0 } }, 10) });
    // The budget is far above the mix, so it never limits the archive.
    const auto safety = guard (std::uint64_t (1) << 40);
    // The first archive leaves the entry whole, as a pass stopped before its commit would have.
    safety.archiveCurrentFullMix (song, manifest, 7);
    const auto entry = song / "Full Mix History" / "Full Mix 000000000007.wav";
    ASSERT_EQ (fs::file_size (entry), mix.size());

    // A copy done before it was seen proves nothing: it is made again.
    bool killed = false;
    // Up to 20 children are forked. A child that finishes before the parent sees its copy is
    // simply tried again.
    for (int attempt = 0; attempt < 20 && ! killed; ++attempt)
    {
        const auto child = ::fork();
        ASSERT_GE (child, 0);
        if (child == 0)
        {
            // The child rewrites the same name, then leaves with _exit so the test framework's
            // exit handlers do not run in it.
            safety.archiveCurrentFullMix (song, manifest, 7);
            ::_exit (0);
        }

        killed = caughtCopying (child, entry, mix.size());
        if (killed)
        {
            ::kill (child, SIGKILL);
            ::waitpid (child, nullptr, 0);
        }
    }

    // After the kill, the entry has its full length and the same bytes, and its manifest still
    // loads equal.
    ASSERT_TRUE (killed) << "every copy was done before it was seen";
    EXPECT_EQ (fs::file_size (entry), mix.size());
    EXPECT_TRUE (readFile (entry) == mix);
    EXPECT_EQ (ManifestStore::load (song / "Full Mix History" / "Full Mix 000000000007.manifest"), manifest);
}

} // namespace
} // namespace tolv::studio::test
