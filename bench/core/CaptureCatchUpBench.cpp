// The capture service's start on a library whose songs all have mixes of older render rules:
// every song is rendered again without waiting for its plug-in. Reports how long the catch-up of
// the whole library takes (and per song, leaving out the time it waited for the pass below), the
// longest step of it (the longest the worker is away from the rings
// and the passes that end), what the start costs the thread that starts the service (the
// message thread), the longest snapshot and activity-log call the window made meanwhile, and a
// pass played during the catch-up in 64-frame blocks at 48 kHz (its ring holds 0.17 s): the
// packets its ring dropped (goal: 0) and the time from its end to its storing.
//
// Arguments: songs, and seconds of audio per song. The library is made before the start, and
// the page cache is warm.
//
// Also: a stop of the service, and a quit of a studio process, during the catch-up of an
// hour-long song (below).

#include "CaptureBenchSupport.h"
#include "ChildProgram.h"

#include "CaptureStateFiles.h"
#include "FloatWaveWriter.h"
#include "ManifestStore.h"
#include "SongAssets.h"
#include "SongFolders.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <tuple>

namespace
{

namespace fs = std::filesystem;
using namespace tolv::studio;
using namespace tolv::studio::bench;
using tolv::studio::test::ChildProgram;
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

constexpr std::uint32_t kRate = 48000;
constexpr std::int64_t kBar = 96000;    // 120 bpm, 4/4

/** A song an earlier studio stored: one pass of whole bars, its manifest, mixes that older render
    rules made (here, copies of the pass) and the marker of those rules. */
void makeSongOfOlderRules (const fs::path& library, int number, std::int64_t frames)
{
    ManifestId id {};
    id[0] = 0x7C;
    for (std::size_t b = 0; b < 4; ++b)
        id[12 + b] = static_cast<std::uint8_t> (number >> (8 * (3 - b)));
    const auto song = resolveSongDirectory (library, id, "Song " + std::to_string (number), "240517");
    ensureSongAssetDirectories (song);

    ImmutableSourceSegment segment;
    segment.segmentId = randomId<16>();
    segment.relativePath = fs::path ("segments") / (idHex (segment.segmentId) + ".wav");
    segment.sampleRate = kRate;
    segment.captureOrdinal = 1;
    segment.fullMixEligible = segment.editsEligible = true;
    segment.spans.push_back ({ 0, frames, 0, 0 });

    fs::create_directories (song / "segments");
    {
        FloatWaveWriter writer (song / segment.relativePath, kRate, 2);
        std::vector<float> block (2 * 4800);
        for (std::int64_t done = 0; done < frames; done += 4800)
        {
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = 0.25f * std::sin (0.001f * static_cast<float> (number + done) + 0.01f * static_cast<float> (i));
            writer.appendInterleaved (std::span<const float> (block.data(), 2 * static_cast<std::size_t> (std::min<std::int64_t> (4800, frames - done))));
        }
        writer.commit();
        segment.frameCount = writer.frameCount();
        segment.audioCrc32 = writer.audioCrc32();
    }

    CaptureManifest manifest;
    manifest.projectId = id;
    manifest.revisionId = randomId<16>();
    manifest.segments.push_back (segment);
    ManifestStore::saveAtomically (revisionManifestPath (song, manifest.revisionId), manifest);

    fs::copy_file (song / segment.relativePath, latestFullMixPath (song));
    fs::copy_file (song / segment.relativePath, latestEditsPath (song));
    std::ofstream (song / ".tolv-render-rules") << "1\n";
}

/** Reads the service's log as the window does and keeps every entry it saw (the log holds the
    newest hundred), with the longest a call took. */
class LogWatcher
{
public:
    explicit LogWatcher (const CaptureService& serviceToWatch)
        : service (serviceToWatch), thread ([this] { watch(); })
    {
    }

    ~LogWatcher()
    {
        running = false;
        thread.join();
    }

    std::vector<CaptureActivity> seen (const std::string& title) const
    {
        const std::lock_guard lock (mutex);
        std::vector<CaptureActivity> found;
        for (const auto& [key, activity] : entries)
            if (activity.title == title)
                found.push_back (activity);
        return found;
    }

    std::vector<CaptureActivity> all() const
    {
        const std::lock_guard lock (mutex);
        std::vector<CaptureActivity> found;
        for (const auto& [key, activity] : entries)
            found.push_back (activity);
        return found;
    }

    bool waitFor (const std::string& title, std::size_t count, std::chrono::seconds timeout) const
    {
        const auto deadline = Clock::now() + timeout;
        while (seen (title).size() < count)
        {
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        return true;
    }

    double longestCallMs() const { return longestCall.load() * 1e3; }

private:
    void watch()
    {
        while (running)
        {
            const auto before = Clock::now();
            const auto snapshot = service.snapshot();
            const auto log = service.recentActivities();
            const std::chrono::duration<double> took = Clock::now() - before;
            longestCall = std::max (longestCall.load(), took.count());
            benchmark::DoNotOptimize (snapshot);

            {
                const std::lock_guard lock (mutex);
                for (const auto& activity : log)
                    entries.try_emplace ({ activity.time, activity.title, activity.detail }, activity);
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    const CaptureService& service;
    mutable std::mutex mutex;
    std::map<std::tuple<SystemClock::time_point, std::string, std::string>, CaptureActivity> entries;    // in time order
    std::atomic<double> longestCall { 0.0 };
    std::atomic<bool> running { true };
    std::thread thread;
};

void BM_StartUpCatchUpOfSongsOfOlderRenderRules (benchmark::State& state)
{
    const auto songs = static_cast<int> (state.range (0));
    const auto frames = state.range (1) * kRate / kBar * kBar;

    for (auto _ : state)
    {
        BenchStudio studio ("tolv-catch-up-bench");
        studio.service.reset();
        const auto library = studio.root / "Library";
        for (int song = 0; song < songs; ++song)
            makeSongOfOlderRules (library, song, frames);
        ::sync();

        // What the message thread pays: the service's construction (it looks for the song to
        // show) and its start.
        const auto started = Clock::now();
        const auto startedAt = SystemClock::now();
        studio.service = std::make_unique<CaptureService> (library);
        studio.service->start();
        const std::chrono::duration<double> startCost = Clock::now() - started;
        LogWatcher watcher (*studio.service);

        // A bridge connects once the first song was rendered and plays two bars in real time.
        if (! watcher.waitFor ("Mixes rebuilt", 1, std::chrono::seconds (60)))
            state.SkipWithError ("no song was rendered");
        const auto passEnd = studio.root / "pass-end";
        ChildProgram player ({ TOLV_CAPTURE_PLAYER, "song fedcba9876543210fedcba9876543210 Live 240517; timing 48000 120 4 4; "
                                                    "block 64; speed 1; connect; play 0 "
                                                        + std::to_string (2 * kBar + 64) + " 9; stop; mark " + passEnd.string() + "; sleep 300" },
                             studio.root / "dropped-live");
        player.wait();

        if (! watcher.waitFor ("Pass accepted", 1, std::chrono::seconds (60))
            || ! watcher.waitFor ("Mixes rebuilt", static_cast<std::size_t> (songs), std::chrono::seconds (3600)))
        {
            for (const auto& activity : watcher.all())
                std::fprintf (stderr, "%s / %s\n", activity.title.c_str(), activity.detail.c_str());
            state.SkipWithError ("the catch-up or the pass did not end");
            break;
        }

        // The worker's steps: the time between two songs rendered one after the other, with
        // nothing else logged between them. Between two songs with the pass's entries between
        // them, the catch-up waited for the pass.
        const auto log = watcher.all();
        double longestStep = 0.0, waitedForThePass = 0.0;
        for (std::size_t i = 1, previous = 0; i < log.size(); ++i)
        {
            if (log[i].title != "Mixes rebuilt")
                continue;

            const auto gap = std::chrono::duration<double> (log[i].time - log[previous].time).count();
            if (previous == i - 1)
                longestStep = std::max (longestStep, gap);
            else
                waitedForThePass = std::max (waitedForThePass, gap);
            previous = i;
        }

        const auto rebuilt = watcher.seen ("Mixes rebuilt");
        const std::chrono::duration<double> catchUp = rebuilt.back().time - startedAt;
        const auto stored = watcher.seen ("Pass accepted").front().time;
        const auto passEnded = readNumber (passEnd);

        state.SetIterationTime (catchUp.count());
        state.counters["songs"] = songs;
        state.counters["song_seconds"] = static_cast<double> (frames) / kRate;
        state.counters["catch_up_s"] = catchUp.count();
        state.counters["waited_for_the_pass_s"] = waitedForThePass;
        state.counters["per_song_ms"] = (catchUp.count() - waitedForThePass) * 1e3 / songs;
        state.counters["longest_step_ms"] = longestStep * 1e3;
        state.counters["start_on_calling_thread_ms"] = startCost.count() * 1e3;
        state.counters["window_call_max_ms"] = watcher.longestCallMs();
        state.counters["live_dropped_packets"] = static_cast<double> (droppedPackets (studio.root / "dropped-live"));
        state.counters["pass_end_to_stored_ms"] = static_cast<double> (stored.time_since_epoch().count() - passEnded) * 1e-6;
    }
}

BENCHMARK (BM_StartUpCatchUpOfSongsOfOlderRenderRules)
    ->Args ({ 1000, 2 })
    ->Args ({ 10, 180 })
    ->Iterations (1)
    ->UseManualTime()
    ->Unit (benchmark::kSecond);

/** Where the catch-up of a long song is when the studio is stopped. */
enum class CatchUpStep
{
    FullMixRender,     // a quarter of the new Full Mix written
    FullMixCommit,     // the new Full Mix written whole: its commit has the disk write it
    EditsRender,       // a quarter of the new Latest Edits written
    AfterTheRenders    // the new Latest Edits in place: its spare is being made
};

std::uint64_t fileSizeOrZero (const fs::path& file)
{
    std::error_code error;
    const auto size = fs::file_size (file, error);
    return error ? 0 : size;
}

std::uint64_t inodeOrZero (const fs::path& file)
{
    struct stat info {};
    return ::stat (file.c_str(), &info) == 0 ? static_cast<std::uint64_t> (info.st_ino) : 0;
}

/** The size of the new file being written for the target (its name, a dot, a name of its own and
    ".partial"), or 0. */
std::uint64_t newFileSize (const fs::path& target)
{
    const auto prefix = target.filename().string() + ".";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator (target.parent_path(), error))
        if (const auto name = entry.path().filename().string(); name.starts_with (prefix) && entry.path().extension() == ".partial")
            return fileSizeOrZero (entry.path());
    return 0;
}

/** The ".partial" files left below the folder. */
int partialFilesBelow (const fs::path& folder)
{
    int count = 0;
    for (const auto& entry : fs::recursive_directory_iterator (folder))
        count += entry.path().extension() == ".partial" ? 1 : 0;
    return count;
}

/** Waits until the catch-up of the song reached the step; false when it never did. */
bool waitForStep (const fs::path& song, CatchUpStep step, std::uint64_t mixBytes)
{
    const auto editsInode = inodeOrZero (latestEditsPath (song));
    const auto reached = [&]
    {
        switch (step)
        {
            case CatchUpStep::FullMixRender: return newFileSize (latestFullMixPath (song)) >= mixBytes / 4;
            case CatchUpStep::FullMixCommit: return newFileSize (latestFullMixPath (song)) >= mixBytes;
            case CatchUpStep::EditsRender:   return newFileSize (latestEditsPath (song)) >= mixBytes / 4;
            case CatchUpStep::AfterTheRenders: return inodeOrZero (latestEditsPath (song)) != editsInode;
        }
        return false;
    };

    const auto deadline = Clock::now() + std::chrono::minutes (5);
    while (! reached())
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (500));
    }
    return true;
}

/** How the studio ends the catch-up. */
enum class Ending
{
    WindowStop,    // the window stops the capture service: a song deleted or renamed, the library changed
    Quit           // SIGTERM to a studio process (capture_studio_host, which ends as the studio does)
};

// The studio stopped while the start-up catch-up renders a song of an hour on the library's disk:
// for the window's stop, how long the thread that stops it (the message thread) waits (goal:
// 0.1 s at the most); for a quit, how long the process takes from the signal to its exit (goal:
// 0.5 s at the most). Either way, whether the song is still due for the next start (its mixes not
// vouched for), and the ".partial" files left once the process's releaser has had 10 s (a quit
// may leave one for a later start's clean-up).
void BM_StopDuringTheCatchUpOfALongSong (benchmark::State& state)
{
    const auto step = static_cast<CatchUpStep> (state.range (0));
    const auto ending = static_cast<Ending> (state.range (1));
    constexpr std::int64_t songFrames = std::int64_t (60) * 60 * kRate;

    for (auto _ : state)
    {
        BenchStudio studio ("tolv-catch-up-stop-bench");
        studio.service.reset();
        const auto library = studio.root / "Library";
        makeSongOfOlderRules (library, 0, songFrames);
        const auto song = fs::directory_iterator (library)->path();
        const auto mixBytes = fileSizeOrZero (latestFullMixPath (song));
        ::sync();

        std::unique_ptr<ChildProgram> process;
        if (ending == Ending::Quit)
            process = std::make_unique<ChildProgram> (std::vector<std::string> { TOLV_CAPTURE_STUDIO_HOST, library.string() },
                                                      studio.root / "studio-log");
        else
        {
            studio.service = std::make_unique<CaptureService> (library);
            studio.service->start();
        }

        if (! waitForStep (song, step, mixBytes))
        {
            state.SkipWithError ("the catch-up did not reach the step");
            break;
        }

        const auto stopping = Clock::now();
        if (process != nullptr)
            process->kill (SIGTERM);
        else
            studio.service->stop();
        const std::chrono::duration<double> stopped = Clock::now() - stopping;

        std::this_thread::sleep_for (std::chrono::seconds (10));
        state.SetIterationTime (stopped.count());
        state.counters[ending == Ending::Quit ? "quit_to_exit_ms" : "stop_ms"] = stopped.count() * 1e3;
        state.counters["song_still_due"] = renderRulesAreCurrent (song) ? 0 : 1;
        state.counters["partials_left"] = partialFilesBelow (song);
    }
}

BENCHMARK (BM_StopDuringTheCatchUpOfALongSong)
    ->ArgsProduct ({ { static_cast<int> (CatchUpStep::FullMixRender), static_cast<int> (CatchUpStep::FullMixCommit),
                       static_cast<int> (CatchUpStep::EditsRender), static_cast<int> (CatchUpStep::AfterTheRenders) },
                     { static_cast<int> (Ending::WindowStop), static_cast<int> (Ending::Quit) } })
    ->Iterations (1)
    ->UseManualTime()
    ->Unit (benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
