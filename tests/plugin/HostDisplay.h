#pragma once

namespace tolv::plugin::test
{

/** Does what a host does for the plug-ins in its process before it shows their windows: JUCE,
    built as a plug-in, leaves Xlib's thread support and error handling to the host. An X error
    (a window property that a display without a window manager does not know) then does not end
    the process. Call it once, before the first window. */
void setUpHostDisplay();

} // namespace tolv::plugin::test
