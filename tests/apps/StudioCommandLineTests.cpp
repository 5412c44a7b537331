// The studio's arguments read as options, form by form, in a working folder of the test's own,
// and the form in which a later launch hands them to the running studio.

#include "StudioCommandLine.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace
{
namespace fs = std::filesystem;
using Request = StudioLaunch::Request;

struct ArgumentCase
{
    const char* name;
    std::vector<const char*> arguments;
    Request request;
    bool background;
    const char* library;  // below the working folder; nullptr: none
    const char* named;    // the folder given alone, below the working folder; nullptr: none
    const char* refusal;  // the message, "@" standing for the working folder; nullptr: accepted
};

const ArgumentCase argumentCases[] = {
    { "Nothing", {}, Request::start, false, nullptr, nullptr, nullptr },
    { "Background", { "--background" }, Request::start, true, nullptr, nullptr, nullptr },
    { "RelativeLibrary", { "--library", "Songs" }, Request::start, false, "Songs", nullptr, nullptr },
    { "RelativeLibraryWithDots", { "--library", "My Songs/../Songs", "--background" }, Request::start, true, "Songs", nullptr, nullptr },
    { "LibraryWithEquals", { "--library=My Songs" }, Request::start, false, "My Songs", nullptr, nullptr },
    { "BackgroundInsideAFolderName", { "--library", "Live --background" }, Request::start, false, "Live --background", nullptr, nullptr },
    { "AbsoluteLibrary", { "--background", "--library", "@/Songs" }, Request::start, true, "Songs", nullptr, nullptr },
    { "FolderAlone", { "Songs" }, Request::start, false, nullptr, "Songs", nullptr },
    { "Help", { "--help" }, Request::help, false, nullptr, nullptr, nullptr },
    { "ShortHelp", { "-h" }, Request::help, false, nullptr, nullptr, nullptr },
    { "HelpBeforeMistakes", { "--library", "/does/not/exist", "--help" }, Request::help, false, nullptr, nullptr, nullptr },
    { "Version", { "--background", "--version" }, Request::version, false, nullptr, nullptr, nullptr },
    { "MissingLibrary", { "--library", "/does/not/exist" }, Request::start, false, nullptr, nullptr,
      "--library \"/does/not/exist\": No such file or directory" },
    { "MissingRelativeLibrary", { "--library", "Gone" }, Request::start, false, nullptr, nullptr,
      "--library \"@/Gone\": No such file or directory" },
    { "FileAsLibrary", { "--library", "notes.txt" }, Request::start, false, nullptr, nullptr,
      "--library \"@/notes.txt\": Not a directory" },
    { "LibraryWithoutFolder", { "--background", "--library" }, Request::start, false, nullptr, nullptr, "--library needs a folder" },
    { "EmptyLibrary", { "--library", "" }, Request::start, false, nullptr, nullptr, "--library needs a folder" },
    { "EmptyLibraryWithEquals", { "--library=" }, Request::start, false, nullptr, nullptr, "--library needs a folder" },
    { "LibraryTwice", { "--library", "Songs", "--library", "Songs" }, Request::start, false, nullptr, nullptr,
      "--library was given more than once" },
    { "UnknownOption", { "--backgrounds" }, Request::start, false, nullptr, nullptr, "unknown option \"--backgrounds\"" },
    { "OptionInOtherCase", { "--Library", "Songs" }, Request::start, false, nullptr, nullptr, "unknown option \"--Library\"" },
    { "BackgroundWithAValue", { "--background=yes" }, Request::start, false, nullptr, nullptr, "unknown option \"--background=yes\"" },
    { "MissingFolderAlone", { "Gone" }, Request::start, false, nullptr, nullptr, "\"@/Gone\": No such file or directory" },
    { "TwoFoldersAlone", { "Songs", "My Songs" }, Request::start, false, nullptr, nullptr,
      "\"My Songs\": only one folder may be given alone" },
    { "EmptyArgument", { "" }, Request::start, false, nullptr, nullptr, "an empty argument names no folder" },
};

class StudioArguments : public ::testing::TestWithParam<ArgumentCase>
{
protected:
    StudioArguments()
    {
        for (const auto* name : { "Songs", "My Songs", "Live --background" })
            fs::create_directories (folder.path() / name);
        std::ofstream (folder.path() / "notes.txt") << "not a folder\n";
    }

    juce::File working() const { return juce::File (folder.path().string()); }

    juce::StringArray arguments() const
    {
        juce::StringArray list;
        for (const auto* argument : GetParam().arguments)
            list.add (juce::String (argument).replace ("@", folder.path().string()));
        return list;
    }

    juce::File below (const char* name) const
    {
        return name == nullptr ? juce::File() : juce::File ((folder.path() / name).string());
    }

    tolv::studio::test::TemporaryFolder folder;
};

TEST_P (StudioArguments, GiveTheLaunchOrTheReasonTheyAreRefused)
{
    const auto& c = GetParam();

    if (c.refusal != nullptr)
    {
        try
        {
            readStudioArguments (arguments(), working());
            ADD_FAILURE() << "accepted";
        }
        catch (const std::invalid_argument& error)
        {
            EXPECT_EQ (juce::String (error.what()), juce::String (c.refusal).replace ("@", folder.path().string()));
        }
        return;
    }

    const auto launch = readStudioArguments (arguments(), working());
    EXPECT_EQ (launch.request, c.request);
    EXPECT_EQ (launch.background, c.background);
    EXPECT_EQ (launch.library, below (c.library));
    EXPECT_EQ (launch.namedFolder, below (c.named));

    // Handed to a running studio whose working folder is elsewhere, it reads the same.
    const auto forwarded = unpackArguments (packArguments (forwardedArguments (launch)));
    const auto received = readStudioArguments (forwarded, juce::File ("/"));
    EXPECT_EQ (received.background, launch.background);
    EXPECT_EQ (received.library, launch.library);
    EXPECT_EQ (received.namedFolder, launch.namedFolder);
}

INSTANTIATE_TEST_SUITE_P (Table, StudioArguments, ::testing::ValuesIn (argumentCases),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST (StudioForwardedArguments, KeepEveryArgumentWholeWhateverItHolds)
{
    const juce::StringArray arguments { "--library", "/music/\"Quoted\" and spaced", "", juce::CharPointer_UTF8 ("/m\xc3\xbasica") };
    EXPECT_EQ (unpackArguments (packArguments (arguments)), arguments);
    EXPECT_EQ (unpackArguments (packArguments ({})), juce::StringArray());
}

} // namespace
