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

// One row of the table: the arguments, and either what readStudioArguments must return or the
// exact text of the std::invalid_argument it must throw. When refusal is set, only that text is
// checked; the request, background, library and named fields then only fill the row.
struct ArgumentCase
{
    // Becomes the suffix of the test's name through the lambda given to INSTANTIATE_TEST_SUITE_P,
    // so each must be unique and a valid gtest name.
    const char* name;
    // Each argument passes through inWorkingFolder first, so "@/Songs" reaches the reader as an
    // absolute path below this test's own folder.
    std::vector<const char*> arguments;
    Request request;
    bool background;
    const char* library;  // below the working folder; nullptr: none
    const char* named;    // the folder given alone, below the working folder; nullptr: none
    const char* refusal;  // the message, "@" standing for the working folder; nullptr: accepted
};

// The accepted rows fix the precedence the reader keeps: --help wins over a library that does not
// exist, --version drops --background, and a folder name that contains "--background" is only a
// name. In the refusals, a relative path is reported joined to the working folder, and a byte that
// is not UTF-8 is escaped as \xHH.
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
    // The settings keep text: a path that is not UTF-8 would come back naming another folder.
    { "LibraryInUtf8", { "--library", "M\xc3\xbasica" }, Request::start, false, "M\xc3\xbasica", nullptr, nullptr },
    { "LibraryNotInUtf8", { "--library", "l\xe9" "b" }, Request::start, false, nullptr, nullptr,
      "--library \"@/l\\xE9b\": its name is not UTF-8 text, which the studio's settings cannot keep" },
    { "AbsoluteLibraryNotInUtf8WithEquals", { "--library=@/l\xe9" "b" }, Request::start, false, nullptr, nullptr,
      "--library \"@/l\\xE9b\": its name is not UTF-8 text, which the studio's settings cannot keep" },
    { "LibraryInOverlongUtf8", { "--library", "l\xc1\x81" "b" }, Request::start, false, nullptr, nullptr,
      "--library \"@/l\\xC1\\x81b\": its name is not UTF-8 text, which the studio's settings cannot keep" },
    { "LibraryWithASurrogate", { "--library", "l\xed\xa0\x80" "b" }, Request::start, false, nullptr, nullptr,
      "--library \"@/l\\xED\\xA0\\x80b\": its name is not UTF-8 text, which the studio's settings cannot keep" },
    { "FolderAloneNotInUtf8", { "l\xe9" "b" }, Request::start, false, nullptr, nullptr,
      "\"@/l\\xE9b\": its name is not UTF-8 text, which the studio's settings cannot keep" },
    { "UnknownOptionNotInUtf8", { "--l\xe9" "b" }, Request::start, false, nullptr, nullptr, "unknown option \"--l\\xE9b\"" },
};

// Folders whose names a lax reader would take, each existing.
const char* const foldersNotInUtf8[] = { "l\xe9" "b", "l\xc1\x81" "b", "l\xed\xa0\x80" "b" };

// Each test gets a fresh TemporaryFolder as its working folder, filled by the constructor with
// every folder the accepted rows name.
class StudioArguments : public ::testing::TestWithParam<ArgumentCase>
{
protected:
    // "Gone" is never created, so the missing-folder rows fail. "notes.txt" is a file, not a
    // folder, which gives the "Not a directory" refusal.
    StudioArguments()
    {
        for (const auto* name : { "Songs", "My Songs", "Live --background", "M\xc3\xbasica" })
            fs::create_directories (folder.path() / name);
        // These folders exist, so the not-UTF-8 rows are refused for their names alone, not
        // because they are missing.
        for (const auto* name : foldersNotInUtf8)
            fs::create_directories (folder.path() / name);
        std::ofstream (folder.path() / "notes.txt") << "not a folder\n";
    }

    // Passed as the second argument to readStudioArguments: relative folders such as "Songs"
    // resolve against it, as the expected paths made by below show.
    std::string working() const { return folder.path().string(); }

    /** The text with "@" standing for the working folder. */
    std::string inWorkingFolder (std::string text) const
    {
        // Only the first "@" is replaced; no row holds two.
        if (const auto at = text.find ('@'); at != std::string::npos)
            text.replace (at, 1, working());
        return text;
    }

    std::vector<std::string> arguments() const
    {
        std::vector<std::string> list;
        for (const auto* argument : GetParam().arguments)
            list.push_back (inWorkingFolder (argument));
        return list;
    }

    // A nullptr name gives a default juce::File, which is what the launch must hold when no
    // library or folder was given.
    juce::File below (const char* name) const
    {
        return name == nullptr ? juce::File() : juce::File ((folder.path() / name).string());
    }

    // Members are built before the constructor body runs, so the folders the constructor creates
    // go into this one.
    tolv::studio::test::TemporaryFolder folder;
};

TEST_P (StudioArguments, GiveTheLaunchOrTheReasonTheyAreRefused)
{
    const auto& c = GetParam();

    if (c.refusal != nullptr)
    {
        try
        {
            // The result is discarded: only whether the call throws matters here.
            readStudioArguments (arguments(), working());
            // Reached only when nothing was thrown. An exception of any type other than
            // std::invalid_argument escapes the catch and fails the test on its own.
            ADD_FAILURE() << "accepted";
        }
        catch (const std::invalid_argument& error)
        {
            // The whole message is compared exactly, after "@" is replaced with this run's folder.
            EXPECT_EQ (error.what(), inWorkingFolder (c.refusal));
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
    // "/" as the working folder means the forwarded arguments must name their folders in full. For
    // example, a library given as "Songs" must come back as the same folder below the test's
    // folder, not below "/". The request is not compared after forwarding.
    const auto received = readStudioArguments (forwarded, "/");
    EXPECT_EQ (received.background, launch.background);
    EXPECT_EQ (received.library, launch.library);
    EXPECT_EQ (received.namedFolder, launch.namedFolder);
}

// Each case is named after its row, for example
// Table/StudioArguments.GiveTheLaunchOrTheReasonTheyAreRefused/FolderAlone.
INSTANTIATE_TEST_SUITE_P (Table, StudioArguments, ::testing::ValuesIn (argumentCases),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

// Packing and unpacking must return every argument byte for byte, including quotes, spaces, an
// empty argument and multi-byte UTF-8. An empty list must come back empty, not as one empty
// argument.
TEST (StudioForwardedArguments, KeepEveryArgumentWholeWhateverItHolds)
{
    juce::StringArray arguments { "--library", "/music/\"Quoted\" and spaced", "" };
    // Built through CharPointer_UTF8, so the juce::String holds decoded text. The expected
    // std::string holds the same bytes, so packing must encode the text as UTF-8 again.
    arguments.add (juce::String (juce::CharPointer_UTF8 ("/m\xc3\xbasica")));
    const std::vector<std::string> bytes { "--library", "/music/\"Quoted\" and spaced", "", "/m\xc3\xbasica" };
    EXPECT_EQ (unpackArguments (packArguments (arguments)), bytes);
    EXPECT_EQ (unpackArguments (packArguments ({})), std::vector<std::string>());
}

// A relative folder is as good as the working folder's name: the same rule holds for it.
TEST (StudioArgumentsInAWorkingFolder, WhoseNameIsNotUtf8RefuseARelativeLibraryOnly)
{
    // The working folder's own name carries a byte that is not UTF-8. A relative library joined to
    // it inherits that name; an absolute one does not.
    tolv::studio::test::TemporaryFolder folder;
    const auto working = folder.path() / "w\xe9";
    fs::create_directories (working / "Songs");

    try
    {
        readStudioArguments ({ "--library", "Songs" }, working.string());
        ADD_FAILURE() << "accepted";
    }
    catch (const std::invalid_argument& error)
    {
        // The refused path is the joined one, with the offending byte escaped as \xE9 in the
        // message.
        EXPECT_EQ (error.what(), "--library \"" + folder.path().string() + "/w\\xE9/Songs\": its name is not UTF-8 text, which the studio's settings cannot keep");
    }

    const auto songs = folder.path() / "Songs";
    fs::create_directories (songs);
    // The same working folder accepts an absolute library outside it, because nothing of the
    // working folder's name enters that path.
    EXPECT_EQ (readStudioArguments ({ "--library", songs.string() }, working.string()).library, juce::File (songs.string()));
}

} // namespace
