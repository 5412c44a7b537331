#pragma once

// What the studio needs of the desktop session on this platform beyond its GUI framework: whether
// the desktop shows status icons at all, the session's requests to end the program (Ctrl-C in a
// terminal, SIGTERM when the user logs out), and the display server's events delivered on time.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tolv::app
{

/** True when a system tray owns the desktop's tray selection on the default screen. Several
    common desktops have none by default; then a status icon would be nowhere to be seen. */
bool desktopHasSystemTray();

/** When the X server goes away (a virtual display ended with Ctrl-C along with the studio, a
    session torn down), Xlib would end the process on the spot, in the middle of whatever it was
    writing. This lets the failing call return instead: the framework has already asked its
    message loop to stop, and the program then ends in its usual order, without a display.
    Message thread only, after the framework has opened its display. */
void endInOrderWhenTheDisplayIsLost();

/**
    Delivers the display server's events that wait unread in the framework's queue.

    The framework reads events when its connection to the server has new bytes. Its own questions
    to the server (which window has the focus, where the pointer is, whether a drawing reached the
    screen) read whatever arrived meanwhile, events included, into the connection's queue; those
    events then wait there until the next event arrives. A click or a key press could go
    unanswered until the mouse moved, and in a window that nobody touches, for good. While this
    exists, such events are delivered within a display refresh.

    Only the program's windows ask such questions, and each window wakes the program at every
    display refresh whatever this does: this looks for waiting events at those refreshes (of every
    window of the program, a menu's too) and wakes the program on its own for nothing. Without a
    window it sleeps; the status icon is no window of the framework's (it reads a connection of
    its own), so a studio running hidden sleeps. A window or menu made while there is none is found
    at the next event the server sends, or at once when whoever makes it calls wake(). Message
    thread only, while the framework's display is open; without a display it does nothing.
*/
class DisplayEventDelivery final : private juce::Timer,
                                   private juce::ComponentPeer::VBlankListener
{
public:
    DisplayEventDelivery();
    ~DisplayEventDelivery() override;

    DisplayEventDelivery (const DisplayEventDelivery&) = delete;
    DisplayEventDelivery& operator= (const DisplayEventDelivery&) = delete;

    /** Delivers the waiting events now rather than at the next refresh. */
    void deliverWaitingEvents();

    /** Looks for the program's windows: one has been made, or is about to be. */
    void wake();

    /** Whether it wakes the program on its own now (only for a moment after wake()). */
    bool wakesOnItsOwn() const { return isTimerRunning(); }

    /** How many display refreshes of the program's windows it has looked at. */
    long refreshesLookedAt() const { return refreshes; }

private:
    void timerCallback() override;
    void onVBlank() override;
    void followWindows();

    unsigned long doorbell = 0; ///< a window of this program's own that only receives the nudges
    int connectionWatch = -1;   ///< the framework's connection to the server, as a descriptor of our own
    long refreshes = 0;
};

/**
    Turns SIGINT and SIGTERM into one call on the message thread.

    The handlers stay installed for the life of the object, so a second signal while the program
    ends only repeats a request that is already being served: it never kills the process in the
    middle of writing a file. The handlers restart interrupted system calls. Message thread only.
*/
class TerminationSignalWatch
{
public:
    explicit TerminationSignalWatch (std::function<void()> onRequest);
    ~TerminationSignalWatch();

    TerminationSignalWatch (const TerminationSignalWatch&) = delete;
    TerminationSignalWatch& operator= (const TerminationSignalWatch&) = delete;

private:
    void drain();

    std::function<void()> onRequest;
    int readEnd = -1;
    int writeEnd = -1;
};

} // namespace tolv::app
