#include "StudioCommandLine.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace
{

std::invalid_argument refused (const juce::String& why)
{
    return std::invalid_argument (why.toStdString());
}

/** The existing folder the text names, made absolute; refused with the system's reason when it
    names none. What is refused is quoted after the label (the option, or nothing). */
juce::File existingFolder (const juce::String& label, const juce::String& text, const juce::File& workingFolder)
{
    const auto folder = workingFolder.getChildFile (text);
    struct stat status {};
    const int error = ::stat (folder.getFullPathName().toRawUTF8(), &status) != 0 ? errno
                    : S_ISDIR (status.st_mode)                                    ? 0
                                                                                  : ENOTDIR;
    if (error != 0)
        throw refused ((label.isEmpty() ? juce::String() : label + " ") + folder.getFullPathName().quoted() + ": "
                       + juce::String (std::strerror (error)));
    return folder;
}

void takeLibrary (StudioLaunch& launch, const juce::String& text, const juce::File& workingFolder)
{
    if (launch.library != juce::File())
        throw refused ("--library was given more than once");
    if (text.isEmpty())
        throw refused ("--library needs a folder");
    launch.library = existingFolder ("--library", text, workingFolder);
}

bool isOption (const juce::String& argument)
{
    return argument.startsWith ("-") && argument != "-";
}

} // namespace

StudioLaunch readStudioArguments (const juce::StringArray& arguments, const juce::File& workingFolder)
{
    StudioLaunch launch;

    if (arguments.contains ("--help") || arguments.contains ("-h"))
        launch.request = StudioLaunch::Request::help;
    else if (arguments.contains ("--version"))
        launch.request = StudioLaunch::Request::version;

    if (launch.request != StudioLaunch::Request::start)
        return launch;

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];

        if (argument == "--background")
            launch.background = true;
        else if (argument == "--library")
            takeLibrary (launch, i + 1 < arguments.size() ? arguments[++i] : juce::String(), workingFolder);
        else if (argument.startsWith ("--library="))
            takeLibrary (launch, argument.fromFirstOccurrenceOf ("=", false, false), workingFolder);
        else if (isOption (argument))
            throw refused ("unknown option " + argument.quoted());
        else if (argument.isEmpty())
            throw refused ("an empty argument names no folder");
        else if (launch.namedFolder != juce::File())
            throw refused (argument.quoted() + ": only one folder may be given alone");
        else
            launch.namedFolder = existingFolder ({}, argument, workingFolder);
    }

    return launch;
}

juce::StringArray forwardedArguments (const StudioLaunch& launch)
{
    juce::StringArray arguments;

    if (launch.background)
        arguments.add ("--background");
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

juce::StringArray unpackArguments (const std::string& message)
{
    juce::StringArray arguments;

    for (std::size_t start = 0; start < message.size();)
    {
        const auto end = std::min (message.find ('\0', start), message.size());
        arguments.add (juce::String::fromUTF8 (message.data() + start, static_cast<int> (end - start)));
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
