// The ring drainer against a real ring in shared memory: every packet arrives once and in order,
// a backlog that nobody reads stops at its limit instead of growing without end, a ring that a
// plug-in announces is read before anyone asks for it, and a drainer with nothing to read sleeps.

#include "EndpointWatch.h"
#include "RingDrainer.h"
#include "ScopedCaptureNamespace.h"
#include "SharedCaptureWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace tolv::studio
{
namespace
{

using velmoran::bridge::SharedCapturePacket;
using velmoran::bridge::SharedCaptureReader;
using velmoran::bridge::SharedCaptureWriter;

constexpr std::uint32_t kFrames = 64;
constexpr std::size_t kPacketBytes = velmoran::bridge::packetBytesInUse<velmoran::bridge::framesPerPacket> (kFrames);

std::unique_ptr<SharedCapturePacket> packetNumber (std::uint64_t sequence)
{
    auto packet = std::make_unique<SharedCapturePacket>();
    packet->sequence = sequence;
    packet->frameCount = kFrames;
    for (std::uint32_t i = 0; i < 2 * kFrames; ++i)
        packet->samples[i] = static_cast<float> (sequence) + static_cast<float> (i) / 1024.0f;
    return packet;
}

class RingDrainerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        tolv::testing::enterTestCaptureNamespace ("tolv-drainer");
    }

    void TearDown() override
    {
        tolv::testing::leaveTestCaptureNamespace();
    }

    /** Pushes the packet, waiting while the drainer makes room; false once the drainer has woken
        twenty times without making any (its backlog is at its limit, or it does not read the
        ring), or when it made none for 10 s. The writer counts each refused try as a drop. */
    static bool pushWhenRoomIsMade (SharedCaptureWriter& writer, const SharedCapturePacket& packet, const RingDrainer& drainer)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        const auto wakes = drainer.wakeUps();
        while (! writer.tryPush (packet))
        {
            if (drainer.wakeUps() - wakes > 20 || std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
        return true;
    }

    /** True once the drainer has looked at the registry fewer than five times in a second; false
        when no second of 15 was that quiet. On its own it looks only for a second after its start
        or a notice (an overflowing queue of other programs' notices is one); one that looked on the
        clock would look a hundred times in every second. */
    static bool quietForASecond (const RingDrainer& drainer)
    {
        for (int second = 0; second < 15; ++second)
        {
            const auto looksBefore = drainer.registryLooks();
            std::this_thread::sleep_for (std::chrono::seconds (1));
            if (drainer.registryLooks() - looksBefore < 5)
                return true;
        }
        return false;
    }
};

TEST (PacketBacklog, KeepsArrivalOrderWhilePushesAndPopsInterleave)
{
    PacketBacklog backlog;
    auto popped = std::make_unique<SharedCapturePacket>();
    std::uint64_t next = 0, expected = 0;

    for (int round = 0; round < 50; ++round)
    {
        for (int i = 0; i < 3; ++i)
            backlog.push (*packetNumber (next++));

        for (int i = 0; i < 2; ++i)
        {
            ASSERT_TRUE (backlog.pop (*popped));
            EXPECT_EQ (popped->sequence, expected);
            EXPECT_EQ (popped->samples[2 * kFrames - 1], packetNumber (expected)->samples[2 * kFrames - 1]);
            ++expected;
        }
    }

    EXPECT_EQ (backlog.pendingBytes(), (next - expected) * kPacketBytes);
    while (backlog.pop (*popped))
        EXPECT_EQ (popped->sequence, expected++);
    EXPECT_EQ (expected, next);
}

TEST (RingDrainer, LooksAgainBeforeTheBusiestRingIsHalfFull)
{
    using std::chrono::microseconds;
    using std::chrono::milliseconds;

    struct Case
    {
        std::size_t packets;
        RingDrainer::Duration since;
        RingDrainer::Duration expected;
    };

    const Case cases[] = {
        { 0, milliseconds (8), milliseconds (8) },           // quiet: the longest sleep
        { 6, milliseconds (8), milliseconds (8) },           // 64-frame blocks at 48 kHz: half the ring lasts 85 ms
        { 64, milliseconds (8), milliseconds (8) },          // exactly half a ring in the last sleep
        { 128, milliseconds (8), milliseconds (4) },         // a full ring in the last sleep: look twice as often
        { 100000, milliseconds (8), microseconds (250) },    // a flood: the shortest sleep
    };

    for (const auto& c : cases)
        EXPECT_EQ (RingDrainer::nextLookAfter (c.packets, c.since), c.expected) << c.packets << " packets";

    // The longest sleep lets no ring of the smallest blocks at the highest rates fill.
    constexpr double fastestPacketsPerSecond = 192000.0 / 16.0;
    EXPECT_LT (std::chrono::duration<double> (RingDrainer::longestSleep).count() * fastestPacketsPerSecond,
               static_cast<double> (velmoran::bridge::ringSlotCount));
}

TEST_F (RingDrainerTest, NobodyReadingKeepsTheBacklogWithinItsLimit)
{
    // The ring holds 128 packets; 300 are published while nobody reads. The writer waits while the
    // drainer makes room, and drops what it cannot push once the drainer makes none.
    constexpr std::uint64_t published = 300, ringSlots = 128;

    struct Case
    {
        std::size_t limitPackets;
        std::uint64_t delivered;
    };

    const Case cases[] = {
        { 1000, published },            // the backlog takes all: nothing is dropped
        { 10, 10 + ringSlots },         // at its limit the backlog stops; the full ring drops the rest
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.limitPackets);
        SharedCaptureWriter writer ({ 1, 2, 3 }, std::string (32, 'a'), "Night", "240517");
        const auto endpoints = SharedCaptureReader::discover();
        ASSERT_EQ (endpoints.size(), 1u);

        DrainedRing ring (SharedCaptureReader (endpoints.front()), c.limitPackets * kPacketBytes);
        std::uint64_t pushed = 0;
        {
            RingDrainer drainer;
            drainer.add (ring);

            while (pushed < published && pushWhenRoomIsMade (writer, *packetNumber (pushed), drainer))
                ++pushed;
            for (auto sequence = pushed; sequence < published; ++sequence)
                EXPECT_FALSE (writer.tryPush (*packetNumber (sequence)));

            drainer.remove (ring);
        }

        EXPECT_EQ (pushed, c.delivered);

        auto packet = std::make_unique<SharedCapturePacket>();
        std::uint64_t expected = 0;
        while (ring.next (*packet))
            EXPECT_EQ (packet->sequence, expected++);
        EXPECT_EQ (expected, c.delivered);
    }
}

// Also after a long quiet: with no plug-in, the drainer sleeps until one makes its ring.
TEST_F (RingDrainerTest, AnAnnouncedRingIsReadAheadAndHandedOverWhole)
{
    std::atomic<int> announcements { 0 };
    RingDrainer drainer ([&] { ++announcements; });

    EXPECT_TRUE (quietForASecond (drainer)) << "an idle drainer looked at the registry on its own";

    // Nobody asks for the ring while ten times its size is published. The writer waits for room
    // rather than dropping, so it gets through only while the ring is read ahead; how soon a
    // drainer reads on a loaded machine is the capture benchmarks' matter.
    constexpr std::uint64_t published = 1280;
    SharedCaptureWriter writer ({ 1, 2, 3 }, std::string (32, 'b'), "Night", "240517");
    for (std::uint64_t sequence = 0; sequence < published; ++sequence)
        ASSERT_TRUE (pushWhenRoomIsMade (writer, *packetNumber (sequence), drainer)) << "the ring was not read ahead: " << sequence << " pushed";

    EXPECT_GE (announcements.load(), 1);
    const auto ahead = drainer.attachedAhead();
    ASSERT_EQ (ahead.size(), 1u);
    EXPECT_EQ (ahead.front().displayName, "Night");

    auto ring = drainer.attach (ahead.front());
    EXPECT_TRUE (drainer.attachedAhead().empty());
    auto packet = std::make_unique<SharedCapturePacket>();
    std::uint64_t expected = 0;
    while (expected < published && ring->next (*packet))
        EXPECT_EQ (packet->sequence, expected++);
    EXPECT_EQ (expected, published);
    drainer.remove (*ring);
}

// Browsers, audio servers and test suites make and remove objects in shared memory all the time:
// however many, the drainer wakes for them no more often than it would look on the clock.
TEST_F (RingDrainerTest, OtherProgramsObjectsWakeTheDrainerAtMostOncePerLookInterval)
{
    RingDrainer drainer ([] {});
    const auto prefix = "/tolv-unrelated-" + std::to_string (::getpid()) + "-";

    const auto wakesBefore = drainer.wakeUps();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 4000; ++i)
    {
        const auto name = prefix + std::to_string (i);
        const int object = ::shm_open (name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE (object, 0) << name;
        ::close (object);
        ::shm_unlink (name.c_str());
        std::this_thread::sleep_for (std::chrono::microseconds (100));
    }
    const auto wakes = drainer.wakeUps() - wakesBefore;
    const auto intervals = (std::chrono::steady_clock::now() - started) / velmoran::bridge::EndpointWatch::lookInterval;

    // Each interval may end in one wake for the notices (or a look on the clock), and the sleep
    // under way as the loop began in one more.
    EXPECT_LE (wakes, intervals + 3) << "8000 notices in " << intervals << " look intervals";
}

} // namespace
} // namespace tolv::studio
