// The main window's cost on the message thread: one refresh (what the 4 Hz timer runs) and one
// full paint of the 780 x 850 window, with libraries of 10 to 5,000 songs; and how long a take
// takes from its file appearing to its waveform drawn, for 1, 10 and 60-minute takes.
//
// Goals: refresh plus paint under 4 ms at 1,000 songs (a 4 Hz refresh then costs under 2% of
// the message thread), and a 10-minute take drawn within 1 s.

#include "EndpointRegistry.h"
#include "GenericPasswordStore.h"
#include "SongAssets.h"
#include "SongFolders.h"
#include "StudioComponent.h"
#include "StudioState.h"

#include <benchmark/benchmark.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{

namespace fs = std::filesystem;
using Take = StudioComponent::Take;

constexpr double sampleRate = 48000.0;

/** A 32-bit float stereo WAV of noise, as the studio renders its mixes. */
void writeTake (const fs::path& file, double seconds)
{
    fs::create_directories (file.parent_path());
    auto stream = std::make_unique<juce::FileOutputStream> (juce::File (file.string()));
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), sampleRate, 2, 32, {}, 0));
    stream.release();

    juce::Random random (42);
    juce::AudioBuffer<float> block (2, 65536);
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < block.getNumSamples(); ++i)
            block.setSample (channel, i, random.nextFloat() * 1.6f - 0.8f);

    for (auto remaining = static_cast<std::int64_t> (seconds * sampleRate); remaining > 0; remaining -= block.getNumSamples())
        writer->writeFromAudioSampleBuffer (block, 0, static_cast<int> (std::min<std::int64_t> (remaining, block.getNumSamples())));
}

/** A library of songs, the real StudioState on it and the window's component. The first song
    has all three takes, one minute each, so that the paint draws three waveforms. */
struct Library
{
    explicit Library (int songCount) : songs (songCount)
    {
        root = fs::temp_directory_path() / ("tolv-window-bench-" + std::to_string (::getpid()) + "-" + std::to_string (songCount));
        fs::remove_all (root);
        const auto library = root / "Library";
        fs::create_directories (library);

        for (int i = 0; i < songCount; ++i)
        {
            std::array<std::uint8_t, 16> id {};
            for (std::size_t b = 0; b < 4; ++b)
                id[b] = static_cast<std::uint8_t> ((i + 1) >> (8 * b));
            auto folder = tolv::studio::resolveSongDirectory (library, id, "Song " + std::to_string (i), "240517");
            if (i == 0)
                first = folder;
        }

        writeTake (first / "Master" / "Master.wav", 60.0);
        writeTake (tolv::studio::latestFullMixPath (first), 60.0);
        writeTake (tolv::studio::latestEditsPath (first), 60.0);

        ZibSyncEnvironment environment;
        environment.settings.serviceBase = "http://127.0.0.1:9";
        environment.keyStore = std::make_shared<tolv::app::InMemoryPasswordStore>();
        state = std::make_unique<StudioState> (std::move (environment));
        state->setLibraryDirectory (juce::File (library.string()));
        component = std::make_unique<StudioComponent> (*state);

        // Every take's summary complete, so that the paints measured draw what a user sees.
        component->refresh();
        for (auto take : StudioComponent::allTakes)
            while (! component->takeState (take).thumbnail->isFullyLoaded())
                std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }

    ~Library()
    {
        component.reset();
        state.reset();
        fs::remove_all (root);
    }

    void paint()
    {
        juce::Graphics g (canvas);
        component->paintEntireComponent (g, false);
    }

    int songs;
    fs::path root;
    fs::path first;
    std::unique_ptr<StudioState> state;
    std::unique_ptr<StudioComponent> component;
    juce::Image canvas { juce::Image::RGB, 780, 850, true };
};

std::unique_ptr<Library> current;

Library& libraryOf (int songs)
{
    if (current == nullptr || current->songs != songs)
    {
        current.reset();
        current = std::make_unique<Library> (songs);
    }
    return *current;
}

void BM_Refresh (benchmark::State& state)
{
    auto& library = libraryOf (static_cast<int> (state.range (0)));
    for (auto _ : state)
        library.component->refresh();
    state.counters["songs"] = static_cast<double> (library.songs);
}

void BM_Paint (benchmark::State& state)
{
    auto& library = libraryOf (static_cast<int> (state.range (0)));
    library.component->refresh();
    for (auto _ : state)
        library.paint();
    state.counters["songs"] = static_cast<double> (library.songs);
}

void BM_RefreshAndPaint (benchmark::State& state)
{
    auto& library = libraryOf (static_cast<int> (state.range (0)));
    for (auto _ : state)
    {
        library.component->refresh();
        library.paint();
    }
    state.counters["songs"] = static_cast<double> (library.songs);
}

/** From a new Latest Full Mix moved into place (as the renderer commits it) to its waveform
    drawn: the next refresh reloads the take, the thumbnail reads the file on its own thread,
    the paint builds the images. */
void BM_TakeAppearsToWaveformDrawn (benchmark::State& state)
{
    auto& library = libraryOf (10);
    const auto minutes = static_cast<double> (state.range (0));
    const auto target = tolv::studio::latestFullMixPath (library.first);
    const auto rendered = target.string() + ".partial";
    juce::Image row (juce::Image::ARGB, 528, 68, true);

    for (auto _ : state)
    {
        writeTake (rendered, minutes * 60.0);
        const auto started = std::chrono::steady_clock::now();

        fs::rename (rendered, target);
        library.component->refresh();
        auto& take = library.component->takeState (Take::fullMix);
        while (! take.thumbnail->isFullyLoaded())
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        take.imagesDirty = true; // as the thumbnail's last change message marks it
        juce::Graphics g (row);
        library.component->drawWaveform (g, Take::fullMix, { 0, 0, 528, 68 });

        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count());
    }
    fs::remove (target);
    state.counters["minutes"] = minutes;
}

BENCHMARK (BM_Refresh)->Arg (10)->Arg (1000)->Arg (5000)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_Paint)->Arg (10)->Arg (1000)->Arg (5000)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_RefreshAndPaint)->Arg (10)->Arg (1000)->Arg (5000)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_TakeAppearsToWaveformDrawn)->Arg (1)->Arg (10)->Arg (60)->Iterations (2)->UseManualTime()->Unit (benchmark::kMillisecond);

} // namespace

int main (int argc, char** argv)
{
    // A studio of its own: settings, capture namespace and XDG folders in a fresh folder.
    const auto home = fs::temp_directory_path() / ("tolv-window-bench-home-" + std::to_string (::getpid()));
    fs::create_directories (home / ".config");
    fs::create_directories (home / "run");
    ::chmod ((home / "run").c_str(), 0700);
    ::setenv ("HOME", home.c_str(), 1);
    ::setenv ("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv ("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    ::setenv ("VELMORAN_CAPTURE_NAMESPACE", ("tolv-window-bench-" + std::to_string (::getpid())).c_str(), 1);
    ::setenv ("DISPLAY", ":65000", 1);

    benchmark::Initialize (&argc, argv);
    {
        const juce::ScopedJuceInitialiser_GUI juceInitialiser;
        benchmark::RunSpecifiedBenchmarks();
        current.reset(); // while JUCE still runs
    }
    ::shm_unlink (velmoran::bridge::registryName().c_str());
    fs::remove_all (home);
    benchmark::Shutdown();
    return 0;
}
