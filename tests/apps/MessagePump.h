#pragma once

// Runs the message loop of a test's own JUCE initialiser until something has happened. Modal
// loops are off in this build, so the loop is stepped through the Linux message queue's own call.

#include <juce_events/juce_events.h>

#include <chrono>
#include <functional>
#include <thread>

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace tolv::app::test
{

/** Dispatches messages until done() holds or the time limit passes; returns whether done() was
    seen to hold. It is not asked again after it held: a condition on the display server's state
    (where its focus is) may pass by, and asking twice made a met condition read as missed. */
inline bool pumpMessagesUntil (const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds (20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;)
    {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

} // namespace tolv::app::test
