#pragma once

// Fixture for transport tests: every test gets its own shared-memory namespace (derived from
// the process id and the test's name) and removes its registry and rings at the end.

#include "CaptureRecords.h"
#include "EndpointRegistry.h"
#include "ScopedCaptureNamespace.h"
#include "SharedCaptureReader.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace velmoran::bridge::test
{

class TransportTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tolv::testing::enterTestCaptureNamespace ("tolv-test");
    }

    void TearDown() override
    {
        tolv::testing::leaveTestCaptureNamespace();
    }

    static ProjectId songId (std::uint8_t seed)
    {
        ProjectId id {};
        for (std::size_t i = 0; i < id.size(); ++i)
            id[i] = static_cast<std::uint8_t> (seed + i * 17);
        return id;
    }

    /** A runtime instance id whose first 12 hex digits are unique for n. */
    static std::string runtimeId (int n)
    {
        char text[40];
        std::snprintf (text, sizeof text, "%012x-runtime", static_cast<unsigned> (n));
        return text;
    }

    /** Every packet the reader has pending, oldest first. */
    static std::vector<SharedCapturePacket> drain (SharedCaptureReader& reader)
    {
        std::vector<SharedCapturePacket> packets;
        auto packet = std::make_unique<SharedCapturePacket>();

        while (reader.tryPop (*packet))
            packets.push_back (*packet);

        return packets;
    }

    /** The reader of the one live endpoint; fails the test (and throws) when there is not exactly one. */
    static SharedCaptureReader openOnlyEndpoint()
    {
        const auto endpoints = SharedCaptureReader::discover();
        EXPECT_EQ (endpoints.size(), 1u);

        if (endpoints.empty())
            throw std::runtime_error ("no endpoint");

        return SharedCaptureReader (endpoints.front());
    }

    static bool sharedObjectExists (const std::string& name)
    {
        const int descriptor = ::shm_open (name.c_str(), O_RDONLY, 0);
        if (descriptor < 0)
            return false;
        ::close (descriptor);
        return true;
    }
};

} // namespace velmoran::bridge::test
