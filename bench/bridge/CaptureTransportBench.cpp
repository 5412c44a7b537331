// Publishing cost against its floor (a bare copy of the bytes that carry data into memory that
// another thread reads), and the packet rate between two processes.

#include "CapturePublisher.h"
#include "CaptureRing.h"
#include "EndpointRegistry.h"
#include "SharedCaptureReader.h"
#include "SharedCaptureWriter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmoran::bridge
{
namespace
{

using Packet = CapturePacket<framesPerPacket>;
using Publisher = CapturePublisher<SharedCaptureWriter, framesPerPacket>;

constexpr ProjectId benchSong { 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15 };

/** Moves the benchmark into a namespace of its own and removes its registry afterwards. */
class PrivateNamespace
{
public:
    PrivateNamespace()
    {
        ::setenv ("VELMORAN_CAPTURE_NAMESPACE", ("tolv-bench-" + std::to_string (::getpid())).c_str(), 1);
    }
    ~PrivateNamespace()
    {
        ::shm_unlink (registryName().c_str());
        ::unsetenv ("VELMORAN_CAPTURE_NAMESPACE");
    }
    PrivateNamespace (const PrivateNamespace&) = delete;
    PrivateNamespace& operator= (const PrivateNamespace&) = delete;
};

SharedCaptureReader readerFor (const SharedCaptureWriter& writer)
{
    for (const auto& endpoint : SharedCaptureReader::discover())
        if (endpoint.channelName == writer.channelName())
            return SharedCaptureReader (endpoint);
    throw std::runtime_error ("endpoint not discovered");
}

TransportFrame playing()
{
    TransportFrame frame = preformattedTransport;
    frame.flags = TransportFlags::Playing;
    return frame;
}

constexpr std::uint32_t packetsPerBlock (std::uint32_t frames)
{
    return (frames + framesPerPacket - 1) / framesPerPacket;
}

/** The consumer thread: pops packets all the time, or only when asked, as the studio drains
    every few milliseconds between the plug-in's blocks. */
class Drainer
{
public:
    Drainer (std::function<bool (Packet&)> popOne, bool concurrent)
        : pop (std::move (popOne)), alwaysDrain (concurrent), thread ([this] { run(); })
    {
    }

    ~Drainer()
    {
        running = false;
        thread.join();
    }

    Drainer (const Drainer&) = delete;
    Drainer& operator= (const Drainer&) = delete;

    /** Waits until every packet handed over so far has been popped. */
    void drain (std::uint64_t handedOver)
    {
        wanted.store (handedOver, std::memory_order_release);
        while (popped.load (std::memory_order_acquire) < handedOver)
            std::this_thread::yield();
    }

private:
    void run()
    {
        auto packet = std::make_unique<Packet>();
        while (running.load (std::memory_order_relaxed))
        {
            if ((alwaysDrain || popped.load (std::memory_order_relaxed) < wanted.load (std::memory_order_acquire)) && pop (*packet))
                popped.fetch_add (1, std::memory_order_release);
            else
                std::this_thread::yield();
        }
    }

    std::function<bool (Packet&)> pop;
    const bool alwaysDrain;
    std::atomic<bool> running { true };
    std::atomic<std::uint64_t> wanted { 0 };
    std::atomic<std::uint64_t> popped { 0 };
    std::thread thread;
};

/** Runs batches of blocks that fill the ring at most once (so nothing is dropped), times only
    the hand-over of each batch and drains after it; reports ns_per_block. */
template <typename HandOverBlock>
void timeBatches (benchmark::State& state, std::uint32_t frames, Drainer& drainer, HandOverBlock&& handOver)
{
    const auto blocksPerBatch = static_cast<std::uint32_t> (ringSlotCount / packetsPerBlock (frames));
    std::uint64_t handedOver = 0;
    double seconds = 0.0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        for (std::uint32_t block = 0; block < blocksPerBatch; ++block)
            handedOver += handOver();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime (elapsed.count());
        seconds += elapsed.count();
        drainer.drain (handedOver);
    }
    state.counters["ns_per_block"] = seconds * 1e9 / static_cast<double> (state.iterations() * blocksPerBatch);
}

/** publish into a ring drained by another thread; range(1) = 1 drains all the time, 0 between batches. */
void publishBlock (benchmark::State& state)
{
    const auto frames = static_cast<std::uint32_t> (state.range (0));
    const std::vector<float> left (frames, 0.25f);
    const std::vector<float> right (frames, -0.25f);

    PrivateNamespace space;
    SharedCaptureWriter writer (benchSong, "0123456789ab", "Bench", "240131");
    auto publisher = std::make_unique<Publisher> (writer, benchSong);
    auto reader = readerFor (writer);
    Drainer drainer ([&reader] (Packet& packet) { return reader.tryPop (packet); }, state.range (1) != 0);

    std::uint64_t dropped = 0;
    timeBatches (state, frames, drainer, [&] {
        const auto result = publisher->publish (left.data(), right.data(), frames, playing());
        dropped += result.droppedPackets;
        return result.pushedPackets;
    });
    state.counters["dropped"] = static_cast<double> (dropped);
}

/** The floor: a bare memcpy, per packet, of the bytes that carry data into 128 slots that
    another thread copies out between batches, as publishBlock/concurrentDrain:0 is drained. */
void copyFloor (benchmark::State& state)
{
    const auto frames = static_cast<std::uint32_t> (state.range (0));
    const auto source = std::make_unique<Packet>();
    std::vector<Packet> slots (ringSlotCount);
    std::size_t written = 0;
    std::size_t read = 0;

    Drainer drainer (
        [&] (Packet& packet) {
            const auto& slot = slots[read++ % slots.size()];
            std::memcpy (&packet, &slot, packetBytesInUse<framesPerPacket> (slot.frameCount));
            return true;
        },
        false);

    timeBatches (state, frames, drainer, [&] {
        std::uint32_t packets = 0;
        for (std::uint32_t offset = 0; offset < frames; offset += framesPerPacket, ++packets)
        {
            source->frameCount = std::min (frames - offset, framesPerPacket);
            std::memcpy (&slots[written++ % slots.size()], source.get(), packetBytesInUse<framesPerPacket> (source->frameCount));
        }
        return packets;
    });
}

/** For reference: the same copies into slots no other thread reads (all in this core's cache). */
void copyPrivate (benchmark::State& state)
{
    const auto frames = static_cast<std::uint32_t> (state.range (0));
    const auto source = std::make_unique<Packet>();
    std::vector<Packet> slots (ringSlotCount);
    std::size_t next = 0;

    for (auto _ : state)
    {
        for (std::uint32_t offset = 0; offset < frames; offset += framesPerPacket)
        {
            const auto chunk = std::min (frames - offset, framesPerPacket);
            std::memcpy (&slots[next], source.get(), packetBytesInUse<framesPerPacket> (chunk));
            next = (next + 1) % slots.size();
        }
        benchmark::DoNotOptimize (slots.data());
        benchmark::ClobberMemory();
    }
}

void sendCount (int descriptor, std::uint64_t count)
{
    if (::write (descriptor, &count, sizeof count) != static_cast<ssize_t> (sizeof count))
        throw std::runtime_error ("pipe write failed");
}

bool receiveCount (int descriptor, std::uint64_t& count)
{
    return ::read (descriptor, &count, sizeof count) == static_cast<ssize_t> (sizeof count);
}

/** A writer process that pushes as many packets as it is told, waiting whenever the ring is full. */
[[noreturn]] void writerProcess (int commands, int ready, std::uint32_t frames)
{
    {
        SharedCaptureWriter writer (benchSong, "abcdef012345", "Bench", "240131");
        auto packet = std::make_unique<Packet>();
        packet->frameCount = frames;
        sendCount (ready, 1);

        for (std::uint64_t count = 0; receiveCount (commands, count);)
            for (std::uint64_t i = 0; i < count; ++packet->sequence)
                if (writer.tryPush (*packet))
                    ++i;
                else
                    std::this_thread::yield();
    } // the writer removes its ring before the process ends
    ::_exit (0);
}

/** Packets per second from a writer process to this reader process. */
void packetsBetweenProcesses (benchmark::State& state)
{
    constexpr std::uint64_t packetsPerIteration = 10000;
    const auto frames = static_cast<std::uint32_t> (state.range (0));
    PrivateNamespace space;

    int commands[2];
    int ready[2];
    if (::pipe (commands) != 0 || ::pipe (ready) != 0)
        throw std::runtime_error ("pipe failed");
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close (commands[1]); // so that the parent's close ends the command stream
        writerProcess (commands[0], ready[1], frames);
    }

    std::uint64_t started = 0;
    receiveCount (ready[0], started);
    auto reader = SharedCaptureReader (SharedCaptureReader::discover().at (0));
    auto packet = std::make_unique<Packet>();

    for (auto _ : state)
    {
        sendCount (commands[1], packetsPerIteration);
        for (std::uint64_t received = 0; received < packetsPerIteration;)
            if (reader.tryPop (*packet))
                ++received;
            else
                std::this_thread::yield();
    }

    ::close (commands[1]);
    ::waitpid (child, nullptr, 0);
    for (const int descriptor : { commands[0], ready[0], ready[1] })
        ::close (descriptor);
    state.SetItemsProcessed (static_cast<std::int64_t> (state.iterations() * packetsPerIteration));
}

BENCHMARK (publishBlock)->ArgsProduct ({ { 64, 256, 1024, 2048, 5000 }, { 0, 1 } })->ArgNames ({ "frames", "concurrentDrain" })->UseManualTime();
BENCHMARK (copyFloor)->ArgName ("frames")->Arg (64)->Arg (256)->Arg (1024)->Arg (2048)->Arg (5000)->UseManualTime();
BENCHMARK (copyPrivate)->ArgName ("frames")->Arg (64)->Arg (256)->Arg (1024)->Arg (2048)->Arg (5000);
BENCHMARK (packetsBetweenProcesses)->ArgName ("frames")->Arg (64)->Arg (2048)->UseRealTime();

} // namespace
} // namespace velmoran::bridge

BENCHMARK_MAIN();
