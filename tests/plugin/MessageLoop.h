#pragma once

// JUCE's message loop on a thread of its own, as a Linux host runs it beside the thread that
// prepares the plug-in. The test's thread hands work to it and waits for the work to be done.

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

namespace tolv::plugin::test
{

/** Runs JUCE's message loop for the life of the object. Make it after the JUCE initialiser. */
class MessageLoop
{
public:
    MessageLoop()
    {
        std::promise<void> running;
        auto started = running.get_future();
        thread = std::thread ([&running] {
            auto* messages = juce::MessageManager::getInstance();
            messages->setCurrentThreadAsMessageThread();
            running.set_value();
            messages->runDispatchLoop();
        });
        started.wait();
    }

    ~MessageLoop()
    {
        juce::MessageManager::getInstance()->stopDispatchLoop();
        thread.join();
        juce::MessageManager::getInstance()->setCurrentThreadAsMessageThread();
    }

    MessageLoop (const MessageLoop&) = delete;
    MessageLoop& operator= (const MessageLoop&) = delete;

    /** Runs the work on the message thread, after every message posted before, and returns once
        it is done. */
    static void run (std::function<void()> work)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto finished = done->get_future();
        juce::MessageManager::callAsync ([work = std::move (work), done] {
            work();
            done->set_value();
        });
        ASSERT_EQ (finished.wait_for (std::chrono::seconds (20)), std::future_status::ready) << "the message thread is stuck";
    }

    /** Returns once every message posted before the call has been delivered. */
    static void drain()
    {
        run ([] {});
    }

private:
    std::thread thread;
};

} // namespace tolv::plugin::test
