// The audio path and the connection hand-over on their own, without the framework: a message
// thread swaps connections while the audio thread publishes through them. Built in every
// configuration, so the sanitizer builds run the same loop.

#include "AllocationCounter.h"
#include "BridgeAudioPath.h"
#include "CapturePublisher.h"
#include "SharedCaptureReader.h"
#include "SharedCaptureWriter.h"
#include "TransportTest.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace
{
using namespace velmoran::bridge;
using tolv::bridge::AudioBlockView;
using tolv::bridge::BridgeAudioPath;
using tolv::bridge::ConnectionExchange;
using tolv::bridge::HostPosition;

/** A capture connection built as the plug-in builds one, numbered by the test. */
struct TestConnection
{
    // Members are built in declaration order, so the writer exists before the publisher is handed
    // it; keep the writer declared first.
    TestConnection (const ProjectId& id, const std::string& runtimeId, std::uint64_t serialNumber)
        : writer (id, runtimeId, "Swap loop", "261212"),
          publisher (writer, id),
          serial (serialNumber)
    {
    }

    SharedCaptureWriter writer;
    CapturePublisher<SharedCaptureWriter, framesPerPacket> publisher;
    // Set from the swap loop's counter, 1 to 100, so each connection in the exchange carries its
    // own number.
    const std::uint64_t serial;
};

/** A connection that always lives at the same address: a new one takes the freed one's place. */
struct RecycledConnection : TestConnection
{
    using TestConnection::TestConnection;

    // Every allocation returns the same static buffer, so each new RecycledConnection lands at the
    // address of the one before it. Only one may live at a time: the test must retire and reclaim
    // the old one before allocating the next. The expectation checks that the requested size fits
    // the buffer.
    static void* operator new (std::size_t size)
    {
        EXPECT_LE (size, sizeof (storage));
        return storage;
    }

    // The buffer is static, so there is nothing to free; a delete expression still runs the
    // destructor before this is called.
    static void operator delete (void*) noexcept {}

    // Aligned for any object and sized with 64 bytes to spare beyond the connection itself.
    alignas (std::max_align_t) static inline unsigned char storage[sizeof (TestConnection) + 64];
};

/** Two channels of a block, with the view the plug-in hands to the audio path. */
struct StereoBlock
{
    // The two channels hold different constant values, so the audio is never silent and one
    // channel is never the other's copy.
    explicit StereoBlock (std::uint32_t frames)
        : left (frames, 0.25f), right (frames, -0.25f)
    {
    }

    // Rebuilds the pointer array on each call so that it points into this block's own vectors. A
    // view is valid only while the block lives and its vectors keep their size.
    AudioBlockView view (double sampleRate = 48000.0)
    {
        channels = { left.data(), right.data() };
        return { channels.data(), 2, static_cast<std::uint32_t> (left.size()), sampleRate, false };
    }

    std::vector<float> left, right;
    std::array<const float*, 2> channels {};
};

// At 120 bpm and 48 kHz a quarter note lasts 48000 * 60 / 120 = 24000 samples, so, for example,
// sample 48000 reports ppq 2.0.
HostPosition playingAt (std::int64_t sample)
{
    HostPosition position;
    position.playing = true;
    position.timeInSamples = sample;
    position.ppqPosition = static_cast<double> (sample) / 24000.0;
    position.bpm = 120.0;
    return position;
}

// Only the tempo is set; every other field, including playing, keeps the default of HostPosition.
HostPosition stoppedAt120()
{
    HostPosition position;
    position.bpm = 120.0;
    return position;
}

class AudioPathTest : public test::TransportTest
{
};

TEST (AllocationCounterTest, SeesWhatTheCallingThreadAllocatesAndNothingElse)
{
    // Static so both threads write the same pointer. The main thread's reassignment frees the
    // other thread's int, and that free must not add to the count.
    static std::unique_ptr<int> kept;
    const tolv::testing::ScopedAllocationCounter counter;
    std::thread ([] { kept = std::make_unique<int> (1); }).join();
    const auto afterOtherThread = counter.count();
    kept = std::make_unique<int> (2);

    EXPECT_EQ (counter.count(), afterOtherThread + 1);
}

TEST_F (AudioPathTest, SwappingConnectionsUnderAPublishingAudioThreadAllocatesNothingThereAndFreesEveryConnection)
{
    ConnectionExchange<TestConnection> exchange;
    BridgeAudioPath<TestConnection> audioPath (exchange);
    std::mutex connectionLock;
    std::atomic<bool> swapping { true };
    std::atomic<std::int64_t> blocksWithConnection { 0 };
    std::size_t audioThreadAllocations = 0;

    // Stands in for the host's audio thread: it calls process for every block while the main
    // thread swaps connections.
    std::thread audioThread ([&] {
        StereoBlock block (64);
        const auto view = block.view();
        // Created after the block and its view, so their vectors' allocations fall outside the
        // count and only the process calls are measured.
        const tolv::testing::ScopedAllocationCounter counter;

        // Runs while swaps go on, and for at least 1000 blocks of 64 samples in all, so the audio
        // thread keeps publishing even if the swaps end quickly.
        for (std::int64_t sample = 0; swapping.load() || sample < 64 * 1000; sample += 64)
        {
            // Block indices 49, 99, 149 and so on report a stopped transport, so the stopped path
            // also runs while connections change.
            const bool stopped = (sample / 64) % 50 == 49;
            bool sawConnection = false;

            // sawConnection becomes true only if process calls the lambda, and the test counts
            // such blocks as blocks that had a connection.
            audioPath.process (view, [&] {
                sawConnection = true;
                return std::optional<HostPosition> (stopped ? stoppedAt120() : playingAt (sample));
            });

            if (sawConnection)
                ++blocksWithConnection;
        }

        // Written only here; the main thread reads it after join, which orders the write before
        // the read.
        audioThreadAllocations = counter.count();
    });

    // Stands in for the message thread: 100 swaps under the lock the plug-in holds. On every tenth
    // serial the current connection is retired without a replacement, so the audio thread also
    // sees stretches with no connection. On those serials next is never used and is destroyed at
    // the end of the iteration.
    for (std::uint64_t serial = 1; serial <= 100; ++serial)
    {
        auto next = std::make_unique<TestConnection> (songId (7), runtimeId (static_cast<int> (serial)), serial);
        const std::lock_guard<std::mutex> lock (connectionLock);

        if (serial % 10 == 0)
            exchange.retireCurrentLocked (EndpointTermination::Disconnected);
        else
            exchange.replaceCurrentLocked (std::move (next), EndpointTermination::SongIdentityChanged);

        // Frees, after each swap, the retired connections that the audio thread no longer
        // announces.
        exchange.reclaimRetiredLocked();
    }

    swapping = false;
    audioThread.join();

    EXPECT_EQ (audioThreadAllocations, 0u);
    EXPECT_GT (blocksWithConnection.load(), 0);

    const std::lock_guard<std::mutex> lock (connectionLock);
    // The audio thread has stopped and nothing is announced, so this final reclaim must empty the
    // retired list.
    exchange.reclaimRetiredLocked();
    EXPECT_EQ (exchange.retiredCountLocked(), 0u) << "no callback runs, so nothing can stay announced";
}

TEST_F (AudioPathTest, ARetiredConnectionTheAudioThreadAnnouncesIsFreedOnlyAfterTheCallback)
{
    ConnectionExchange<TestConnection> exchange;
    exchange.replaceCurrentLocked (std::make_unique<TestConnection> (songId (1), runtimeId (1), 1), EndpointTermination::Disconnected);
    // Exactly one endpoint exists at this point; at (0) throws if discovery finds none.
    SharedCaptureReader firstReader (SharedCaptureReader::discover().at (0));
    const auto firstRing = firstReader.endpoint().channelName;

    // Marks the current connection as in use, as the audio thread does for the length of a
    // callback, and gets it back.
    auto* const inCallback = exchange.announce();
    exchange.replaceCurrentLocked (std::make_unique<TestConnection> (songId (1), runtimeId (2), 2), EndpointTermination::SongIdentityChanged);
    // Serial 1 is announced, so this reclaim must keep it: it stays in the retired list and its
    // shared object stays in place.
    exchange.reclaimRetiredLocked();

    EXPECT_EQ (firstReader.termination(), EndpointTermination::SongIdentityChanged);
    EXPECT_EQ (exchange.retiredCountLocked(), 1u);
    EXPECT_TRUE (sharedObjectExists (firstRing));
    EXPECT_TRUE (inCallback->publisher.publishEvent ({})) << "a callback may still publish into an ended ring";

    // Ends the announcement; only after this can the next reclaim free serial 1 and remove its
    // ring.
    exchange.withdraw();
    exchange.reclaimRetiredLocked();
    EXPECT_EQ (exchange.retiredCountLocked(), 0u);
    EXPECT_FALSE (sharedObjectExists (firstRing));
    EXPECT_EQ (drain (firstReader).size(), 1u) << "what was published before the end stays readable";
    EXPECT_TRUE (exchange.isActive());
}

TEST_F (AudioPathTest, AConnectionAllocatedWhereAFreedOneLivedStillCountsAsNew)
{
    ConnectionExchange<RecycledConnection> exchange;
    BridgeAudioPath<RecycledConnection> audioPath (exchange);
    StereoBlock block (64);
    const auto stopped = [] { return std::optional<HostPosition> (stoppedAt120()); };

    exchange.replaceCurrentLocked (std::make_unique<RecycledConnection> (songId (1), runtimeId (1), 1), EndpointTermination::Disconnected);
    // Also makes the audio path meet the first connection at the storage address before the second
    // connection takes it over.
    audioPath.process (block.view(), stopped); // known tempo, first stopped block: one idle event

    exchange.retireCurrentLocked (EndpointTermination::Disconnected);
    exchange.reclaimRetiredLocked();
    auto second = std::make_unique<RecycledConnection> (songId (2), runtimeId (2), 2);
    const auto* secondAddress = second.get();
    exchange.replaceCurrentLocked (std::move (second), EndpointTermination::Disconnected);
    // Without this address reuse the test would prove nothing about telling connections apart by
    // identity rather than by address.
    ASSERT_EQ (secondAddress, static_cast<const void*> (RecycledConnection::storage));

    audioPath.process (block.view(), stopped);

    // Discovery must find only the second connection's endpoint, because reclaiming the first
    // removed it.
    const auto endpoints = SharedCaptureReader::discover();
    ASSERT_EQ (endpoints.size(), 1u);
    SharedCaptureReader reader (endpoints.front());
    const auto packets = drain (reader);

    ASSERT_EQ (packets.size(), 1u) << "the new connection must send its own first idle event";
    EXPECT_EQ (packets[0].frameCount, 0u);
    EXPECT_EQ (packets[0].transport.flags, 0u);
    // Sequence 0 shows the packet is the new connection's first, not a continuation of the freed
    // one's numbering.
    EXPECT_EQ (packets[0].sequence, 0u);
}

} // namespace
