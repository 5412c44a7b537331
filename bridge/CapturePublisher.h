#pragma once

#include "CaptureRecords.h"

#include <atomic>
#include <cstdint>
#include <cstring>

namespace velmoran::bridge
{

/** What one publish call did. */
struct PublishResult
{
    std::uint32_t pushedPackets = 0;
    std::uint32_t droppedPackets = 0;
    std::uint32_t pushedFrames = 0;
};

/**
    Cuts audio blocks of any length into capture packets of at most FramesPerPacket frames and
    pushes them into a writer's ring, numbering every packet it builds (stored or dropped) from 0.

    Runs on the audio thread only: one staging packet is rewritten in place for every packet, so
    nothing is allocated or locked. The writer must outlive the publisher.
*/
template <typename Writer, std::size_t FramesPerPacket>
class CapturePublisher
{
public:
    CapturePublisher (Writer& writerToUse, const ProjectId& songId) noexcept
        : writer (writerToUse)
    {
        staging.projectId = songId;
    }

    CapturePublisher (const CapturePublisher&) = delete;
    CapturePublisher& operator= (const CapturePublisher&) = delete;

    /** Publishes frameCount frames of two channels; the frame describes the block's first frame.
        Null channels or an empty block publish nothing. */
    PublishResult publish (const float* left, const float* right, std::uint32_t frameCount, const TransportFrame& frame) noexcept
    {
        PublishResult result;
        if (left == nullptr || right == nullptr)
            return result;

        for (std::uint32_t offset = 0; offset < frameCount;)
        {
            const auto chunk = std::min<std::uint32_t> (frameCount - offset, static_cast<std::uint32_t> (FramesPerPacket));
            rewriteHeader (chunk, frame);
            advanceToChunk (staging.transport, frame, offset);
            interleave (left + offset, right + offset, chunk);

            if (push())
            {
                ++result.pushedPackets;
                result.pushedFrames += chunk;
            }
            else
            {
                ++result.droppedPackets;
            }
            offset += chunk;
        }
        return result;
    }

    /** Publishes an audio-less transport event; true when it was stored. */
    bool publishEvent (const TransportFrame& frame) noexcept
    {
        rewriteHeader (0, frame);
        return push();
    }

    /** Packets of this publisher that the full ring refused. */
    std::uint64_t droppedPacketCount() const noexcept { return droppedPackets.load (std::memory_order_relaxed); }

private:
    /** Only these fields differ between packets: the rest of the header is set once. */
    void rewriteHeader (std::uint32_t frames, const TransportFrame& frame) noexcept
    {
        staging.sequence = nextSequence;
        staging.frameCount = frames;
        staging.transport = frame;
    }

    /** Moves the block's timing forward to the chunk that starts offset frames into it. */
    static void advanceToChunk (TransportFrame& chunkTiming, const TransportFrame& block, std::uint32_t offset) noexcept
    {
        // The host's position is taken as it comes: at the end of the timeline it wraps rather
        // than overflow on the audio thread.
        chunkTiming.timeInSamples = static_cast<std::int64_t> (static_cast<std::uint64_t> (block.timeInSamples) + offset);
        if (block.sampleRate > 0.0 && block.bpm > 0.0)
            chunkTiming.ppqPosition += block.bpm * static_cast<double> (offset) / (block.sampleRate * 60.0);
    }

    void interleave (const float* left, const float* right, std::uint32_t frames) noexcept
    {
        // Four frames per step as two vector loads, two shuffles and two vector stores (SSE on
        // x86-64, NEON on Arm); the compiler does not vectorise the plain loop at -O2.
        using Float4 = float __attribute__ ((vector_size (16)));
        auto* out = staging.samples.data();
        std::uint32_t i = 0;
        for (; i + 4 <= frames; i += 4)
        {
            Float4 l, r;
            std::memcpy (&l, left + i, sizeof l);
            std::memcpy (&r, right + i, sizeof r);
            const Float4 first = __builtin_shufflevector (l, r, 0, 4, 1, 5);
            const Float4 second = __builtin_shufflevector (l, r, 2, 6, 3, 7);
            std::memcpy (out + 2 * i, &first, sizeof first);
            std::memcpy (out + 2 * i + 4, &second, sizeof second);
        }
        for (; i < frames; ++i)
        {
            out[2 * i] = left[i];
            out[2 * i + 1] = right[i];
        }
    }

    /** Pushes the staging packet; the sequence number is used up either way. */
    bool push() noexcept
    {
        ++nextSequence;
        if (writer.tryPush (staging))
            return true;
        droppedPackets.fetch_add (1, std::memory_order_relaxed);
        return false;
    }

    Writer& writer;
    CapturePacket<FramesPerPacket> staging;
    std::uint64_t nextSequence = 0;
    std::atomic<std::uint64_t> droppedPackets { 0 };
};

} // namespace velmoran::bridge
