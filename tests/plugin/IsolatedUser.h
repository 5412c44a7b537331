#pragma once

// A user of the test's own: user folders in a temporary folder, a capture namespace of the
// test's own (its shared memory removed at the end), and no studio for the plug-in to start.

#include "ScopedCaptureNamespace.h"
#include "ScopedEnvironment.h"
#include "ScopedUserFolders.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

namespace tolv::plugin::test
{

struct IsolatedUser
{
    using ScopedEnvironment = app::test::ScopedEnvironment;

    tolv::testing::ScopedUserFolders folders;
    ScopedEnvironment noStudio { "TOLV_STUDIO_EXECUTABLE", "" };
    tolv::testing::ScopedCaptureNamespace captureSpace { "tolv-" + std::to_string (::getpid()) + "-"
                                                         + ::testing::UnitTest::GetInstance()->current_test_info()->name() };
};

} // namespace tolv::plugin::test
