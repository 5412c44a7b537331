// The storage guard's measurement of a library that it keeps up to date from change
// notification, against every way the library's files change: written by the studio in this
// process, by another program, moved in and out, folders becoming songs and ceasing to be
// ones, and more changes at once than the system's notification queue holds. Each step's
// size is worked out from the bytes the step writes. And the watch itself: a library nobody
// changes reports nothing, so it is never walked.

#include "ChildProgram.h"
#include "FloatWaveWriter.h"
#include "LibraryWatch.h"
#include "SongAssets.h"
#include "StorageSafety.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

constexpr std::uint64_t kBudget = 100000;
constexpr std::int64_t kIdentityBytes = 33;
constexpr std::int64_t kReadmeBytes = 440 + 527 + 525 + 525;    // Artwork, Master, Edit, Mix

void append (const fs::path& file, std::size_t bytes)
{
    std::ofstream (file, std::ios::binary | std::ios::app) << std::string (bytes, 'a');
}

class StorageSizesTest : public ::testing::Test
{
protected:
    TemporaryFolder scratch;
    fs::path library = scratch.path() / "library";
    fs::path outside = scratch.path() / "outside";
    StorageSafety guard { library, { kBudget, 1000 }, [] (const fs::path&) { return std::uint64_t (1) << 40; } };

    fs::path makeSong (const std::string& name)
    {
        const auto song = library / name;
        writeFile (song / ".tolv-song-id", "0123456789abcdef0123456789abcdef\n");
        return song;
    }

    /** Runs a command of the shell in a process of its own: a program other than the studio. */
    static void byAnotherProgram (const std::string& command)
    {
        EXPECT_EQ (ChildProgram ({ "/bin/sh", "-c", command }).wait(), 0) << command;
    }
};

TEST_F (StorageSizesTest, UsedBytesFollowEveryChangeWhoeverMakesIt)
{
    const auto night = makeSong ("Night");
    const auto day = makeSong ("Day");
    const auto dusk = makeSong ("Dusk");
    writeFile (night / "segments" / "a.wav", std::string (1000, 'a'));
    fs::create_directories (outside);
    std::int64_t expected = 3 * kIdentityBytes + 1000;
    ASSERT_EQ (guard.inspect().usedBytes, static_cast<std::uint64_t> (expected));

    const auto lib = library.string();
    struct Step
    {
        const char* what;
        std::function<void()> change;
        std::int64_t bytes;
    };

    const Step steps[] = {
        { "asset folders made by the studio", [&] { ensureSongAssetDirectories (night); }, kReadmeBytes },
        { "a segment the studio writes", [&] {
              FloatWaveWriter writer (night / "segments" / "b.wav", 48000, 2);
              writer.appendInterleaved (std::vector<float> (200, 0.5f));
              writer.commit();
          }, 56 + 100 * 8 },
        { "a file grown in place", [&] { append (night / "segments" / "a.wav", 100); }, 100 },
        { "a file cut short", [&] { fs::resize_file (night / "segments" / "a.wav", 600); }, -500 },
        { "a folder made with a file in it", [&] { writeFile (day / "Full Mix History" / "Full Mix 1.wav", std::string (300, 'h')); }, 300 },
        { "a file moved between songs", [&] { fs::rename (night / "segments" / "a.wav", day / "a.wav"); }, 0 },
        { "a file moved in from outside", [&] {
              writeFile (outside / "x.wav", std::string (700, 'x'));
              fs::rename (outside / "x.wav", night / "x.wav");
          }, 700 },
        { "a file moved out", [&] { fs::rename (night / "x.wav", outside / "x.wav"); }, -700 },
        { "a file removed", [&] { fs::remove (day / "Full Mix History" / "Full Mix 1.wav"); }, -300 },
        { "a song folder renamed", [&] { fs::rename (day, library / "Dawn"); }, 0 },
        { "another program writes into a song", [&] { byAnotherProgram ("mkdir -p '" + lib + "/Dawn/Master' && head -c 2000 /dev/zero > '" + lib + "/Dawn/Master/take.wav'"); }, 2000 },
        { "another program removes a song's folder", [&] { byAnotherProgram ("rm -r '" + lib + "/Dawn/Master'"); }, -2000 },
        { "a folder that is no song yet", [&] { writeFile (library / "Later" / "Master" / "notes.txt", std::string (50, 'n')); }, 0 },
        { "the folder becomes a song", [&] { makeSong ("Later"); }, kIdentityBytes + 50 },
        { "a file grown in the new song's sub-folder", [&] { append (library / "Later" / "Master" / "notes.txt", 10); }, 10 },
        { "the song loses its identity", [&] { fs::remove (library / "Later" / ".tolv-song-id"); }, -(kIdentityBytes + 60) },
        { "a song folder removed", [&] { fs::remove_all (library / "Dawn"); }, -(kIdentityBytes + 600) },
        { "more changes than the notification queue holds", [&] {
              for (int i = 0; i < 20000; ++i)
                  std::ofstream (night / "segments" / ("empty-" + std::to_string (i)));
              writeFile (dusk / "last.wav", std::string (64, 'l'));
          }, 64 },
    };

    for (const auto& step : steps)
    {
        step.change();
        expected += step.bytes;

        // The guard's decisions follow: a write that fills the budget exactly fits, one byte more does not.
        const auto status = guard.inspect();
        EXPECT_EQ (status.usedBytes, static_cast<std::uint64_t> (expected)) << step.what;
        EXPECT_TRUE (status.captureAllowed (kBudget - static_cast<std::uint64_t> (expected))) << step.what;
        EXPECT_FALSE (status.captureAllowed (kBudget - static_cast<std::uint64_t> (expected) + 1)) << step.what;
    }
}

/** The bytes of the song folders as a fresh walk finds them: every regular file at any depth
    below each folder directly in the library (not a link) that holds a regular ".tolv-song-id". */
std::uint64_t bytesOfAFreshWalk (const fs::path& library)
{
    std::uint64_t bytes = 0;
    for (const auto& song : fs::directory_iterator (library))
    {
        if (! fs::is_directory (fs::symlink_status (song.path())) || ! fs::is_regular_file (song.path() / ".tolv-song-id"))
            continue;
        for (const auto& entry : fs::recursive_directory_iterator (song.path()))
            if (fs::is_regular_file (fs::symlink_status (entry.path())))
                bytes += fs::file_size (entry.path());
    }
    return bytes;
}

/** Folders moved between songs, out of the library and back, and songs renamed, in the order
    given; after each step the guard sees what a fresh walk sees. */
struct MoveSequence
{
    const char* name;
    std::vector<std::function<void (const fs::path& library, const fs::path& outside)>> steps;

    friend void PrintTo (const MoveSequence& c, std::ostream* out) { *out << c.name; }
};

class StorageSizesAfterMoves : public StorageSizesTest, public ::testing::WithParamInterface<MoveSequence>
{
};

TEST_P (StorageSizesAfterMoves, EveryStepIsCountedAsAFreshWalkCountsIt)
{
    // Song A holds a folder, a nested pair of folders and a song folder of its own; B a file.
    writeFile (makeSong ("A") / "sub" / "take.wav", std::string (1000, 's'));
    writeFile (library / "A" / "outer" / "inner" / "deep.wav", std::string (2000, 'd'));
    writeFile (makeSong ("A/Nested") / "own.wav", std::string (4000, 'n'));
    writeFile (makeSong ("B") / "b.wav", std::string (8000, 'b'));
    fs::create_directories (outside);
    ASSERT_EQ (guard.inspect().usedBytes, bytesOfAFreshWalk (library));

    for (std::size_t step = 0; step < GetParam().steps.size(); ++step)
    {
        GetParam().steps[step] (library, outside);
        EXPECT_EQ (guard.inspect().usedBytes, bytesOfAFreshWalk (library)) << "after step " << step + 1;
    }
}

INSTANTIATE_TEST_SUITE_P (
    Table, StorageSizesAfterMoves,
    ::testing::Values (
        MoveSequence { "IntoAnotherSongThenTheSourceRenamed",
                       { [] (auto& l, auto&) { fs::rename (l / "A" / "sub", l / "B" / "sub"); },
                         [] (auto& l, auto&) { fs::rename (l / "A", l / "A2"); },
                         [] (auto& l, auto&) { append (l / "B" / "sub" / "take.wav", 100); },
                         [] (auto& l, auto&) { writeFile (l / "B" / "sub" / "new.wav", std::string (300, 'x')); } } },
        MoveSequence { "NestedFoldersIntoAnotherSongThenTheSourceRenamed",
                       { [] (auto& l, auto&) { fs::rename (l / "A" / "outer", l / "B" / "outer"); },
                         [] (auto& l, auto&) { fs::rename (l / "A", l / "A2"); },
                         [] (auto& l, auto&) { append (l / "B" / "outer" / "inner" / "deep.wav", 100); } } },
        MoveSequence { "IntoAnotherSongThenBothRenamed",
                       { [] (auto& l, auto&) { fs::rename (l / "A" / "sub", l / "B" / "sub"); },
                         [] (auto& l, auto&) { fs::rename (l / "B", l / "B2"); },
                         [] (auto& l, auto&) { fs::rename (l / "A", l / "A2"); },
                         [] (auto& l, auto&) { append (l / "B2" / "sub" / "take.wav", 100); } } },
        MoveSequence { "ThereAndBackThenTheOtherSongRenamed",
                       { [] (auto& l, auto&) { fs::rename (l / "A" / "sub", l / "B" / "sub"); },
                         [] (auto& l, auto&) { fs::rename (l / "B" / "sub", l / "A" / "sub"); },
                         [] (auto& l, auto&) { fs::rename (l / "B", l / "B2"); },
                         [] (auto& l, auto&) { append (l / "A" / "sub" / "take.wav", 100); } } },
        MoveSequence { "OutOfTheLibraryAndBackIntoAnotherSong",
                       { [] (auto& l, auto& o) { fs::rename (l / "A" / "sub", o / "sub"); },
                         [] (auto& l, auto&) { fs::rename (l / "A", l / "A2"); },
                         [] (auto&, auto& o) { append (o / "sub" / "take.wav", 100); },
                         [] (auto& l, auto& o) { fs::rename (o / "sub", l / "B" / "sub"); },
                         [] (auto& l, auto&) { fs::rename (l / "A2", l / "A3"); },
                         [] (auto& l, auto&) { append (l / "B" / "sub" / "take.wav", 100); } } },
        MoveSequence { "ASongInsideASongMovedToTheTopThenItsOldSongRenamed",
                       { [] (auto& l, auto&) { fs::rename (l / "A" / "Nested", l / "Nested"); },
                         [] (auto& l, auto&) { fs::rename (l / "A", l / "A2"); },
                         [] (auto& l, auto&) { append (l / "Nested" / "own.wav", 100); } } },
        MoveSequence { "ASongMovedIntoAnotherThenTheOtherRenamed",
                       { [] (auto& l, auto&) { fs::rename (l / "B", l / "A" / "B"); },
                         [] (auto& l, auto&) { fs::rename (l / "A", l / "A2"); },
                         [] (auto& l, auto&) { append (l / "A2" / "B" / "b.wav", 100); } } },
        MoveSequence { "ASongRenamedThenWritten",
                       { [] (auto& l, auto&) { fs::rename (l / "A", l / "A2"); },
                         [] (auto& l, auto&) { append (l / "A2" / "sub" / "take.wav", 100); },
                         [] (auto& l, auto&) { writeFile (l / "A2" / "outer" / "inner" / "more.wav", std::string (300, 'x')); } } }),
    [] (const auto& c) { return std::string (c.param.name); });

TEST (LibraryWatch, AQuietLibraryReportsNothingAndAChangeOnlyWhereItHappened)
{
    TemporaryFolder scratch;
    const auto library = scratch.path() / "library";
    for (const auto* name : { "Night", "Day" })
        writeFile (library / name / ".tolv-song-id", "0123456789abcdef0123456789abcdef\n");
    fs::create_directory_symlink (library, scratch.path() / "linked");

    // A library chosen through a link is watched like any other.
    for (const auto& root : { library, scratch.path() / "linked" })
    {
        SCOPED_TRACE (root.string());
        LibraryWatch watch (root);
        EXPECT_TRUE (watch.takeChanges().everything) << "the first look";
        EXPECT_TRUE (watch.watching());

        const auto quiet = watch.takeChanges();
        EXPECT_FALSE (quiet.everything);
        EXPECT_TRUE (quiet.folders.empty());

        writeFile (library / "Day" / "segments" / "a.wav", "RIFF");
        const auto changed = watch.takeChanges();
        EXPECT_FALSE (changed.everything);
        EXPECT_EQ (changed.folders, std::vector<std::string> { "Day" });

        fs::remove_all (library / "Day" / "segments");
    }
}

} // namespace
} // namespace tolv::studio::test
