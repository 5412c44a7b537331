// The processor's start of the studio: once per prepare cycle, once for many instances prepared
// together, never when the user quit the studio or it already answers, and silently when the
// studio cannot be started. JUCE's message loop runs on a thread of its own, as a Linux host runs
// it beside the thread that prepares the plug-in; the studio is the stand-in.

#include "MessageLoop.h"
#include "PluginProcessor.h"
#include "ScopedCaptureNamespace.h"
#include "StandInStudio.h"
#include "StudioInstance.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace
{

using tolv::plugin::test::MessageLoop;

class StudioWakeTest : public tolv::app::test::StandInStudioTest
{
protected:
    ~StudioWakeTest() override
    {
        processors.clear();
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

    tolv::testing::ScopedCaptureNamespace captureSpace { "tolv-test-" + std::to_string (::getpid()) + "-"
                                                         + testing::UnitTest::GetInstance()->current_test_info()->name() };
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
