#pragma once

// The studio's command line read as options: "--library FOLDER" (or "--library=FOLDER"),
// "--background", "--help" ("-h") and "--version", and at most one folder given alone, as a file
// manager opens a folder with a program. Folders are made absolute against the launch's working
// folder, so a running studio, whose working folder differs, finds the same one. Arguments are
// read as the bytes the system gives: a folder whose path is not UTF-8 text is refused, since the
// settings could not keep it (the next start would look for another folder).

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

/** What one launch asks for. */
struct StudioLaunch
{
    enum class Request
    {
        start,
        help,
        version
    };

    Request request = Request::start;
    bool background = false;
    juce::File library;      // an existing folder; juce::File() when "--library" is not given
    juce::File namedFolder;  // the folder given alone, or juce::File()
};

/** Reads a launch's arguments (without the program's name) in the launch's working folder, all as
    the system's bytes. "--help" or "--version" anywhere asks for that alone. Throws
    std::invalid_argument, whose text says which argument was not accepted and why, for an unknown
    option, a missing, repeated or empty "--library", a folder that is not an existing folder or
    whose path is not UTF-8 text, and a second folder given alone. */
StudioLaunch readStudioArguments (const std::vector<std::string>& arguments, const std::string& workingFolder);

/** The working folder of this process as the system's bytes ("/" when it has none). */
std::string currentWorkingFolder();

/** The arguments that hand the launch to a running studio, its folders absolute. */
juce::StringArray forwardedArguments (const StudioLaunch& launch);

/** Arguments as one message for the studio's channel, each ended by a NUL byte, and back (as the
    bytes they were, for readStudioArguments to check again). */
std::string packArguments (const juce::StringArray& arguments);
std::vector<std::string> unpackArguments (const std::string& message);

/** The text "--help" prints for the program of this name. */
juce::String studioUsage (const juce::String& programName);
