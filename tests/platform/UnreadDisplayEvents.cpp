// The framework's display classes are declared only with its X headers, before its first include.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "UnreadDisplayEvents.h"

#include <X11/Xlib.h>

namespace tolv::app::test
{

void putUnreadClick (juce::Component& component, juce::Point<int> position)
{
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    const auto screen = component.localPointToGlobal (position);

    XEvent press {};
    press.xbutton.type = ButtonPress;
    press.xbutton.display = display;
    press.xbutton.window = reinterpret_cast<::Window> (component.getWindowHandle());
    press.xbutton.root = DefaultRootWindow (display);
    press.xbutton.x = position.x;
    press.xbutton.y = position.y;
    press.xbutton.x_root = screen.x;
    press.xbutton.y_root = screen.y;
    press.xbutton.button = Button1;
    press.xbutton.same_screen = True;

    XEvent release = press;
    release.xbutton.type = ButtonRelease;
    release.xbutton.state = Button1Mask;

    // Each goes to the head of the queue: the press ends up first.
    juce::XWindowSystemUtilities::ScopedXLock lock;
    XPutBackEvent (display, &release);
    XPutBackEvent (display, &press);
}

} // namespace tolv::app::test
