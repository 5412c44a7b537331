// processBlock of the bridge through JUCE's VST3 hosting, at several host block sizes: once with
// a capture connection whose ring is drained, as the studio drains it, and once without a
// connection (the registry had no free slot when it was prepared). The difference is what
// capture adds to every block; the summary at the end gives it with the ratio of the two.
// The host here runs far faster than real time, so the ring is drained outside the timed part
// every drainInterval blocks, before it fills: a full ring would skip the copy and flatter the
// figures. Both variants pause the same way.

#include "EndpointRegistry.h"
#include "HostedPlugin.h"
#include "SharedCaptureReader.h"
#include "SharedCaptureWriter.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <iostream>
#include <map>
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

        for (int i = 0; i < 31; ++i)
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

void processBlocks (benchmark::State& state, tolv::tools::HostedPlugin& plugin)
{
    const auto frames = static_cast<int> (state.range (0));
    juce::AudioBuffer<float> buffer (2, frames);
    juce::Random noise (1);

    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < frames; ++i)
            buffer.setSample (channel, i, noise.nextFloat() - 0.5f);

    juce::AudioPlayHead::PositionInfo position;
    position.setIsPlaying (true);
    position.setBpm (120.0);
    position.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
    juce::int64 sample = 0;
    int blocksSinceDrain = 0;
    bench->drain();

    for (auto _ : state)
    {
        if (++blocksSinceDrain == drainInterval)
        {
            state.PauseTiming();
            bench->drain();
            blocksSinceDrain = 0;
            state.ResumeTiming();
        }

        position.setTimeInSamples (sample);
        position.setPpqPosition (static_cast<double> (sample) / 24000.0);
        plugin.playHead().setPosition (position);
        plugin.process (buffer);
        sample += frames;
    }

    state.SetItemsProcessed (state.iterations());
}

void BM_ProcessBlockWithCapture (benchmark::State& state) { processBlocks (state, bench->connected); }
void BM_ProcessBlockWithoutConnection (benchmark::State& state) { processBlocks (state, bench->absent); }

BENCHMARK (BM_ProcessBlockWithCapture)->Arg (32)->Arg (64)->Arg (512);
BENCHMARK (BM_ProcessBlockWithoutConnection)->Arg (32)->Arg (64)->Arg (512);

/** Prints the usual table, then what capture adds per block and the ratio of the two, in CPU
    time, which a busy machine disturbs less than wall-clock time. */
class CaptureCostReporter : public benchmark::ConsoleReporter
{
public:
    CaptureCostReporter() : benchmark::ConsoleReporter (OO_None) {}

    void ReportRuns (const std::vector<Run>& runs) override
    {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                nanoseconds[run.benchmark_name()] = run.GetAdjustedCPUTime();

        ConsoleReporter::ReportRuns (runs);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();

        for (const char* frames : { "32", "64", "512" })
        {
            const auto with = nanoseconds[std::string ("BM_ProcessBlockWithCapture/") + frames];
            const auto without = nanoseconds[std::string ("BM_ProcessBlockWithoutConnection/") + frames];

            if (with > 0.0 && without > 0.0)
                std::cout << frames << "-frame blocks: capture adds " << with - without << " ns per block; with/without = "
                          << with / without << '\n';
        }
    }

private:
    std::map<std::string, double> nanoseconds;
};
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
        CaptureCostReporter reporter;
        benchmark::RunSpecifiedBenchmarks (&reporter);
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
