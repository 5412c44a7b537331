// The framework's X declarations come with its module only when asked for before its first include.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "DesktopSession.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tolv::app
{
namespace
{
    // The write end of the current watch's pipe; the handler may do nothing but write to it.
    std::atomic<int> signalPipe { -1 };

    extern "C" void onTerminationSignal (int)
    {
        const int savedErrno = errno;
        const char byte = 1;

        if (const int fd = signalPipe.load(); fd >= 0)
            [[maybe_unused]] auto written = ::write (fd, &byte, 1);

        errno = savedErrno;
    }

    void setSignalHandler (int signal, void (*handler) (int))
    {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = SA_RESTART;
        sigemptyset (&action.sa_mask);
        ::sigaction (signal, &action, nullptr);
    }
} // namespace

void endInOrderWhenTheDisplayIsLost()
{
    if (auto* display = juce::XWindowSystem::getInstance()->getDisplay())
        XSetIOErrorExitHandler (display, [] (Display*, void*) {}, nullptr);
}

//==============================================================================
namespace
{
    Display* frameworkDisplay()
    {
        auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
        return system != nullptr ? system->getDisplay() : nullptr;
    }
} // namespace

DisplayEventDelivery::DisplayEventDelivery()
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();

    if (display == nullptr)
        return;

    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XSetWindowAttributes attributes {};
        doorbell = XCreateWindow (display, DefaultRootWindow (display), -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &attributes);
    }

    // The framework reads the connection whenever it has bytes; this only learns that it had.
    connectionWatch = ::fcntl (ConnectionNumber (display), F_DUPFD_CLOEXEC, 0);
    if (connectionWatch >= 0)
        juce::LinuxEventLoop::registerFdCallback (connectionWatch, [this] (int) { followWindows(); });

    wake();
}

DisplayEventDelivery::~DisplayEventDelivery()
{
    if (connectionWatch >= 0)
    {
        juce::LinuxEventLoop::unregisterFdCallback (connectionWatch);
        ::close (connectionWatch);
    }

    stopTimer();
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        juce::ComponentPeer::getPeer (i)->removeVBlankListener (this);

    if (auto* display = frameworkDisplay(); display != nullptr && doorbell != 0)
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XDestroyWindow (display, doorbell);
        XFlush (display);
    }
}

// A window being made may not be on the desktop yet: the look is repeated once it has been.
void DisplayEventDelivery::wake()
{
    followWindows();
    if (doorbell != 0)
        startTimer (20);
}

void DisplayEventDelivery::timerCallback()
{
    stopTimer();
    deliverWaitingEvents();
    followWindows();
}

void DisplayEventDelivery::onVBlank()
{
    ++refreshes;
    deliverWaitingEvents();
    followWindows();
}

// Listening to every window, so that the refreshes go on while any one is left; a window listened
// to already is not added twice.
void DisplayEventDelivery::followWindows()
{
    if (doorbell == 0)
        return;

    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        juce::ComponentPeer::getPeer (i)->addVBlankListener (this);
}

// Any event that reaches the connection makes the framework read the whole queue; one sent to a
// window it does not know it then ignores.
void DisplayEventDelivery::deliverWaitingEvents()
{
    auto* display = frameworkDisplay();

    if (display == nullptr || doorbell == 0)
        return;

    juce::XWindowSystemUtilities::ScopedXLock lock;

    if (XEventsQueued (display, QueuedAlready) == 0)
        return;

    XEvent nudge {};
    nudge.xclient.type = ClientMessage;
    nudge.xclient.window = doorbell;
    nudge.xclient.format = 32;
    XSendEvent (display, doorbell, False, NoEventMask, &nudge);
    XFlush (display);
}

bool desktopHasSystemTray()
{
    Display* display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return false;

    const auto selection = "_NET_SYSTEM_TRAY_S" + std::to_string (DefaultScreen (display));
    const Atom atom = XInternAtom (display, selection.c_str(), False);
    const bool owned = atom != None && XGetSelectionOwner (display, atom) != None;
    XCloseDisplay (display);
    return owned;
}

TerminationSignalWatch::TerminationSignalWatch (std::function<void()> onRequestToCall)
    : onRequest (std::move (onRequestToCall))
{
    int ends[2];

    if (::pipe2 (ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error (errno, std::generic_category(), "pipe2");

    readEnd = ends[0];
    writeEnd = ends[1];
    signalPipe.store (writeEnd);

    juce::LinuxEventLoop::registerFdCallback (readEnd, [this] (int) { drain(); });
    setSignalHandler (SIGINT, onTerminationSignal);
    setSignalHandler (SIGTERM, onTerminationSignal);
}

TerminationSignalWatch::~TerminationSignalWatch()
{
    // The handlers stay: a signal from now on is noted in a pipe nobody reads, and the program
    // goes on ending in order. The pipe stays open for the rest of the process: a handler on
    // another thread may still hold its write end, which must never name a reused descriptor,
    // and a closed read end would turn that write into SIGPIPE.
    signalPipe.store (-1);
    juce::LinuxEventLoop::unregisterFdCallback (readEnd);
}

void TerminationSignalWatch::drain()
{
    char bytes[64];
    bool requested = false;

    while (::read (readEnd, bytes, sizeof (bytes)) > 0)
        requested = true;

    if (requested && onRequest)
        onRequest();
}

} // namespace tolv::app
