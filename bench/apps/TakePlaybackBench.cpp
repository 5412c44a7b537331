// What playing a take costs the studio: one display frame of the playing take's visual update
// (the cursor's position copied from the transport and the take's timeline repainted from its
// cached waveform images), and the playback callback for one 512-frame block at 48 kHz, timed on
// the virtual output device's own thread while the take plays in real time.
// Goals: a frame under 1 ms; the callback under 5 % of the block's 10.7 ms.

#include "GenericPasswordStore.h"
#include "PlaybackTestSupport.h"
#include "SongAssets.h"
#include "SongFolders.h"
#include "StudioState.h"
#include "StudioTestSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <cmath>
#include <thread>

namespace
{

namespace fs = std::filesystem;
using Take = StudioComponent::Take;
constexpr double rate = 48000.0;
constexpr int block = 512;

/** Times every callback between the device's two tap calls. */
class TimingTap final : public tolv::app::VirtualAudioTap
{
public:
    void blockStarting() override { started = std::chrono::steady_clock::now(); }

    void blockRendered (const float* const*, int, int) override
    {
        lastNanoseconds.store (std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now() - started).count());
        blocks.fetch_add (1, std::memory_order_release);
    }

    std::atomic<long> blocks { 0 };
    std::atomic<long long> lastNanoseconds { 0 };

private:
    std::chrono::steady_clock::time_point started;
};

/** A folder of the benchmark's own, removed afterwards. */
struct ScratchFolder
{
    ScratchFolder()
    {
        std::string pattern = (fs::temp_directory_path() / "tolv-playback-bench-XXXXXX").string();
        if (::mkdtemp (pattern.data()) == nullptr)
            throw std::runtime_error ("no scratch folder");
        root = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        fs::remove_all (root, ignored);
    }
    const fs::path& path() const { return root; }
    fs::path root;
};

/** A studio of its own with one song whose Latest Full Mix (3 minutes) plays on the virtual device. */
class PlayingStudio
{
public:
    PlayingStudio()
    {
        const auto library = folder.path() / "Library";
        fs::create_directories (library);
        std::array<std::uint8_t, 16> id {};
        id.fill (0x42);
        const auto song = tolv::studio::resolveSongDirectory (library, id, "Bench", "240517");
        writeMix (tolv::studio::latestFullMixPath (song), 180.0);

        ZibSyncEnvironment sync;
        sync.settings.serviceBase = "http://127.0.0.1:9";
        sync.keyStore = std::make_shared<tolv::app::InMemoryPasswordStore>();
        state = std::make_unique<StudioState> (std::move (sync));
        state->setLibraryDirectory (juce::File (library.string()));
        component = std::make_unique<StudioComponent> (*state);
        component->setBounds (0, 0, 780, 850);
        StudioComponentTestAccess::useVirtualOutput (*component, rate, block, tap);
        state->reloadSongs();
        component->refresh();
        component->playTake (Take::fullMix);
    }

    ~PlayingStudio() { component.reset(); }

    static void writeMix (const fs::path& file, double seconds)
    {
        fs::create_directories (file.parent_path());
        auto stream = std::make_unique<juce::FileOutputStream> (juce::File (file.string()));
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 32, {}, 0));
        stream.release();
        juce::AudioBuffer<float> buffer (2, static_cast<int> (rate));
        for (int second = 0; second < static_cast<int> (seconds); ++second)
        {
            for (int channel = 0; channel < 2; ++channel)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.setSample (channel, i, 0.5f * static_cast<float> (std::sin ((second * rate + i) * 0.01 * (channel + 1))));
            writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
        }
    }

    ScratchFolder folder;
    tolv::studio::test::StudioTestEnvironment environment { folder.path() };
    // Nothing here needs a display; never reach one that another run left behind.
    tolv::app::test::ScopedEnvironment display { "DISPLAY", ":65000" };
    juce::ScopedJuceInitialiser_GUI juce;
    std::shared_ptr<TimingTap> tap = std::make_shared<TimingTap>();
    std::unique_ptr<StudioState> state;
    std::unique_ptr<StudioComponent> component;
};

void BM_PlayingTakeFrame (benchmark::State& benchState)
{
    PlayingStudio studio;
    auto& timeline = studio.component->takeTimeline (Take::fullMix);
    const auto area = timeline.getBounds();
    juce::Image frame (juce::Image::RGB, 780, 850, true);

    // The first paint builds the waveform images; every later frame only blits them.
    {
        juce::Graphics g (frame);
        studio.component->paintEntireComponent (g, false);
    }

    for (auto _ : benchState)
    {
        studio.component->updatePlaybackVisual();
        juce::Graphics g (frame);
        g.reduceClipRegion (area);
        studio.component->paintEntireComponent (g, false);
        benchmark::DoNotOptimize (frame.getPixelAt (area.getX() + 5, area.getCentreY()));
    }
    benchState.counters["frameGoalMs"] = 1.0;
}
BENCHMARK (BM_PlayingTakeFrame)->Unit (benchmark::kMicrosecond);

void BM_PlaybackCallbackPer512Frames (benchmark::State& benchState)
{
    PlayingStudio studio;
    auto& tap = *studio.tap;
    double worst = 0.0;

    for (auto _ : benchState)
    {
        const auto seen = tap.blocks.load (std::memory_order_acquire);
        while (tap.blocks.load (std::memory_order_acquire) == seen)
            std::this_thread::yield();
        const auto seconds = static_cast<double> (tap.lastNanoseconds.load()) * 1e-9;
        worst = std::max (worst, seconds);
        benchState.SetIterationTime (seconds);
    }

    const auto blockSeconds = block / rate;
    benchState.counters["worstShareOfBlock"] = worst / blockSeconds;
    benchState.counters["blockMs"] = blockSeconds * 1000.0;
}
BENCHMARK (BM_PlaybackCallbackPer512Frames)->UseManualTime()->Iterations (400)->Unit (benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
