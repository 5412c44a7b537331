/*
 * Tests how a capture publisher cuts a stereo block into packets of at most framesPerPacket
 * frames, interleaves the samples, stamps each packet with the transport advanced to that chunk's
 * start, and numbers block and event packets in one sequence. The first test runs the publisher in
 * a child process over the shared-memory writer. It checks discovery metadata, bit-exact samples,
 * and the Disconnected state a reader sees after the writer has gone. The other tests use
 * RecordingWriter in place of a ring, so sequence numbers, drop counts and transport arithmetic
 * can be checked directly.
 */
#include "CapturePublisher.h"
#include "ChildProcess.h"
#include "SharedCaptureReader.h"
#include "SharedCaptureWriter.h"
#include "TransportTest.h"

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace velmoran::bridge::test
{
namespace
{

using Packet = CapturePacket<framesPerPacket>;

// A playing, looping transport with non-default values in every field, so a field that is lost or
// changed on a later chunk shows up in the comparisons.
TransportFrame playingFrame()
{
    TransportFrame frame;
    frame.timeInSamples = 96000;
    frame.ppqPosition = 8.0;
    frame.lastBarStartPpq = 8.0;
    frame.loopStartPpq = 4.0;
    frame.loopEndPpq = 12.0;
    frame.bpm = 123.0;
    frame.sampleRate = 44100.0;
    frame.numerator = 7;
    frame.denominator = 8;
    frame.flags = TransportFlags::Playing | TransportFlags::Looping;
    return frame;
}

// Seeded noise gives the same samples on every run. Seeds 1 and 2 give left and right different
// data, so a swapped or shifted channel fails the compare.
std::vector<float> channel (std::uint32_t frames, std::uint32_t seed)
{
    std::mt19937 random (seed);
    std::uniform_real_distribution<float> sample (-1.0f, 1.0f);
    std::vector<float> samples (frames);
    for (auto& s : samples)
        s = sample (random);
    return samples;
}

/** A writer that keeps copies of what it is given and refuses the pushes it is told to. */
struct RecordingWriter
{
    bool tryPush (const Packet& packet) noexcept
    {
        // The refuse pattern is indexed by the number of earlier pushes and repeats. An empty
        // pattern accepts every push. For example, {false, true, false} refuses only the second
        // push (index 1). The packet is recorded even when it is refused, so the tests see every
        // sequence number the publisher used.
        const bool accept = refuse.empty() || ! refuse[pushes.size() % refuse.size()];
        pushes.push_back (std::make_unique<Packet> (packet));
        return accept;
    }

    std::vector<bool> refuse;
    std::vector<std::unique_ptr<Packet>> pushes;
};

class CapturePublisherTest : public TransportTest
{
};

TEST_F (CapturePublisherTest, ABlockFromAWriterProcessArrivesSplitAndBitExactInTheReaderProcess)
{
    constexpr std::uint32_t frames = 5000;
    const auto left = channel (frames, 1);
    const auto right = channel (frames, 2);
    const auto frame = playingFrame();

    // The child acts as the plugin. It announces its channel name, then blocks on readLine until
    // the parent has discovered the ring and attached a reader, so no packet is pushed before the
    // reader exists. It reports its result as "pushed dropped frames".
    ChildProcess plugin ([&] (LineChannel& link) {
        SharedCaptureWriter writer (songId (9), "5f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0", "My Song", "240131");
        CapturePublisher<SharedCaptureWriter, framesPerPacket> publisher (writer, songId (9));
        link.send (writer.channelName());
        link.readLine();
        const auto result = publisher.publish (left.data(), right.data(), frames, frame);
        link.send (std::to_string (result.pushedPackets) + " " + std::to_string (result.droppedPackets) + " "
                   + std::to_string (result.pushedFrames));
        // The writer goes away here: its ring is unlinked while the reader still maps it.
    });

    const auto channelName = plugin.readLine();
    const auto endpoints = SharedCaptureReader::discover();
    ASSERT_EQ (1u, endpoints.size());
    EXPECT_EQ (channelName, endpoints[0].channelName);
    // The ring name is built from the first 12 hex digits of the runtime id, with the hyphens
    // dropped.
    EXPECT_EQ (ringName ("5f1e2d3c4b5a"), endpoints[0].channelName);
    EXPECT_EQ (songId (9), endpoints[0].projectId);
    EXPECT_EQ (plugin.pid(), endpoints[0].ownerPid);
    EXPECT_EQ ("My Song", endpoints[0].displayName);
    EXPECT_EQ ("240131", endpoints[0].creationDate);

    SharedCaptureReader reader (endpoints[0]);
    plugin.send ("publish");
    // 5000 frames at 2048 per packet gives three packets, 2048 + 2048 + 904, and none are dropped.
    EXPECT_EQ ("3 0 5000", plugin.readLine());
    ASSERT_EQ (0, plugin.wait());
    // Once the child has exited, its ring name and registry entry are gone, but this reader's
    // existing mapping still holds the three packets.
    EXPECT_FALSE (sharedObjectExists (channelName));
    EXPECT_TRUE (SharedCaptureReader::discover().empty());

    auto packet = std::make_unique<Packet>();
    const std::uint32_t sizes[] = { 2048, 2048, 904 };
    std::uint32_t offset = 0;
    for (std::uint64_t sequence = 0; sequence < 3; ++sequence)
    {
        ASSERT_TRUE (reader.tryPop (*packet)) << sequence;
        const auto chunk = sizes[sequence];
        EXPECT_EQ (packetMagic, packet->magic);
        EXPECT_EQ (1, packet->formatVersion);
        EXPECT_EQ (2, packet->formatRevision);
        EXPECT_EQ (songId (9), packet->projectId);
        EXPECT_EQ (sequence, packet->sequence);
        EXPECT_EQ (chunk, packet->frameCount);
        EXPECT_EQ (2u, packet->channelCount);

        auto expected = frame;
        expected.timeInSamples += offset;
        // A chunk's ppq grows by bpm * offset / (sampleRate * 60). For the second chunk this is
        // 123 * 2048 / 2646000, about 0.0952 quarter notes.
        expected.ppqPosition += 123.0 * offset / (44100.0 * 60.0);
        // Only the bytes before padding are compared, because the test never sets the padding.
        EXPECT_EQ (0, std::memcmp (&expected, &packet->transport, offsetof (TransportFrame, padding))) << sequence;

        for (std::uint32_t i = 0; i < chunk; ++i)
        {
            // Frame i sits at 2i (left) and 2i + 1 (right). memcmp checks the exact bit pattern
            // rather than float equality.
            ASSERT_EQ (0, std::memcmp (&left[offset + i], &packet->samples[2 * i], sizeof (float))) << offset + i;
            ASSERT_EQ (0, std::memcmp (&right[offset + i], &packet->samples[2 * i + 1], sizeof (float))) << offset + i;
        }
        offset += chunk;
    }
    EXPECT_FALSE (reader.tryPop (*packet));
    // The writer went away without deactivate, so the reader reports Disconnected. Health still
    // shows the writer's push count.
    EXPECT_EQ (EndpointTermination::Disconnected, reader.termination());
    EXPECT_EQ (3u, reader.health().pushedPackets);
}

TEST_F (CapturePublisherTest, ARefusedChunkUsesUpItsSequenceNumber)
{
    // The second push is refused, so chunk 1 (2048 frames) is dropped and pushedFrames counts only
    // chunks 0 and 2.
    RecordingWriter writer { { false, true, false }, {} };
    auto publisher = std::make_unique<CapturePublisher<RecordingWriter, framesPerPacket>> (writer, songId (3));
    const auto samples = channel (5000, 3);

    const auto result = publisher->publish (samples.data(), samples.data(), 5000, playingFrame());

    EXPECT_EQ (2u, result.pushedPackets);
    EXPECT_EQ (1u, result.droppedPackets);
    EXPECT_EQ (2048u + 904u, result.pushedFrames);
    EXPECT_EQ (1u, publisher->droppedPacketCount());
    ASSERT_EQ (3u, writer.pushes.size());
    // The refused packet still used up sequence 1, so the third packet carries 2.
    for (std::uint64_t i = 0; i < 3; ++i)
        EXPECT_EQ (i, writer.pushes[i]->sequence);
}

TEST_F (CapturePublisherTest, TimingOfLaterChunksAndEvents)
{
    struct Case
    {
        double bpm;
        double sampleRate;
        double secondChunkPpq;
    };
    // With a positive tempo and rate, the second chunk gains 120 * 2048 / 2880000, about 0.0853
    // quarter notes. A zero or negative bpm or sample rate leaves ppq at 8.0, while timeInSamples
    // still advances by 2048.
    const Case cases[] = {
        { 120.0, 48000.0, 8.0 + 120.0 * 2048 / (48000.0 * 60.0) },
        { 0.0, 48000.0, 8.0 },
        { -120.0, 48000.0, 8.0 },
        { 120.0, 0.0, 8.0 },
        { 120.0, -48000.0, 8.0 },
    };
    const auto samples = channel (4096, 4);

    for (const auto& c : cases)
    {
        RecordingWriter writer;
        auto publisher = std::make_unique<CapturePublisher<RecordingWriter, framesPerPacket>> (writer, songId (4));
        auto frame = playingFrame();
        frame.bpm = c.bpm;
        frame.sampleRate = c.sampleRate;

        publisher->publish (samples.data(), samples.data(), 4096, frame);
        ASSERT_EQ (2u, writer.pushes.size());
        const auto& second = writer.pushes[1]->transport;
        EXPECT_DOUBLE_EQ (c.secondChunkPpq, second.ppqPosition) << c.bpm << " bpm at " << c.sampleRate;
        EXPECT_EQ (frame.timeInSamples + 2048, second.timeInSamples);
        EXPECT_EQ (frame.lastBarStartPpq, second.lastBarStartPpq);
        EXPECT_EQ (frame.loopEndPpq, second.loopEndPpq);
        EXPECT_EQ (frame.flags, second.flags);
    }
}

TEST_F (CapturePublisherTest, AHostPositionAtTheEndOfTheTimelineWrapsInsteadOfOverflowing)
{
    // The sample position comes from the host unchecked; a later chunk's position must never be
    // an overflow on the audio thread, whatever the host reports.
    RecordingWriter writer;
    auto publisher = std::make_unique<CapturePublisher<RecordingWriter, framesPerPacket>> (writer, songId (6));
    const auto samples = channel (4096, 6);
    auto frame = playingFrame();
    frame.timeInSamples = std::numeric_limits<std::int64_t>::max() - 100;

    publisher->publish (samples.data(), samples.data(), 4096, frame);

    ASSERT_EQ (2u, writer.pushes.size());
    EXPECT_EQ (frame.timeInSamples, writer.pushes[0]->transport.timeInSamples);
    // max - 100 + 2048 wraps past the top to min + 1947, which is written here as min + 2048 -
    // 101.
    EXPECT_EQ (std::numeric_limits<std::int64_t>::min() + 2048 - 101, writer.pushes[1]->transport.timeInSamples);
}

TEST_F (CapturePublisherTest, BlockSizesAndEventsShareOneNumbering)
{
    RecordingWriter writer;
    auto publisher = std::make_unique<CapturePublisher<RecordingWriter, framesPerPacket>> (writer, songId (5));
    const auto samples = channel (2048, 5);

    // A null channel or a zero frame count publishes nothing and uses no sequence number, which is
    // why the exact block below gets sequence 0.
    EXPECT_EQ (0u, publisher->publish (nullptr, samples.data(), 2048, playingFrame()).pushedPackets);
    EXPECT_EQ (0u, publisher->publish (samples.data(), nullptr, 2048, playingFrame()).pushedPackets);
    EXPECT_EQ (0u, publisher->publish (samples.data(), samples.data(), 0, playingFrame()).pushedPackets);
    EXPECT_TRUE (writer.pushes.empty());

    const auto exact = publisher->publish (samples.data(), samples.data(), 2048, playingFrame());
    EXPECT_EQ (1u, exact.pushedPackets);
    EXPECT_EQ (2048u, exact.pushedFrames);

    // A default TransportFrame has flags 0. The event packet carries no frames and takes the next
    // number, 1.
    TransportFrame idle;
    idle.bpm = 90.0;
    EXPECT_TRUE (publisher->publishEvent (idle));

    ASSERT_EQ (2u, writer.pushes.size());
    EXPECT_EQ (0u, writer.pushes[0]->sequence);
    const auto& event = *writer.pushes[1];
    EXPECT_EQ (1u, event.sequence);
    EXPECT_EQ (0u, event.frameCount);
    EXPECT_EQ (songId (5), event.projectId);
    EXPECT_EQ (90.0, event.transport.bpm);
    EXPECT_EQ (0u, event.transport.flags);
}

} // namespace
} // namespace velmoran::bridge::test
