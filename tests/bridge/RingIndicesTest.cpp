// The index arithmetic both ends of a capture ring share, in one process: ThreadSanitizer sees
// the ordering of one mapping between two threads (it cannot across two mappings), so these
// hand-offs fail under it as soon as a release or an acquire of the indices is weakened.

#include "RingIndices.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <thread>

namespace velmoran::bridge
{
namespace
{

constexpr std::uint64_t slotCount = 4;

/** A ring's two index words on their own cache lines, and the payload of each slot. */
struct SharedRing
{
    alignas (64) std::uint64_t writeIndex = 0;
    alignas (64) std::uint64_t readIndex = 0;
    alignas (64) std::array<std::uint64_t, slotCount> slots {};
};

TEST (RingIndices, EveryPacketCrossesBetweenTwoThreadsInOrderWithTheSlotsItWasWrittenTo)
{
    SharedRing ring;
    constexpr std::uint64_t total = 20000;

    // The slots are plain memory: only the indices' release and acquire order their use.
    std::thread producer ([&ring] {
        RingIndices<slotCount> ends (ring.writeIndex, ring.readIndex);
        for (std::uint64_t i = 0; i < total;)
        {
            if (const auto slot = ends.slotToFill())
            {
                ring.slots[*slot] = i++;
                ends.publishFilled();
            }
            else
                std::this_thread::yield();
        }
    });

    RingIndices<slotCount> ends (ring.writeIndex, ring.readIndex);
    for (std::uint64_t expected = 0; expected < total;)
    {
        if (const auto slot = ends.slotToTake())
        {
            ASSERT_EQ (ring.slots[*slot], expected);
            ring.slots[*slot] = std::numeric_limits<std::uint64_t>::max();
            ends.releaseTaken();
            ++expected;
        }
        else
            std::this_thread::yield();
    }

    producer.join();
    EXPECT_EQ (ring.writeIndex, total);
    EXPECT_EQ (ring.readIndex, total);
}

TEST (RingIndices, FullEmptyAndTheWrapOfTheIndices)
{
    SharedRing ring;
    ring.writeIndex = ring.readIndex = std::numeric_limits<std::uint64_t>::max() - 1;
    RingIndices<slotCount> producer (ring.writeIndex, ring.readIndex);
    RingIndices<slotCount> consumer (ring.writeIndex, ring.readIndex);

    EXPECT_FALSE (consumer.slotToTake().has_value());
    for (std::uint64_t i = 0; i < slotCount; ++i)
    {
        const auto slot = producer.slotToFill();
        ASSERT_TRUE (slot.has_value());
        EXPECT_EQ (*slot, (std::numeric_limits<std::uint64_t>::max() - 1 + i) % slotCount);
        producer.publishFilled();
    }

    EXPECT_FALSE (producer.slotToFill().has_value()) << "a full ring took a fifth packet";
    EXPECT_EQ (consumer.slotToTake(), std::optional<std::uint64_t> (2));
    consumer.releaseTaken();
    EXPECT_EQ (producer.slotToFill(), std::optional<std::uint64_t> (2));
    EXPECT_EQ (ring.writeIndex, 2u);
}

TEST (RingIndices, AConsumerRefusesIndicesNoProducerCouldHaveWritten)
{
    for (const std::uint64_t write : { std::uint64_t (9), std::uint64_t (15) })
    {
        SharedRing ring;
        ring.readIndex = 10;
        ring.writeIndex = write;    // behind the read index, or more than a ring ahead of it
        RingIndices<slotCount> consumer (ring.writeIndex, ring.readIndex);

        try
        {
            consumer.slotToTake();
            ADD_FAILURE() << "write index " << write << " was trusted";
        }
        catch (const std::runtime_error& error)
        {
            EXPECT_STREQ (error.what(), "TOLV capture channel is corrupt");
        }
        EXPECT_EQ (ring.readIndex, 10u);
    }
}

} // namespace
} // namespace velmoran::bridge
