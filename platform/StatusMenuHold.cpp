// The framework's X declarations come with its module only when asked for before its first include.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "StatusMenuHold.h"

#include <X11/Xlib.h>

namespace tolv::app
{
namespace
{
    Display* frameworkDisplay()
    {
        auto* system = juce::XWindowSystem::getInstanceWithoutCreating();
        return system != nullptr ? system->getDisplay() : nullptr;
    }

    long eventMaskOf (Display* display, ::Window window)
    {
        XWindowAttributes attributes {};
        return XGetWindowAttributes (display, window, &attributes) != 0 ? attributes.your_event_mask : 0;
    }

    bool isProgramWindow (::Window window)
    {
        for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
            if ((::Window) juce::ComponentPeer::getPeer (i)->getNativeHandle() == window)
                return true;
        return false;
    }

    // A window's move that arrived before the windows were quietened, other than the menu's own.
    Bool isMoveOfAnotherWindow (Display*, XEvent* event, XPointer menuWindow)
    {
        return event->type == ConfigureNotify && event->xconfigure.window != (::Window) menuWindow;
    }
} // namespace

StatusMenuHold::StatusMenuHold (juce::Component& menuToHold)
    : menu (&menuToHold)
{
    auto* display = frameworkDisplay();
    const auto menuWindow = (::Window) menuToHold.getWindowHandle();

    if (display == nullptr || menuWindow == 0)
        return;

    juce::XWindowSystemUtilities::ScopedXLock lock;
    const auto root = DefaultRootWindow (display);

    // The framework hears of the moves of every top-level window through the root window.
    rootEventMask = eventMaskOf (display, root);
    XSelectInput (display, root, rootEventMask & ~SubstructureNotifyMask);

    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
    {
        auto* peer = juce::ComponentPeer::getPeer (i);
        const auto window = (::Window) peer->getNativeHandle();

        if (window == menuWindow || (peer->getStyleFlags() & juce::ComponentPeer::windowHasTitleBar) == 0)
            continue;

        quieted.push_back ({ window, eventMaskOf (display, window) });
        XSelectInput (display, window, quieted.back().eventMask & ~StructureNotifyMask);
    }

    XSync (display, False);
    XEvent event;
    while (XCheckIfEvent (display, &event, isMoveOfAnotherWindow, (XPointer) menuWindow))
    {
    }

    XGrabPointer (display, menuWindow, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask,
                  GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
    XFlush (display);

    holding = true;
    presses = juce::Desktop::getInstance().getMouseButtonClickCounter();
    startTimerHz (20);
}

StatusMenuHold::~StatusMenuHold()
{
    stopTimer();
    auto* display = frameworkDisplay();

    if (display == nullptr || ! holding)
        return;

    juce::XWindowSystemUtilities::ScopedXLock lock;
    XUngrabPointer (display, CurrentTime);
    XSelectInput (display, DefaultRootWindow (display), rootEventMask);

    // A window's own news of its place, which makes the framework look where it is now.
    for (const auto& [window, eventMask] : quieted)
    {
        if (! isProgramWindow (window))
            continue;

        XSelectInput (display, window, eventMask);
        XEvent moved {};
        moved.xconfigure.type = ConfigureNotify;
        moved.xconfigure.display = display;
        moved.xconfigure.event = moved.xconfigure.window = window;
        XSendEvent (display, window, False, StructureNotifyMask, &moved);
    }

    XFlush (display);
}

// The pointer is the menu's: a press anywhere reaches it, one outside it on no part of it.
void StatusMenuHold::timerCallback()
{
    auto& desktop = juce::Desktop::getInstance();

    if (menu == nullptr || desktop.getMouseButtonClickCounter() == presses)
        return;

    presses = desktop.getMouseButtonClickCounter();

    if (! menu->getScreenBounds().contains (desktop.getMousePosition()))
        juce::PopupMenu::dismissAllActiveMenus();
}

} // namespace tolv::app
