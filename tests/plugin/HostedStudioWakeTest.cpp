// The built bundle in the test host starts the studio (the stand-in) from its own message
// thread, as it would in a DAW: once per prepare cycle, detached from the host.

#include "HostedPlugin.h"
#include "ScopedCaptureNamespace.h"
#include "StandInStudio.h"

#include <gtest/gtest.h>

namespace
{

class HostedStudioWakeTest : public tolv::app::test::StandInStudioTest
{
protected:
    ~HostedStudioWakeTest() override
    {
        host.reset();
    }

    /** The one stand-in recorded after those already known, ended. */
    tolv::app::test::StandInRecord finishTheNextStudio (std::size_t alreadyRecorded)
    {
        awaitRecords ([alreadyRecorded] (const std::vector<pid_t>& recorded) { return recorded.size() > alreadyRecorded; });
        const auto recorded = recordedStudios();
        EXPECT_EQ (recorded.size(), alreadyRecorded + 1);
        return finishTheOnlyStudio();
    }

    tolv::testing::ScopedCaptureNamespace captureSpace { "tolv-test-" + std::to_string (::getpid()) + "-"
                                                         + testing::UnitTest::GetInstance()->current_test_info()->name() };
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::unique_ptr<tolv::tools::HostedPlugin> host =
        std::make_unique<tolv::tools::HostedPlugin> (juce::File (TOLV_BRIDGE_BUNDLE), 48000.0, 256);
};

TEST_F (HostedStudioWakeTest, EveryPrepareCycleOfTheBundleStartsTheStudioInTheBackground)
{
    host->prepare();
    const auto first = finishTheNextStudio (0);
    EXPECT_EQ (first.arguments, (std::vector<std::string> { studio().string(), "--background" }));
    EXPECT_NE (first.number ("ppid"), ::getpid());
    EXPECT_NE (first.number ("sid"), ::getsid (0));
    EXPECT_EQ (first.descriptors, (std::vector<std::string> { "0 /dev/null", "1 /dev/null", "2 /dev/null" }));

    host->release();
    host->prepare();
    finishTheNextStudio (1);
}
} // namespace
