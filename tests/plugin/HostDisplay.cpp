#include "HostDisplay.h"

// Kept apart from JUCE's headers: Xlib's macros clash with their names.
#include <X11/Xlib.h>

namespace tolv::plugin::test
{

void setUpHostDisplay()
{
    static const bool done = [] {
        XInitThreads();
        XSetErrorHandler ([] (Display*, XErrorEvent*) { return 0; });
        return true;
    }();
    static_cast<void> (done);
}

} // namespace tolv::plugin::test
