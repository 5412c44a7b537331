// The processor's start of the studio: once per prepare cycle, once for many instances prepared
// together, never when the user quit the studio or it already answers, and silently when the
// studio cannot be started. JUCE's message loop runs on a thread of its own, as a Linux host runs
// it beside the thread that prepares the plug-in; the studio is the stand-in.

#include "EndpointRegistry.h"
#include "PluginProcessor.h"
#include "StandInStudio.h"
#include "StudioInstance.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using tolv::app::test::ScopedEnvironment;

/** JUCE's message loop on a thread of its own for the life of the object. */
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

    /** Returns once every message posted before the call has been delivered. */
    static void drain()
    {
        auto delivered = std::make_shared<std::promise<void>>();
        auto done = delivered->get_future();
        juce::MessageManager::callAsync ([delivered] { delivered->set_value(); });
        ASSERT_EQ (done.wait_for (std::chrono::seconds (20)), std::future_status::ready);
    }

private:
    std::thread thread;
};

class StudioWakeTest : public tolv::app::test::StandInStudioTest
{
protected:
    ~StudioWakeTest() override
    {
        processors.clear();
        ::shm_unlink (velmoran::bridge::registryName().c_str());
    }

    TOLVBridgeProcessor& addProcessor()
    {
        processors.push_back (std::make_unique<TOLVBridgeProcessor>());
        return *processors.back();
    }

    static void prepare (TOLVBridgeProcessor& processor)
    {
        processor.setRateAndBufferSizeDetails (48000.0, 512);
        processor.prepareToPlay (48000.0, 512);
    }

    std::size_t studiosRunning() const { return processesRunning (studio()).size(); }

    ScopedEnvironment captureSpace { "VELMORAN_CAPTURE_NAMESPACE",
                                     ("tolv-test-" + std::to_string (::getpid()) + "-"
                                      + testing::UnitTest::GetInstance()->current_test_info()->name())
                                         .c_str() };
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    MessageLoop loop;
    std::vector<std::unique_ptr<TOLVBridgeProcessor>> processors;
};

TEST_F (StudioWakeTest, EachPrepareCycleStartsTheStudioAtMostOnce)
{
    auto& processor = addProcessor();

    prepare (processor);
    MessageLoop::drain();
    EXPECT_EQ (finishTheOnlyStudio().arguments, (std::vector<std::string> { studio().string(), "--background" }));

    prepare (processor);
    MessageLoop::drain();
    EXPECT_EQ (studiosRunning(), 0u) << "a second prepare without a release in between";

    processor.releaseResources();
    prepare (processor);
    MessageLoop::drain();
    finishTheOnlyStudio();
}

TEST_F (StudioWakeTest, ManyInstancesPreparedTogetherStartOneStudio)
{
    for (int i = 0; i < 4; ++i)
        prepare (addProcessor());

    MessageLoop::drain();
    EXPECT_EQ (studiosRunning(), 1u);
    EXPECT_TRUE (processors.front()->isCaptureConnected());
}

TEST_F (StudioWakeTest, NoStudioStartsWhenTheUserQuitItOrItAlreadyAnswers)
{
    writeMarker();
    prepare (addProcessor());
    MessageLoop::drain();
    EXPECT_EQ (studiosRunning(), 0u) << "the automatic-launch marker is present";

    std::filesystem::remove (marker());
    const auto runningStudio = tolv::app::StudioInstance::claim ([] (std::string) {});
    ASSERT_NE (runningStudio, nullptr);
    prepare (addProcessor());
    MessageLoop::drain();
    EXPECT_EQ (studiosRunning(), 0u) << "a studio answers on the user's channel";
}

TEST_F (StudioWakeTest, AStudioThatCannotStartLeavesTheHostUntouched)
{
    std::ofstream (studio(), std::ios::trunc) << "not a program\n";
    auto& processor = addProcessor();
    prepare (processor);
    MessageLoop::drain();

    EXPECT_EQ (studiosRunning(), 0u);
    EXPECT_TRUE (processor.isCaptureConnected());
    processor.releaseResources();
}
} // namespace
