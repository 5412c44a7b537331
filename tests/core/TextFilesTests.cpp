/*
 * Tests reading a marker file's first word, and replacing files so that symbolic links cannot lead
 * a write astray. Each case works in a TemporaryFolder, which is removed when it goes out of
 * scope. The token cases cover blanks, line endings, empty contents, a 700-byte word and a word
 * behind 300 blanks. PlantedLinks makes a library folder and an owner-only file outside it. Its
 * cases plant links at the names a replacement could write through, then check with
 * expectSecretUntouched that the outside file and its folder are unchanged.
 */
#include "AnotherUser.h"
#include "TemporaryFolder.h"
#include "TextFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolv::studio::test
{
namespace
{
namespace fs = std::filesystem;

struct TokenCase
{
    const char* name;
    std::string content;
    std::string token;
};

// Marker files hold one word, written with LF or CR LF and sometimes edited by hand.
TEST (TextFiles, TheFirstTokenIsTheFirstWordWhateverSurroundsIt)
{
    const TokenCase cases[] = {
        { "plain", "0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef" },
        { "no newline", "abc", "abc" },
        { "CR LF and leading blank lines", "\r\n\r\n  \tabc\r\n", "abc" },
        { "second word ignored", "abc def\n", "abc" },
        { "form feed and vertical tab are blanks", "\f\vabc\vdef", "abc" },
        { "empty", "", "" },
        { "only blanks", " \n\t\r\n", "" },
        { "longer than one read", std::string (700, 'x') + "\ny", std::string (700, 'x') },
        { "starting after one read's worth of blanks", std::string (300, ' ') + "abc", "abc" },
    };

    for (const auto& c : cases)
    {
        // A fresh folder for each case, so one case's marker never reaches the next; the
        // constructor also removes any leftover folder of the same name first.
        TemporaryFolder folder;
        writeFile (folder.path() / "marker", c.content);
        EXPECT_EQ (readFirstToken (folder.path() / "marker"), c.token) << c.name;
    }
}

TEST (TextFiles, WhatCannotBeReadHasNoToken)
{
    TemporaryFolder folder;
    EXPECT_EQ (readFirstToken (folder.path() / "missing"), "");
    // The folder itself as the path: reading it cannot give a word, and it is expected to give an
    // empty token just as a missing file does.
    EXPECT_EQ (readFirstToken (folder.path()), "") << "a folder";
}

/** A private file of the user's outside the library, which links in the library point at. */
struct PlantedLinks : ::testing::Test
{
    TemporaryFolder folder;
    fs::path library = folder.path() / "library";
    fs::path song = library / "Song (240517)";
    fs::path secret = folder.path() / "private" / "secret";
    const std::string secretText = "the user's own words\n";

    void SetUp() override
    {
        fs::create_directories (song);
        writeFile (secret, secretText);
        // Owner-only, and expectSecretUntouched also checks that nothing new appeared beside it,
        // such as a temporary written through a link into the private folder.
        fs::permissions (secret, fs::perms::owner_read | fs::perms::owner_write);
    }

    void expectSecretUntouched() const
    {
        EXPECT_EQ (readFile (secret), secretText);
        EXPECT_EQ (namesIn (secret.parent_path()), std::vector<std::string> { "secret" });
    }
};

// Every name the studio used to write its files through, with a link at it to a file of the user's.
TEST_F (PlantedLinks, AReplacedFileFollowsNoLinkAtItsOldTemporaryNameNorAtItsOwnName)
{
    struct Case
    {
        const char* name;
        const char* ending;
        const char* link;    // relative to the target
    };
    const Case cases[] = {
        { ".tolv-timing", ".tmp", ".tolv-timing.tmp" },
        { ".tolv-capture-ordinal", ".tmp", ".tolv-capture-ordinal.tmp" },
        { ".tolv-render-rules", ".tmp", ".tolv-render-rules.tmp" },
        { ".tolv-bridge-name", ".partial", ".tolv-bridge-name.partial" },
        { ".tolv-has-audio", ".partial", ".tolv-has-audio" },
        { ".tolv-zib-index", ".tmp", ".tolv-zib-index" },
    };

    for (const auto& c : cases)
    {
        const auto target = song / c.name;
        // The link sits either at the target plus its ending (".tolv-timing.tmp") or at the
        // target's own name (".tolv-has-audio"), the two places a write could follow it.
        fs::create_symlink (secret, song / c.link);
        replaceFileWithText (target, "2\n", c.ending);

        // symlink_status does not follow links, so a regular file here means the link was replaced
        // rather than written through.
        EXPECT_EQ (fs::symlink_status (target).type(), fs::file_type::regular) << c.name;
        EXPECT_EQ (readFile (target), "2\n") << c.name;
        expectSecretUntouched();
        // Both are removed before the next case, so the song folder ends empty unless a temporary
        // was left behind.
        fs::remove (target);
        fs::remove (song / c.link);
    }

    EXPECT_TRUE (namesIn (song).empty()) << "no temporary file is left";
}

TEST_F (PlantedLinks, AFileIsWrittenIntoAFolderLinkOnlyWhenTheUserMadeTheLink)
{
    const auto mine = library / "Mine (240517)";
    fs::create_directory_symlink (song, mine);
    replaceFileWithText (mine / ".tolv-timing", "mine\n", ".tmp");
    EXPECT_EQ (readFile (song / ".tolv-timing"), "mine\n") << "the user's own link leads where the user put it";

    const auto planted = library / "Planted (240517)";
    fs::create_directory_symlink (secret.parent_path(), planted);
    // The user's own folder link has already been checked by now, so a skip still leaves that half
    // tested.
    if (! giveToAnotherUser (planted))
        GTEST_SKIP() << "needs root to make a link of another user";

    // Both ways of writing are expected to refuse a folder link owned by another user and write
    // nothing through it.
    EXPECT_THROW (replaceFileWithText (planted / ".tolv-timing", "1\n", ".tmp"), std::runtime_error);
    EXPECT_THROW (FreshFile (planted / "Latest Full Mix.wav", ".partial"), std::runtime_error);
    expectSecretUntouched();
}

TEST (FreshFiles, EachHasANameOfItsOwnBesideItsTargetAndGoesUnlessPlaced)
{
    TemporaryFolder folder;
    const auto target = folder.path() / "Latest Full Mix.wav";
    std::vector<fs::path> names;
    {
        // Two fresh files for the same target exist at once and must not share a name.
        FreshFile first (target, ".partial");
        FreshFile second (target, ".partial");
        names = { first.path(), second.path() };
        EXPECT_NE (first.path(), second.path());
        EXPECT_EQ (fs::status (first.path()).type(), fs::file_type::regular);
    }

    for (const auto& name : names)
    {
        const auto text = name.filename().string();
        EXPECT_TRUE (text.starts_with ("Latest Full Mix.wav.")) << text;
        EXPECT_TRUE (text.ends_with (".partial")) << text;
        // For example, 20 characters of "Latest Full Mix.wav." plus 16 plus 8 for ".partial" gives
        // 44 characters.
        EXPECT_EQ (text.size(), std::string ("Latest Full Mix.wav.").size() + 16 + std::string (".partial").size()) << text;
    }
    EXPECT_TRUE (namesIn (folder.path()).empty()) << "unplaced files are removed";
}

} // namespace
} // namespace tolv::studio::test
