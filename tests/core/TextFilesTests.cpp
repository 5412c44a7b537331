#include "TemporaryFolder.h"
#include "TextFiles.h"

#include <gtest/gtest.h>

namespace tolv::studio::test
{
namespace
{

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
        TemporaryFolder folder;
        writeFile (folder.path() / "marker", c.content);
        EXPECT_EQ (readFirstToken (folder.path() / "marker"), c.token) << c.name;
    }
}

TEST (TextFiles, WhatCannotBeReadHasNoToken)
{
    TemporaryFolder folder;
    EXPECT_EQ (readFirstToken (folder.path() / "missing"), "");
    EXPECT_EQ (readFirstToken (folder.path()), "") << "a folder";
}

} // namespace
} // namespace tolv::studio::test
