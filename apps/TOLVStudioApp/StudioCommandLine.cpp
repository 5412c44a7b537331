/*
 * Parses the studio's command line into a StudioLaunch, checking on disk that each named folder
 * exists. It also packs and unpacks argument lists as NUL-terminated text, so a launch's options
 * can be passed on to another running instance. readStudioArguments looks for --help, -h or
 * --version anywhere first; these override everything else and skip all checks. Otherwise it walks
 * the arguments in order and throws std::invalid_argument with a readable reason at the first one
 * it refuses. forwardedArguments rebuilds a list from a parsed launch using absolute paths, so
 * parsing it again from another working folder finds the same folders.
 */
#include "StudioCommandLine.h"

#include "StudioStateSettings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace
{

using tolv::app::settings::keepsPath;
using tolv::app::settings::printablePath;

std::invalid_argument refused (const juce::String& why)
{
    return std::invalid_argument (why.toStdString());
}

juce::String shown (const std::string& argument)
{
    return printablePath (argument).quoted();
}

/** The existing folder the text names, made absolute; refused with the system's reason when it
    names none, and when its path is not UTF-8 text. What is refused is quoted after the label (the
    option, or nothing). */
juce::File existingFolder (const juce::String& label, const std::string& text, const std::string& workingFolder)
{
    const auto prefix = label.isEmpty() ? juce::String() : label + " ";
    // text is never empty here: takeLibrary refuses empty text and readStudioArguments rejects an
    // empty argument first, since front() on an empty string is undefined.
    const bool absolute = text.front() == '/';
    const auto path = absolute ? text : workingFolder + "/" + text;

    // The path joined from the working folder is checked with keepsPath before it becomes a
    // juce::File.
    if (! keepsPath (path))
        throw refused (prefix + shown (path) + ": " + tolv::app::settings::unkeptPathReason);

    const auto named = juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
    const auto folder = absolute ? juce::File (named) : juce::File (juce::String::fromUTF8 (workingFolder.c_str())).getChildFile (named);
    // stat follows symbolic links, so a link to a folder counts as a folder. A path that exists
    // but is not a folder reports ENOTDIR's message.
    struct stat status {};
    const int error = ::stat (folder.getFullPathName().toRawUTF8(), &status) != 0 ? errno
                    : S_ISDIR (status.st_mode)                                    ? 0
                                                                                  : ENOTDIR;
    if (error != 0)
        throw refused (prefix + folder.getFullPathName().quoted() + ": " + juce::String (std::strerror (error)));
    return folder;
}

void takeLibrary (StudioLaunch& launch, const std::string& text, const std::string& workingFolder)
{
    // A second --library is refused, whether given as "--library X" or "--library=X".
    if (launch.library != juce::File())
        throw refused ("--library was given more than once");
    // Reached by "--library=" and by --library given as the last argument.
    if (text.empty())
        throw refused ("--library needs a folder");
    launch.library = existingFolder ("--library", text, workingFolder);
}

bool isOption (const std::string& argument)
{
    // A lone "-" is not an option, so it is taken as a folder name.
    return argument.starts_with ('-') && argument != "-";
}

bool given (const std::vector<std::string>& arguments, std::string_view option)
{
    return std::find (arguments.begin(), arguments.end(), option) != arguments.end();
}

} // namespace

StudioLaunch readStudioArguments (const std::vector<std::string>& arguments, const std::string& workingFolder)
{
    StudioLaunch launch;

    // These are found anywhere, so "--library nowhere --help" requests help without checking the
    // folder.
    if (given (arguments, "--help") || given (arguments, "-h"))
        launch.request = StudioLaunch::Request::help;
    else if (given (arguments, "--version"))
        launch.request = StudioLaunch::Request::version;

    if (launch.request != StudioLaunch::Request::start)
        return launch;

    constexpr std::string_view libraryWithValue = "--library=";

    for (std::size_t i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];

        if (argument == "--background")
            launch.background = true;
        else if (argument == "--library")
            takeLibrary (launch, i + 1 < arguments.size() ? arguments[++i] : std::string(), workingFolder);
        else if (argument.starts_with (libraryWithValue))
            takeLibrary (launch, argument.substr (libraryWithValue.size()), workingFolder);
        else if (isOption (argument))
            throw refused ("unknown option " + shown (argument));
        else if (argument.empty())
            throw refused ("an empty argument names no folder");
        else if (launch.namedFolder != juce::File())
            throw refused (shown (argument) + ": only one folder may be given alone");
        else
            launch.namedFolder = existingFolder ({}, argument, workingFolder);
    }

    return launch;
}

std::string currentWorkingFolder()
{
    std::vector<char> buffer (4096);

    // getcwd fails with ERANGE when the buffer is too small, so the buffer doubles from 4096 until
    // the path fits. Any other failure, such as a removed working folder, falls back to "/".
    while (::getcwd (buffer.data(), buffer.size()) == nullptr)
    {
        if (errno != ERANGE)
            return "/";
        buffer.resize (buffer.size() * 2);
    }

    return buffer.data();
}

juce::StringArray forwardedArguments (const StudioLaunch& launch)
{
    juce::StringArray arguments;

    if (launch.background)
        arguments.add ("--background");
    // Emitted as two elements, the option and its absolute path, which is the spaced form
    // readStudioArguments accepts.
    if (launch.library != juce::File())
        arguments.addArray ({ "--library", launch.library.getFullPathName() });
    if (launch.namedFolder != juce::File())
        arguments.add (launch.namedFolder.getFullPathName());

    return arguments;
}

std::string packArguments (const juce::StringArray& arguments)
{
    std::string message;

    for (const auto& argument : arguments)
        message.append (argument.toStdString()).push_back ('\0');

    return message;
}

std::vector<std::string> unpackArguments (const std::string& message)
{
    std::vector<std::string> arguments;

    for (std::size_t start = 0; start < message.size();)
    {
        // Without a final NUL, find returns npos and min clamps it to the size, so the last
        // argument is still taken. An empty message yields no arguments, and two adjacent NULs
        // yield an empty argument.
        const auto end = std::min (message.find ('\0', start), message.size());
        arguments.push_back (message.substr (start, end - start));
        start = end + 1;
    }

    return arguments;
}

juce::String studioUsage (const juce::String& programName)
{
    return "Usage: " + programName + " [--library FOLDER] [--background]\n"
           "       " + programName + " --help | --version\n"
           "\n"
           "Starts VORN DRAVLIN, which keeps the best and the newest mix of every song you play back in\n"
           "your DAW, or hands these options to the VORN DRAVLIN that already runs for you.\n"
           "\n"
           "  --library FOLDER  make FOLDER, an existing folder, the library (a relative FOLDER is\n"
           "                    taken from the current folder)\n"
           "  --background      show no window while a library is set\n"
           "  -h, --help        print this help and exit\n"
           "  --version         print the version and exit\n"
           "\n"
           "A folder given alone, as a file manager passes it, shows the window unless it is the\n"
           "library already.\n";
}
