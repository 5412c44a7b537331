// What a studio idling in the background costs on the message thread with a large library: one
// publication of the song identity catalog, one step of the state's 250 ms timer, the look at the
// library that runs on every fourth step, and the full listing it falls back to on a change or
// every ten seconds. Libraries of real song folders (identity,
// asset folders with their README files, a few segments, both mixes and a revision manifest).
// And what the song manager's deletion of fifty songs of a thousand holds the message thread for,
// one by one and as one selection, beside what it cannot avoid: one restart of capture (a
// deletion of a song that is not there) and the fifty deletions alone (folders and markers).

#include "GenericPasswordStore.h"
#include "SongAssets.h"
#include "SongIdentityCatalog.h"
#include "UserFolders.h"
#include "ZibSyncStateFiles.h"
#include "StudioTestSupport.h"

#include <benchmark/benchmark.h>

#include <juce_events/juce_events.h>

#include <array>
#include <cstdio>
#include <map>

namespace
{
namespace fs = std::filesystem;

/** A scratch root with its own home, configuration and runtime folders, and libraries of several
    sizes made once per process. */
class BenchWorld
{
public:
    static BenchWorld& get()
    {
        static BenchWorld world;
        return world;
    }

    fs::path library (int songs)
    {
        auto& folder = libraries[songs];

        if (folder.empty())
        {
            folder = root / ("library-" + std::to_string (songs));
            for (int i = 0; i < songs; ++i)
                makeSong (folder, i);
        }
        return folder;
    }

    ~BenchWorld()
    {
        std::error_code ignored;
        fs::remove_all (root, ignored);
    }

    /** Songs numbered from the first, made in the library. */
    static std::vector<fs::path> addSongs (const fs::path& library, int first, int count)
    {
        std::vector<fs::path> songs;
        for (int number = first; number < first + count; ++number)
            songs.push_back (makeSong (library, number));
        return songs;
    }

private:
    BenchWorld()
        : root (fs::temp_directory_path() / ("tolv-bench-studio-" + std::to_string (::getpid()))),
          environment ((fs::create_directories (root), root))
    {
    }

    static fs::path makeSong (const fs::path& library, int number)
    {
        std::array<std::uint8_t, 16> id {};
        for (std::size_t b = 0; b < 4; ++b)
            id[12 + b] = static_cast<std::uint8_t> (number >> (8 * (3 - b)));
        id[0] = 0x5A;

        char date[16];
        std::snprintf (date, sizeof (date), "%02d%02d%02d", 20 + number % 5, 1 + number % 12, 1 + number % 28);
        const auto song = tolv::studio::resolveSongDirectory (library, id, "Song " + std::to_string (number), date);

        for (int segment = 0; segment < 4; ++segment)
            tolv::studio::test::writeFile (song / "segments" / (std::to_string (segment) + ".wav"), "RIFF segment");
        tolv::studio::test::writeFile (tolv::studio::latestFullMixPath (song), "RIFF full mix");
        tolv::studio::test::writeFile (tolv::studio::latestEditsPath (song), "RIFF edits");
        tolv::studio::test::writeFile (song / ".tolv-revision-0001.tsmf", "manifest");
        tolv::studio::markSongHasAudio (song);
        return song;
    }

    fs::path root;
    tolv::studio::test::StudioTestEnvironment environment;
    std::map<int, fs::path> libraries;
};

/** A studio state on a library of the given size, its capture service running. */
class StateOnLibrary
{
public:
    explicit StateOnLibrary (int songs)
    {
        ZibSyncEnvironment sync;
        sync.keyStore = std::make_shared<tolv::app::InMemoryPasswordStore>();
        state = std::make_unique<StudioState> (std::move (sync));
        state->setLibraryDirectory (juce::File (BenchWorld::get().library (songs).string()));
    }

    StudioState& operator*() { return *state; }
    StudioState* operator->() { return state.get(); }

private:
    juce::ScopedJuceInitialiser_GUI framework;
    std::unique_ptr<StudioState> state;
};

void catalogPublication (benchmark::State& run)
{
    const auto songs = static_cast<int> (run.range (0));
    StateOnLibrary state (songs);

    for (auto _ : run)
        state->publishSongIdentityCatalog();

    run.counters["songs"] = songs;
}

// What the timer's publication costs once the list is known: the catalog's bytes and their file.
void catalogWrite (benchmark::State& run)
{
    const auto songs = static_cast<int> (run.range (0));
    StateOnLibrary state (songs);
    const auto file = tolv::app::songIdentityCatalogFile();

    for (auto _ : run)
        tolv::studio::writeSongIdentityCatalog (file, state->songs());

    run.counters["songs"] = songs;
}

void timerTick (benchmark::State& run)
{
    const auto songs = static_cast<int> (run.range (0));
    StateOnLibrary state (songs);

    // Every fourth step also checks the song list: the figure is the average step.
    for (auto _ : run)
        StudioStateTestAccess::tick (*state);

    run.counters["songs"] = songs;
}

void songListCheck (benchmark::State& run)
{
    const auto songs = static_cast<int> (run.range (0));
    StateOnLibrary state (songs);
    StudioStateTestAccess::checkSongList (*state);

    for (auto _ : run)
        StudioStateTestAccess::checkSongList (*state);   // nothing changed: no listing

    run.counters["songs"] = songs;
}

void songListing (benchmark::State& run)
{
    const auto songs = static_cast<int> (run.range (0));
    StateOnLibrary state (songs);

    for (auto _ : run)
        state->reloadSongs();   // unchanged: lists and compares, publishes nothing

    run.counters["songs"] = songs;
}

constexpr int deletedSongs = 50;
constexpr int songsBesideTheDeleted = 950;

/** Waits until the capture worker has published its first look at the library: its start-up,
    which makes the asset folders of every song, is over. */
void waitForCaptureStartUp (const StudioState& state)
{
    while (state.snapshot().storage.availableBytes == 0)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
}

/** Runs the deletion of fifty fresh songs in a library that holds a thousand with them. */
template <typename Deletion>
void fiftyOfAThousand (benchmark::State& run, Deletion&& deletion)
{
    StateOnLibrary state (songsBesideTheDeleted);
    const auto library = BenchWorld::get().library (songsBesideTheDeleted);
    static int nextNumber = 100000;
    std::vector<fs::path> songs;

    // Songs a round left behind go before the next one, so that the library keeps its size. The
    // capture worker that a deletion restarted makes asset folders in them: it stops first.
    const auto removeLeftovers = [&songs, &state]
    {
        StudioStateTestAccess::stopCapture (*state);
        for (const auto& song : songs)
            fs::remove_all (song);
    };

    for (auto _ : run)
    {
        run.PauseTiming();
        removeLeftovers();
        songs = BenchWorld::addSongs (library, nextNumber, deletedSongs);
        nextNumber += deletedSongs;
        StudioStateTestAccess::startCapture (*state);
        waitForCaptureStartUp (*state);
        state->reloadSongs();
        run.ResumeTiming();

        deletion (*state, songs);
    }

    removeLeftovers();
    run.counters["songs"] = songsBesideTheDeleted + deletedSongs;
    run.counters["deleted"] = deletedSongs;
}

void songDeletionOneByOne (benchmark::State& run)
{
    fiftyOfAThousand (run, [] (StudioState& state, const std::vector<fs::path>& songs)
    {
        for (const auto& song : songs)
            benchmark::DoNotOptimize (state.deleteSong (song));
    });
}

void songDeletionAsOneSelection (benchmark::State& run)
{
    fiftyOfAThousand (run, [] (StudioState& state, const std::vector<fs::path>& songs)
    { benchmark::DoNotOptimize (state.deleteSongs (songs)); });
}

void captureRestartForADeletion (benchmark::State& run)
{
    fiftyOfAThousand (run, [] (StudioState& state, const std::vector<fs::path>& songs)
    { benchmark::DoNotOptimize (state.deleteSong (songs.front().parent_path() / "Not there (240101)")); });
}

// What each deletion writes and removes, capture left alone: the folder, and the marker that
// asks the cloud to delete the song.
void deletionsAlone (benchmark::State& run)
{
    fiftyOfAThousand (run, [] (StudioState&, const std::vector<fs::path>& songs)
    {
        for (const auto& song : songs)
            tolv::sync::writeSongDeletionMarker (song.parent_path(), tolv::studio::deleteSongDirectory (song));
    });
}

} // namespace

BENCHMARK (songDeletionOneByOne)->Iterations (3)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (songDeletionAsOneSelection)->Iterations (10)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (captureRestartForADeletion)->Iterations (10)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (deletionsAlone)->Iterations (10)->UseRealTime()->Unit (benchmark::kMillisecond);
BENCHMARK (catalogPublication)->Arg (10)->Arg (100)->Arg (1000)->Arg (5000)->Unit (benchmark::kMillisecond);
BENCHMARK (catalogWrite)->Arg (10)->Arg (100)->Arg (1000)->Arg (5000)->Unit (benchmark::kMillisecond);
BENCHMARK (timerTick)->Arg (10)->Arg (100)->Arg (1000)->Arg (5000)->Unit (benchmark::kMillisecond);
BENCHMARK (songListCheck)->Arg (10)->Arg (100)->Arg (1000)->Arg (5000)->Unit (benchmark::kMillisecond);
BENCHMARK (songListing)->Arg (10)->Arg (100)->Arg (1000)->Arg (5000)->Unit (benchmark::kMillisecond);
BENCHMARK_MAIN();
