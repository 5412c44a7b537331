#pragma once

#include "DesktopOpener.h"

#include <juce_events/juce_events.h>

#include <functional>

/** Runs a request to the desktop (opening an address, showing a folder), which waits for
    xdg-open, on a short-lived thread of its own; when nothing opened, onFailure gets the reason
    later, on the message thread. */
inline void runDesktopRequest (std::function<tolv::app::DesktopOpenResult()> request,
                               std::function<void (const juce::String& problem)> onFailure)
{
    juce::Thread::launch ([request = std::move (request), onFailure = std::move (onFailure)]
    {
        const auto result = request();
        if (! result)
            juce::MessageManager::callAsync ([onFailure, problem = juce::String::fromUTF8 (result.problem.c_str())] { onFailure (problem); });
    });
}
