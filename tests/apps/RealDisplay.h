#pragma once

// For tests that show real windows on a display of their own (with-xvfb.sh): run a program such
// as xdotool or ImageMagick while this process keeps its message loop going, read the screen
// back, and let JUCE install its X error handlers as a standalone application does.

#include "MessagePump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace tolv::app::test
{

/** Runs a program to its end while this process keeps dispatching its messages (and so keeps
    painting and answering the display server). Returns the exit status, or -1. */
inline int runWhilePumping (std::vector<std::string> arguments)
{
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back (argument.data());
    argv.push_back (nullptr);

    pid_t child = -1;
    if (::posix_spawnp (&child, argv.front(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;

    int status = 0;
    pumpMessagesUntil ([&] { return ::waitpid (child, &status, WNOHANG) == child; });
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

/** The whole screen as the display server shows it. */
inline juce::Image screenshot (const juce::File& file)
{
    file.deleteFile();
    if (runWhilePumping ({ "/usr/bin/import", "-window", "root", file.getFullPathName().toStdString() }) != 0)
        return {};
    return juce::ImageFileFormat::loadFrom (file);
}

/** JUCE installs its X error handlers only in a standalone application; without them Xlib's
    default handler ends the process at the first BadAtom, which a display without a window
    manager gives. Marking the process as one (before JUCE starts) installs them. */
struct StandaloneMarker
{
    StandaloneMarker()
    {
        if (juce::JUCEApplicationBase::createInstance == nullptr)
            juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; };
    }
};

} // namespace tolv::app::test
