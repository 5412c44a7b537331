// The catalog's exact bytes for fixture libraries, written without JUCE or a message loop.

#include "SongIdentityCatalog.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

namespace
{
namespace fs = std::filesystem;
using tolv::studio::formatSongIdentityCatalog;
using tolv::studio::listSongs;
using tolv::studio::writeSongIdentityCatalog;
using tolv::studio::test::readFile;
using tolv::studio::test::TemporaryFolder;
using tolv::studio::test::writeFile;

// Two 32-character ids that the fixtures reuse across folders, so one id can appear on several
// lines of one catalog.
const std::string idA = "0123456789abcdef0123456789abcdef";
const std::string idB = "fedcba9876543210fedcba9876543210";

// Each line is an id, a date, a display name, a flag and a folder path, separated by TABs. Night
// is the only song with a Latest Full Mix, so it is the only one flagged 1. Blank's empty id
// leaves its line starting with a TAB. The " 2" of a repeated folder name stays in the path but
// not in the name.
TEST (SongIdentityCatalog, FixtureLibraryGivesTheseExactBytes)
{
    TemporaryFolder folder;
    const auto library = folder.path() / "Library";

    writeFile (library / "Night (240517)" / ".tolv-song-id", idA + "\n");
    writeFile (library / "Night (240517)" / "Mix" / "Latest Full Mix.wav", "RIFF");
    writeFile (library / "Sketch (undated)" / ".tolv-song-id", idB + "\r\n");
    writeFile (library / "Blank (240101)" / ".tolv-song-id", "");
    writeFile (library / "Tab\there (240101) 2" / ".tolv-song-id", idB);
    writeFile (library / "Line\rbreak\nname (240102)" / ".tolv-song-id", idA);
    // Gone has an id and also an abandoned marker, and it is absent from the expected text, so the
    // marker keeps the folder out of the catalog.
    writeFile (library / "Gone (240101)" / ".tolv-song-id", idA);
    writeFile (library / "Gone (240101)" / ".tolv-provisional-abandoned", "");
    // A folder without an id file is left out of the expected text as well.
    fs::create_directories (library / "Not a song");

    // Sorted by display name, byte-wise; every TAB, CR and LF of a field becomes a space; an
    // undated folder keeps its whole name as its display name.
    const auto dir = [&] (const std::string& name) { return library.string() + "/" + name; };
    const std::string expected =
        "\t240101\tBlank\t0\t" + dir ("Blank (240101)") + "\n"
        + idA + "\t240102\tLine break name\t0\t" + dir ("Line break name (240102)") + "\n"
        + idA + "\t240517\tNight\t1\t" + dir ("Night (240517)") + "\n"
        + idB + "\tundated\tSketch (undated)\t0\t" + dir ("Sketch (undated)") + "\n"
        + idB + "\t240101\tTab here\t0\t" + dir ("Tab here (240101) 2") + "\n";

    // None of these folders exist yet, so the writer has to create them before it can write.
    const auto catalog = folder.path() / "config" / "Velmoran Audio" / "TOLV" / "song-identities.tsv";
    writeSongIdentityCatalog (catalog, listSongs (library));

    EXPECT_EQ (readFile (catalog), expected);
    EXPECT_TRUE (fs::exists (library / "Tab\there (240101) 2")) << "the folder keeps its own name";
    EXPECT_FALSE (fs::exists (catalog.string() + ".tmp"));
}

// Demo (240101) and Demo (240101) 2 share the display name Demo, so their lines differ only in id
// and folder.
TEST (SongIdentityCatalog, TwoFoldersOfOneNameGiveTwoLinesOfThatName)
{
    TemporaryFolder folder;
    writeFile (folder.path() / "Demo (240101)" / ".tolv-song-id", idA);
    writeFile (folder.path() / "Demo (240101) 2" / ".tolv-song-id", idB);

    const auto text = formatSongIdentityCatalog (listSongs (folder.path()));
    // first keeps its newline, so second starts right after it.
    const auto first = text.substr (0, text.find ('\n') + 1);
    const auto second = text.substr (first.size());

    EXPECT_NE (first, second);
    for (const auto& line : { first, second })
        EXPECT_EQ (line.substr (32, 13), "\t240101\tDemo\t") << line;
}

TEST (SongIdentityCatalog, AnEmptyLibraryGivesAnEmptyFileAndReplacesTheOldOne)
{
    TemporaryFolder folder;
    const auto catalog = folder.path() / "catalog" / "song-identities.tsv";
    writeFile (catalog, "old line\n");
    // A .tmp left over from an earlier failed write must neither survive nor get in the way of the
    // new write.
    writeFile (catalog.string() + ".tmp", "half a line left by a failed write");
    fs::create_directories (folder.path() / "Empty");

    writeSongIdentityCatalog (catalog, listSongs (folder.path() / "Empty"));

    EXPECT_TRUE (fs::exists (catalog));
    // An empty song list still writes the file, with zero bytes, over the old line.
    EXPECT_EQ (fs::file_size (catalog), 0u);
    EXPECT_FALSE (fs::exists (catalog.string() + ".tmp"));
}

TEST (SongIdentityCatalog, AFolderThatCannotBeMadeLeavesEverythingAsItWas)
{
    TemporaryFolder folder;
    // A regular file stands where the catalog's parent folder would have to be made, so creating
    // the folders cannot succeed.
    writeFile (folder.path() / "blocked", "a file where the catalog's folder would be");

    // The test only reaches its check if this call returns instead of throwing.
    writeSongIdentityCatalog (folder.path() / "blocked" / "TOLV" / "song-identities.tsv", {});

    EXPECT_EQ (readFile (folder.path() / "blocked"), "a file where the catalog's folder would be");
}

} // namespace
