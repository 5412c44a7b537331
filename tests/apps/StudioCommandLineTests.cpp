// The "--library" argument as the studio reads it, and as a later launch sends it on.

#include "StudioCommandLine.h"

#include <gtest/gtest.h>

namespace
{

struct LibraryCase
{
    const char* name;
    const char* commandLine;
    const char* library;     // what the running studio reads
    const char* forwarded;   // what a launch from /home/ann sends
};

const LibraryCase libraryCases[] = {
    { "None", "--background", "", "--background" },
    { "Absolute", "--library /music/Songs --background", "/music/Songs", "--library /music/Songs --background" },
    { "QuotedWithSpaces", "--library \"/music/My Songs\"", "/music/My Songs", "--library \"/music/My Songs\"" },
    { "Relative", "--background --library Songs", "Songs", "--background --library /home/ann/Songs" },
    { "RelativeWithSpaces", "--library \"My Songs/../Live Set\"", "My Songs/../Live Set", "--library \"/home/ann/Live Set\"" },
    { "LastToken", "--background --library", "", "--background --library" },
    { "FirstOptionCounts", "--library a --library /b", "a", "--library /home/ann/a --library /b" },
    { "CaseSensitive", "--Library /music", "", "--Library /music" },
};

class StudioCommandLine : public ::testing::TestWithParam<LibraryCase>
{
};

TEST_P (StudioCommandLine, LibraryArgumentAndItsForwardedForm)
{
    const auto& c = GetParam();
    EXPECT_EQ (libraryArgument (c.commandLine), juce::String (c.library));
    EXPECT_EQ (withAbsoluteLibraryArgument (c.commandLine, juce::File ("/home/ann")), juce::String (c.forwarded));
}

INSTANTIATE_TEST_SUITE_P (Table, StudioCommandLine, ::testing::ValuesIn (libraryCases),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

} // namespace
