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

/** Dispatches messages until done() holds or the time limit passes; returns done(). */
inline bool pumpMessagesUntil (const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds (20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (! done() && std::chrono::steady_clock::now() < deadline)
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
    return done();
}

} // namespace tolv::app::test
