// The contract between the studio's catalog writer and the plug-in's catalog reader: what the one
// writes for a library, the other reads back as the same songs. Neither side uses JUCE here.

#include "CatalogSong.h"
#include "SongIdentityCatalog.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
namespace fs = std::filesystem;
using tolv::studio::test::TemporaryFolder;
using tolv::studio::test::writeFile;

/** What a field looks like once the writer has replaced its TAB, CR and LF bytes. */
std::string flattened (std::string text)
{
    std::replace_if (text.begin(), text.end(), [] (char c) { return c == '\t' || c == '\r' || c == '\n'; }, ' ');
    return text;
}

std::string lowerCase (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return text;
}

TEST (SongIdentityCatalogContract, ThePlugInReadsBackEverySongTheStudioWrites)
{
    TemporaryFolder folder;
    const auto library = folder.path() / "Library";
    const std::string confirmedId = "0123456789abcdef0123456789abcdef";
    const std::string provisionalId = "FEDCBA9876543210FEDCBA9876543210";

    writeFile (library / "Night Drive (240517)" / ".tolv-song-id", confirmedId + "\n");
    writeFile (library / "Night Drive (240517)" / "Mix" / "Latest Full Mix.wav", "RIFF");
    writeFile (library / "What- (240601) 2" / ".tolv-song-id", provisionalId + "\r\n");
    writeFile (library / "Sketch (undated)" / ".tolv-song-id", "00112233445566778899aabbccddeeff");
    writeFile (library / "Tab\tinside (240102)" / ".tolv-song-id", "ffeeddccbbaa99887766554433221100");
    writeFile (library / "Blank (240101)" / ".tolv-song-id", "");

    const auto songs = tolv::studio::listSongs (library);
    ASSERT_EQ (songs.size(), 5u);
    const auto text = tolv::studio::formatSongIdentityCatalog (songs);
    const auto rows = tolv::bridge::parseSongIdentityCatalog (text);

    // A song without an identity gives a line the reader has no use for; every other song is read
    // back field for field.
    std::size_t row = 0;
    for (const auto& song : songs)
    {
        if (song.identity.empty())
            continue;

        ASSERT_LT (row, rows.size()) << song.directory;
        const auto& read = rows[row++];
        EXPECT_EQ (read.identity, lowerCase (song.identity));
        EXPECT_EQ (read.creationDate, song.creationDate);
        EXPECT_EQ (read.name, flattened (song.displayName));
        EXPECT_TRUE (read.hasConfirmation);
        EXPECT_EQ (read.isConfirmed(), song.hasAudio) << song.directory;
        EXPECT_EQ (read.folder, fs::path (flattened (song.directory.string())));
    }
    EXPECT_EQ (row, rows.size());

    // The plug-in finds its own song by id, in either letter case, and follows dated rows only.
    const auto confirmed = tolv::bridge::findCatalogSong (text, confirmedId);
    ASSERT_TRUE (confirmed.has_value());
    EXPECT_TRUE (confirmed->isConfirmed());
    EXPECT_EQ (confirmed->name, "Night Drive");

    const auto provisional = tolv::bridge::findCatalogSong (text, lowerCase (provisionalId));
    ASSERT_TRUE (provisional.has_value());
    EXPECT_TRUE (provisional->isProvisional());
    EXPECT_EQ (provisional->name, "What-");

    EXPECT_FALSE (tolv::bridge::findCatalogSong (text, "00112233445566778899aabbccddeeff").has_value())
        << "an undated song is not one the plug-in follows";
}
} // namespace
