// A studio of this build and a launch of an earlier build, in either order, as an update, an old
// build tree, launcher or autostart entry starts them: one studio runs, and the launch that comes
// second hands it the command line and ends, so that no second studio reads the rings. The
// earlier build's launch runs in a process of its own and looks only where that build looked.

#include "EndpointRegistry.h"
#include "PrivateMachine.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{
using namespace tolv::app::test;

struct EarlierCase
{
    const char* name;
    const char* build;  // "home": the two builds before this one; "runtime": the builds before those
    bool login;         // the login's runtime folder /run/user/<uid> is there
    bool earlierFirst;  // the earlier build's studio runs first, as before an update; else this build's
    bool listening;     // the first studio answers on its channel (an earlier one may not yet)
};

class EarlierBuilds : public StudioInstanceTest, public ::testing::WithParamInterface<EarlierCase>
{
protected:
    std::string launchOf (bool earlierBuild, const std::string& commandLine)
    {
        if (! earlierBuild)
            return launch (commandLine);

        std::vector<std::string> as { "/usr/bin/env", std::string ("TOLV_EARLIER_BUILD=") + GetParam().build };
        if (! GetParam().listening)
            as.push_back ("TOLV_EARLIER_STUDIO_SILENT=1");
        return launch (commandLine, as);
    }

    // Where the earlier build's plug-in asked whether a studio runs.
    fs::path earlierChannel() const
    {
        auto registry = velmoran::bridge::registryName();
        std::replace (registry.begin(), registry.end(), '/', '-');
        const auto place = std::string (GetParam().build) == "home" ? studioFolder()
                         : GetParam().login                         ? PrivateMachine::runtimeFolder()
                                                                    : fs::path ("/tmp/tolv-" + user());
        return place / ("tolv-studio" + registry + ".socket");
    }
};

TEST_P (EarlierBuilds, OneStudioRunsWhicheverBuildStartsFirstAndTheOtherHandsItsCommandLineOver)
{
    const auto& c = GetParam();
    if (c.login)
    {
        fs::create_directory (PrivateMachine::runtimeFolder());
        fs::permissions (PrivateMachine::runtimeFolder(), fs::perms::owner_all);
    }

    ASSERT_EQ (launchOf (c.earlierFirst, "--background"), "studio");

    if (! c.listening)
    {
        EXPECT_EQ (launchOf (! c.earlierFirst, "--library /music"), "unanswered") << "a second studio started";
        EXPECT_EQ (run ({ "ping" }), 1);
        return;
    }

    EXPECT_EQ (launchOf (! c.earlierFirst, "--library /music"), "forwarded") << "a second studio started";
    EXPECT_EQ (readFile (received()), "--library /music\n") << "the running studio takes the command line";
    EXPECT_EQ (run ({ "ping" }), 0) << "this build's plug-in finds the studio";
    EXPECT_EQ (run ({ "ask", earlierChannel().string() }), 0) << "the earlier build's plug-in finds it";

    // Ended in order, the studio leaves nothing that keeps the other build from starting.
    studios.front()->kill (SIGTERM);
    studios.clear();
    EXPECT_EQ (launchOf (! c.earlierFirst, ""), "studio");
}

INSTANTIATE_TEST_SUITE_P (Orders, EarlierBuilds, ::testing::Values (
    EarlierCase { "TheBuildsBeforeStartedAfterThisOne", "home", false, false, true },
    EarlierCase { "OlderBuildsStartedAfterThisOneDuringALogin", "runtime", true, false, true },
    EarlierCase { "OlderBuildsStartedAfterThisOneWithoutALogin", "runtime", false, false, true },
    EarlierCase { "ThisBuildStartedAfterTheBuildsBefore", "home", false, true, true },
    EarlierCase { "ThisBuildStartedAfterOlderBuildsDuringALogin", "runtime", true, true, true },
    EarlierCase { "ThisBuildStartedAfterOlderBuildsWithoutALogin", "runtime", false, true, true },
    EarlierCase { "ThisBuildStartedWhileAnEarlierStudioDoesNotListenYet", "runtime", true, true, false }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

} // namespace
