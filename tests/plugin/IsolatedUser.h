#pragma once

// A user of the test's own: user folders in a temporary folder, a capture namespace of the
// test's own, and no studio for the plug-in to start.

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
    ScopedEnvironment captureSpace { "VELMORAN_CAPTURE_NAMESPACE",
                                     ("tolv-" + std::to_string (::getpid()) + "-"
                                      + ::testing::UnitTest::GetInstance()->current_test_info()->name())
                                         .c_str() };
};

} // namespace tolv::plugin::test
