#pragma once

// A user of the test's own: home, configuration and runtime folders in a temporary folder, a
// capture namespace of the test's own, and no studio for the plug-in to start.

#include "ScopedEnvironment.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace tolv::plugin::test
{

struct IsolatedUser
{
    using ScopedEnvironment = app::test::ScopedEnvironment;

    studio::test::TemporaryFolder folder;
    ScopedEnvironment home { "HOME", (folder.path() / "home").c_str() };
    ScopedEnvironment config { "XDG_CONFIG_HOME", (folder.path() / "config").c_str() };
    ScopedEnvironment runtime { "XDG_RUNTIME_DIR", (folder.path() / "runtime").c_str() };
    ScopedEnvironment noStudio { "TOLV_STUDIO_EXECUTABLE", "" };
    ScopedEnvironment captureSpace { "VELMORAN_CAPTURE_NAMESPACE",
                                     ("tolv-" + std::to_string (::getpid()) + "-"
                                      + ::testing::UnitTest::GetInstance()->current_test_info()->name())
                                         .c_str() };
};

} // namespace tolv::plugin::test
