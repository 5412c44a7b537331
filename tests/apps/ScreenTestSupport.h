#pragma once

// Support for tests that show real windows on a display of their own (Xvfb through with-xvfb.sh):
// JUCE's X error handlers, programs run while this process keeps answering the display, the
// screen read back with ImageMagick, and the windows and controls a test looks for.

#include "MessagePump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace tolv::app::test
{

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

inline const StandaloneMarker standaloneMarker;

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

    // A program that never ends is a failure, never a success: its status is not known.
    int status = 0;
    bool ended = false;
    if (! pumpMessagesUntil ([&] { return ended = ended || ::waitpid (child, &status, WNOHANG) == child; }))
    {
        ::kill (child, SIGKILL);
        ::waitpid (child, &status, 0);
        return -1;
    }
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

/** The whole screen as the display server shows it, also kept in the file. */
inline juce::Image screenshot (const juce::File& file)
{
    file.deleteFile();
    if (runWhilePumping ({ "/usr/bin/import", "-window", "root", file.getFullPathName().toStdString() }) != 0)
        return {};
    return juce::ImageFileFormat::loadFrom (file);
}

/** The display server's focused window, as xdotool names it; scratch is a file the answer may
    be written to. */
inline std::string focusedWindow (const std::string& scratch)
{
    if (runWhilePumping ({ "sh", "-c", "xdotool getwindowfocus > '" + scratch + "'" }) != 0)
        return {};
    std::ifstream in (scratch);
    std::string id;
    in >> id;
    return id;
}

/** Clicks with the pointer at a point of the screen. */
inline bool clickAt (juce::Point<int> point)
{
    return runWhilePumping ({ "xdotool", "mousemove", std::to_string (point.x), std::to_string (point.y), "click", "1" }) == 0;
}

/** The first window on the desktop of this type that satisfies the test, or nullptr. */
template <typename WindowType>
WindowType* findWindow (const std::function<bool (WindowType&)>& test = {})
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = dynamic_cast<WindowType*> (desktop.getComponent (i)); window != nullptr && (! test || test (*window)))
            return window;
    return nullptr;
}

/** The first component below the root (itself excluded) of this type that satisfies the test. */
template <typename ComponentType>
ComponentType* findInside (juce::Component& root, const std::function<bool (ComponentType&)>& test = {})
{
    for (auto* child : root.getChildren())
    {
        if (auto* found = dynamic_cast<ComponentType*> (child); found != nullptr && (! test || test (*found)))
            return found;
        if (auto* found = findInside<ComponentType> (*child, test))
            return found;
    }
    return nullptr;
}

/** The message box or alert window with this title, once it is shown (within a few seconds). */
inline juce::AlertWindow* waitForAlert (const juce::String& title)
{
    juce::AlertWindow* alert = nullptr;
    pumpMessagesUntil ([&] {
        alert = findWindow<juce::AlertWindow> ([&] (juce::AlertWindow& window) { return window.getName() == title && window.isShowing(); });
        return alert != nullptr;
    }, std::chrono::seconds (10));
    return alert;
}

/** The message of a message box: JUCE keeps it only in the accessible description, after the
    title and ". ". */
inline juce::String messageOf (const juce::AlertWindow& alert)
{
    return alert.getDescription().fromFirstOccurrenceOf (alert.getName() + ". ", false, false);
}

/** The button of this text inside the component, or nullptr. */
inline juce::Button* buttonIn (juce::Component& root, const juce::String& text)
{
    return findInside<juce::Button> (root, [&] (juce::Button& button) { return button.getButtonText() == text; });
}

/** Presses the alert's button of this text and waits until the alert has gone. */
inline bool answerAlert (juce::AlertWindow& alert, const juce::String& buttonText)
{
    auto* button = buttonIn (alert, buttonText);
    if (button == nullptr)
        return false;
    juce::Component::SafePointer<juce::Component> shown (&alert);
    button->triggerClick();
    return pumpMessagesUntil ([&] { return shown == nullptr; }, std::chrono::seconds (10));
}

} // namespace tolv::app::test
