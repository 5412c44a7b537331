#pragma once

// A capture namespace of the test's own, and the removal of the shared memory made in it. The
// product never unlinks the registry, and a writer that a test kills leaves its ring behind:
// without this, every run of the suite would leave both in /dev/shm.

#include "EndpointRegistry.h"
#include "ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace tolv::testing
{

/** Unlinks the registry of the current capture namespace and every ring named in it, whoever
    made them. Nothing happens without a namespace: the user's own objects are never touched. */
inline void removeCaptureNamespaceObjects()
{
    const char* const space = std::getenv ("VELMORAN_CAPTURE_NAMESPACE");
    if (space == nullptr || *space == '\0')
        return;

    std::error_code error;
    for (std::filesystem::directory_iterator it ("/dev/shm", error), end; ! error && it != end; it.increment (error))
        if (const auto name = "/" + it->path().filename().string(); velmoran::bridge::isRingName (name))
            ::shm_unlink (name.c_str());

    ::shm_unlink (velmoran::bridge::registryName().c_str());
}

/** For a fixture's SetUp: a capture namespace of the running test's own, named after it and the
    process, so that tests running side by side never share one. */
inline void enterTestCaptureNamespace (const std::string& prefix)
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto space = prefix + "-" + std::to_string (::getpid()) + "-" + info->test_suite_name() + "." + info->name();
    ::setenv ("VELMORAN_CAPTURE_NAMESPACE", space.c_str(), 1);
}

/** For a fixture's TearDown, once nothing uses the namespace any more: removes its shared memory
    (the rings of writers that were killed, too) and leaves it. */
inline void leaveTestCaptureNamespace()
{
    removeCaptureNamespaceObjects();
    ::unsetenv ("VELMORAN_CAPTURE_NAMESPACE");
}

/** Sets VELMORAN_CAPTURE_NAMESPACE for its scope; at its end removes the namespace's shared
    memory, then restores the variable. Declare it before anything that writes or reads capture. */
class ScopedCaptureNamespace
{
public:
    explicit ScopedCaptureNamespace (const std::string& name) : space ("VELMORAN_CAPTURE_NAMESPACE", name) {}

    ~ScopedCaptureNamespace() { removeCaptureNamespaceObjects(); }

    ScopedCaptureNamespace (const ScopedCaptureNamespace&) = delete;
    ScopedCaptureNamespace& operator= (const ScopedCaptureNamespace&) = delete;

private:
    app::test::ScopedEnvironment space;
};

} // namespace tolv::testing
