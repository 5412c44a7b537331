#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tolv::app::test
{

/** Puts a click at a point of the component's window into the framework's display connection as
    one of its own questions to the server would: read into the queue, with nothing new on the
    connection to say so. Message thread only. */
void putUnreadClick (juce::Component& component, juce::Point<int> position);

} // namespace tolv::app::test
