// processBlock of the bridge through JUCE's VST3 hosting, at several host block sizes: once with
// a capture connection whose ring is drained, as the studio drains it, and once without a
// connection (the registry had no free slot when it was prepared), block by block in turn. The
// difference is what capture adds to every block. Each block is timed with the steady clock,
// whose own cost (some tens of nanoseconds) is in both figures alike.
// Two ways of reading the ring, the second argument:
// 0: the host runs far faster than real time, and the ring is drained outside the timed part
//    every drainInterval blocks, before it fills (a full ring would skip the copy and flatter
//    the figures). Both instances pause the same way.
// 1: the host runs in real time (one block per block duration) while another thread drains the
//    ring every 2 ms, as the studio's worker does from its own process: the producer then also
//    pays for sharing the ring's cache lines with a reader. Both instances run at that pace.

#include "EndpointRegistry.h"
#include "HostedPlugin.h"
#include "SharedCaptureReader.h"
#include "SharedCaptureWriter.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <thread>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace
{
using namespace velmoran::bridge;

constexpr double sampleRate = 48000.0;
constexpr int largestBlock = 512;
constexpr int drainInterval = 100;

/** The two hosted instances and what keeps the registry full for the second. */
struct Bench
{
    Bench()
    {
        connected.prepare();
        const auto endpoints = SharedCaptureReader::discover();

        if (endpoints.size() != 1)
            throw std::runtime_error ("expected the connected instance's endpoint alone");

        reader = std::make_unique<SharedCaptureReader> (endpoints.front());

        // Every slot but the connected instance's is taken, so the second instance finds none.
        for (std::size_t i = 0; i + 1 < registrySlotCount; ++i)
            occupants.push_back (std::make_unique<SharedCaptureWriter> (ProjectId {}, "0000000000" + std::to_string (10 + i), "Occupant", ""));

        absent.prepare();
    }

    ~Bench()
    {
        connected.release();
        absent.release();
    }

    void drain()
    {
        while (reader->tryPop (*packet))
            ;
    }

    tolv::tools::HostedPlugin connected { juce::File (TOLV_BRIDGE_BUNDLE), sampleRate, largestBlock };
    tolv::tools::HostedPlugin absent { juce::File (TOLV_BRIDGE_BUNDLE), sampleRate, largestBlock };
    std::unique_ptr<SharedCaptureReader> reader;
    std::unique_ptr<SharedCapturePacket> packet = std::make_unique<SharedCapturePacket>();
    std::vector<std::unique_ptr<SharedCaptureWriter>> occupants;
};

Bench* bench = nullptr;

/** A block of noise, the play head of a playing host, and its position moving on. */
struct PlayingHost
{
    explicit PlayingHost (int frames)
        : buffer (2, frames)
    {
        juce::Random noise (1);

        for (int channel = 0; channel < 2; ++channel)
            for (int i = 0; i < frames; ++i)
                buffer.setSample (channel, i, noise.nextFloat() - 0.5f);

        position.setIsPlaying (true);
        position.setBpm (120.0);
        position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    }

    /** Runs the next block through the plug-in; returns the nanoseconds processBlock took. */
    double processNextBlock (tolv::tools::HostedPlugin& plugin)
    {
        position.setTimeInSamples (sample);
        position.setPpqPosition (static_cast<double> (sample) / 24000.0);
        plugin.playHead().setPosition (position);

        const auto start = std::chrono::steady_clock::now();
        plugin.process (buffer);
        const auto end = std::chrono::steady_clock::now();

        sample += buffer.getNumSamples();
        return std::chrono::duration<double, std::nano> (end - start).count();
    }

    juce::AudioBuffer<float> buffer;
    juce::AudioPlayHead::PositionInfo position;
    juce::int64 sample = 0;
};

/** Drains the ring every 2 ms on a thread of its own while it lives. */
class StudioLikeReader
{
public:
    StudioLikeReader()
        : reader ([this]
        {
            while (! stop)
            {
                bench->drain();
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
            }
            bench->drain();
        })
    {
    }

    ~StudioLikeReader()
    {
        stop = true;
        reader.join();
    }

private:
    std::atomic<bool> stop { false };
    std::thread reader;
};

/** Each iteration runs one block through each instance, alternately, so that both see the same
    machine; the counters give each one's time per block, what capture adds and their ratio. */
void BM_ProcessBlockCaptureCost (benchmark::State& state)
{
    const auto frames = static_cast<int> (state.range (0));
    const bool drainedByAnotherThread = state.range (1) != 0;
    PlayingHost withCapture (frames), withoutConnection (frames);
    double withNs = 0.0, withoutNs = 0.0;
    int blocksSinceDrain = 0;
    bool withFirst = true;
    bench->drain();

    const auto blockDuration = std::chrono::duration_cast<std::chrono::steady_clock::duration> (
        std::chrono::duration<double> (frames / sampleRate));
    auto nextBlock = std::chrono::steady_clock::now();
    std::unique_ptr<StudioLikeReader> reader;
    if (drainedByAnotherThread)
        reader = std::make_unique<StudioLikeReader>();

    for (auto _ : state)
    {
        if (drainedByAnotherThread)
        {
            nextBlock += blockDuration;
            std::this_thread::sleep_until (nextBlock);
        }
        else if (++blocksSinceDrain == drainInterval)
        {
            state.PauseTiming();
            bench->drain();
            blocksSinceDrain = 0;
            state.ResumeTiming();
        }

        // The first block after a sleep meets colder caches: the two take turns going first.
        if (withFirst)
        {
            withNs += withCapture.processNextBlock (bench->connected);
            withoutNs += withoutConnection.processNextBlock (bench->absent);
        }
        else
        {
            withoutNs += withoutConnection.processNextBlock (bench->absent);
            withNs += withCapture.processNextBlock (bench->connected);
        }
        withFirst = ! withFirst;
    }

    reader.reset();

    const auto blocks = static_cast<double> (state.iterations());
    state.counters["with_ns"] = withNs / blocks;
    state.counters["without_ns"] = withoutNs / blocks;
    state.counters["added_ns"] = (withNs - withoutNs) / blocks;
    state.counters["ratio"] = withNs / withoutNs;
}

BENCHMARK (BM_ProcessBlockCaptureCost)
    ->ArgsProduct ({ { 32, 64, 512 }, { 0, 1 } })
    ->ArgNames ({ "frames", "drainedByAnotherThread" })
    ->MinTime (2.0)
    ->UseRealTime();
} // namespace

int main (int argc, char** argv)
{
    const auto space = "tolv-bench-" + std::to_string (::getpid());
    ::setenv ("VELMORAN_CAPTURE_NAMESPACE", space.c_str(), 1);

    benchmark::Initialize (&argc, argv);
    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juceInitialiser;
        Bench theBench;
        bench = &theBench;
        benchmark::RunSpecifiedBenchmarks();
        bench = nullptr;

        if (theBench.reader->health().droppedPackets != 0)
        {
            std::cerr << "the ring overflowed: " << theBench.reader->health().droppedPackets << " packets dropped\n";
            result = 1;
        }
    }

    ::shm_unlink (registryName().c_str());
    benchmark::Shutdown();
    return result;
}
