// The capture service under a full studio load: 32 bridge processes publish 64-frame blocks at
// 48 kHz in real time while passes of two bars over a long song are stored (each changes a few
// seconds of that song's Latest Edits). Reports the packets the rings dropped (goal: 0), the
// studio process's CPU share over the whole run and at steady state (while all 32 play and no
// pass is being stored; goal: under 5% of one core), and the time from a pass's end to its
// mixes on disk (goal: under 0.5 s at 60 minutes, growing no faster than the song), for songs
// of 1 to 60 minutes.
//
// Then a bridge that connects while a pass over a 60-minute song is being stored, and plays at
// once in 64-frame blocks (its ring holds 0.17 s): the packets its ring dropped (goal: 0). It
// connects as the store begins (the first pass after a start, which proves the whole song's
// segment once), without and with another program writing a few GB to the disk and syncing
// them; and with the worker held in the store until the bridge has played its whole pass.

#include "CaptureBenchSupport.h"
#include "ChildProgram.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace tolv::studio::bench;
using tolv::studio::CaptureService;
using tolv::studio::test::ChildProgram;
using Clock = std::chrono::steady_clock;

constexpr int kWriters = 32;
constexpr int kPassesOverTheLongSong = 3;
constexpr std::int64_t kBar = 96000;    // 48 kHz, 120 bpm, 4/4

std::string songHex (int song)
{
    char text[33];
    std::snprintf (text, sizeof text, "%032x", song + 1);
    return text;
}

double processCpuSeconds()
{
    rusage usage {};
    ::getrusage (RUSAGE_SELF, &usage);
    const auto seconds = [] (const timeval& t) { return static_cast<double> (t.tv_sec) + static_cast<double> (t.tv_usec) * 1e-6; };
    return seconds (usage.ru_utime) + seconds (usage.ru_stime);
}

void printActivities (const CaptureService& service)
{
    for (const auto& activity : service.recentActivities())
        std::fprintf (stderr, "%s / %s\n", activity.title.c_str(), activity.detail.c_str());
}

/** The studio of one run, with the bridge stand-ins that play into it. */
class Studio : public BenchStudio
{
public:
    Studio() : BenchStudio ("tolv-capture-bench") {}

    /** A bridge of the song that connects at once and plays the script once "go" exists. */
    std::unique_ptr<ChildProgram> player (int song, const std::string& script, const std::string& output = {}) const
    {
        return bridge (song, "connect; await " + (root / "go").string() + "; " + script, output);
    }

    std::unique_ptr<ChildProgram> bridge (int song, const std::string& script, const std::string& output = {}) const
    {
        const auto prefix = "song " + songHex (song) + " Song" + std::to_string (song) + " 240517; timing 48000 120 4 4; ";
        return std::make_unique<ChildProgram> (std::vector<std::string> { TOLV_CAPTURE_PLAYER, prefix + script },
                                               output.empty() ? fs::path() : root / output);
    }
};

/** Stores a first pass of the whole song, played a hundred times faster than real time. */
bool seedLongSong (Studio& studio, std::int64_t songFrames)
{
    auto seed = studio.player (0, "speed 100; play 0 " + std::to_string (songFrames + 100) + " 1; stop; sleep 300");
    if (! waitFor (*studio.service, "Bridge connected", 1, std::chrono::seconds (10)))
        return false;

    std::ofstream (studio.root / "go");
    const bool stored = waitFor (*studio.service, "Pass accepted", 1, std::chrono::seconds (180));
    seed->wait();
    fs::remove (studio.root / "go");
    return stored;
}

/** Every song's capture ordinal shows all its passes stored: the long song's first pass and the
    passes over it, one pass of every other song. */
bool allPassesStored (const Studio& studio)
{
    const auto deadline = Clock::now() + std::chrono::seconds (120);
    for (int song = 0; song < kWriters; ++song)
    {
        const auto ordinalFile = studio.root / "Library" / ("Song" + std::to_string (song) + " (240517)") / ".tolv-capture-ordinal";
        const std::uint64_t expected = song == 0 ? 1 + kPassesOverTheLongSong : 1;
        for (;;)
        {
            std::ifstream in (ordinalFile);
            std::string version;
            std::uint64_t ordinal = 0;
            in >> version >> ordinal;
            if (ordinal >= expected)
                break;
            if (Clock::now() > deadline)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }
    return true;
}

void BM_PassEndToMixesWithThirtyTwoRealTimeWriters (benchmark::State& state)
{
    const auto minutes = state.range (0);
    const auto songFrames = minutes * 60 * 48000;

    for (auto _ : state)
    {
        Studio studio;

        // The long song exists first: one fast pass, stored before the measurement starts.
        if (! seedLongSong (studio, songFrames))
            state.SkipWithError ("the long song was not stored");

        // Passes of two bars over the long song, each followed by a second of rest.
        std::string passes = "block 64; speed 1; ";
        for (int pass = 0; pass < kPassesOverTheLongSong; ++pass)
            passes += "play " + std::to_string (pass * kBar) + " " + std::to_string (2 * kBar + 64) + " 2; stop; mark "
                    + (studio.root / ("end-" + std::to_string (pass))).string() + "; sleep 2500; ";

        const auto others = "block 64; speed 1; play 0 " + std::to_string ((2 * kBar + 64 + 120000) * kPassesOverTheLongSong) + " 3; stop; sleep 300";

        // Counted before the players start: the studio may connect the first of them at once.
        const auto connectedBefore = countActivities (*studio.service, "Bridge connected");
        std::vector<std::unique_ptr<ChildProgram>> players;
        players.push_back (studio.player (0, passes + "sleep 300", "dropped-0"));
        for (int song = 1; song < kWriters; ++song)
            players.push_back (studio.player (song, others, "dropped-" + std::to_string (song)));

        if (! waitFor (*studio.service, "Bridge connected", connectedBefore + kWriters, std::chrono::seconds (20)))
        {
            printActivities (*studio.service);
            state.SkipWithError ("not every bridge was connected");
        }

        const auto wallStart = Clock::now();
        const auto cpuStart = processCpuSeconds();
        const auto measuredFrom = std::chrono::system_clock::now();
        std::ofstream (studio.root / "go");

        // Steady state: from a second after the start until the first pass over the long song
        // ends, every writer plays and nothing is stored.
        std::atomic<bool> sampling { true };
        std::vector<std::pair<Clock::time_point, double>> cpuSamples;
        std::thread sampler ([&]
        {
            while (sampling && ! fs::exists (studio.root / "end-0"))
            {
                cpuSamples.emplace_back (Clock::now(), processCpuSeconds());
                std::this_thread::sleep_for (std::chrono::milliseconds (50));
            }
        });

        // The log keeps only the newest 100 entries: watch it while the passes run.
        std::set<std::int64_t> editsTimes;
        std::atomic<bool> watching { true };
        std::thread watcher ([&]
        {
            while (watching)
            {
                for (const auto& activity : studio.service->recentActivities())
                    if (activity.title == "Latest Edits updated" && activity.detail == "Song0 (240517)" && activity.time >= measuredFrom)
                        editsTimes.insert (activity.time.time_since_epoch().count());
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
            }
        });

        std::int64_t dropped = 0;
        for (std::size_t i = 0; i < players.size(); ++i)
        {
            players[i]->wait();
            dropped += droppedPackets (studio.root / ("dropped-" + std::to_string (i)));
        }

        if (! allPassesStored (studio))
        {
            printActivities (*studio.service);
            state.SkipWithError ("not every pass was stored");
        }

        watching = false;
        watcher.join();
        sampling = false;
        sampler.join();

        double steadyShare = 0.0;
        const auto steadyFrom = std::find_if (cpuSamples.begin(), cpuSamples.end(),
                                              [&] (const auto& sample) { return sample.first >= wallStart + std::chrono::seconds (1); });
        if (steadyFrom != cpuSamples.end() && cpuSamples.size() >= 2)
        {
            // The last sample may already see the end of the first pass: it is left out.
            const auto& last = cpuSamples[cpuSamples.size() - 2];
            const std::chrono::duration<double> window = last.first - steadyFrom->first;
            if (window.count() > 0.5)
                steadyShare = (last.second - steadyFrom->second) / window.count();
        }
        const std::chrono::duration<double> wall = Clock::now() - wallStart;
        const auto cpu = processCpuSeconds() - cpuStart;

        std::vector<std::int64_t> editsInOrder (editsTimes.begin(), editsTimes.end());
        double latencySum = 0.0;
        double latencyMax = 0.0;
        for (int pass = 0; pass < kPassesOverTheLongSong; ++pass)
        {
            const auto end = readNumber (studio.root / ("end-" + std::to_string (pass)));
            const auto index = static_cast<std::size_t> (pass);
            if (index >= editsInOrder.size())
            {
                state.SkipWithError ("a pass over the long song was not stored");
                break;
            }
            const auto written = editsInOrder[index];
            const auto seconds = static_cast<double> (written - end) * 1e-9;
            latencySum += seconds;
            latencyMax = std::max (latencyMax, seconds);
        }

        state.SetIterationTime (wall.count());
        state.counters["dropped_packets"] = static_cast<double> (dropped);
        state.counters["studio_cpu_share"] = cpu / wall.count();
        state.counters["steady_cpu_share"] = steadyShare;
        state.counters["pass_end_to_mixes_s"] = latencySum / kPassesOverTheLongSong;
        state.counters["pass_end_to_mixes_max_s"] = latencyMax;
        state.counters["song_minutes"] = static_cast<double> (minutes);
    }
}

BENCHMARK (BM_PassEndToMixesWithThirtyTwoRealTimeWriters)->Arg (1)->Arg (5)->Arg (10)->Arg (30)->Arg (60)->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);

/** The time of the newest "Latest Edits updated" of the song, or none before the given time. */
std::optional<std::chrono::system_clock::time_point> editsUpdated (const CaptureService& service, const std::string& label,
                                                                   std::chrono::system_clock::time_point after)
{
    for (const auto& activity : service.recentActivities())
        if (activity.title == "Latest Edits updated" && activity.detail == label && activity.time >= after)
            return activity.time;
    return std::nullopt;
}

double secondsBetween (std::int64_t fromNanoseconds, std::chrono::system_clock::time_point to)
{
    return static_cast<double> (to.time_since_epoch().count() - fromNanoseconds) * 1e-9;
}

/** Called in the middle of every store: the first time, it marks that the store is running and,
    when held, keeps the worker there until the file exists. */
CaptureService::StoringHook markFirstStore (const fs::path& storing, std::optional<fs::path> holdUntil)
{
    return [storing, holdUntil, first = std::make_shared<std::atomic<bool>> (true)]
    {
        if (! first->exchange (false))
            return;

        std::ofstream (storing) << std::chrono::system_clock::now().time_since_epoch().count() << '\n';
        while (holdUntil && ! fs::exists (*holdUntil))
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
    };
}

void BM_BridgeConnectingWhileALongSongIsStored (benchmark::State& state)
{
    const bool busyDisk = state.range (0) != 0;
    const bool held = state.range (1) != 0;
    constexpr std::int64_t songFrames = std::int64_t (60) * 60 * 48000;

    for (auto _ : state)
    {
        Studio studio;
        if (! seedLongSong (studio, songFrames))
            state.SkipWithError ("the long song was not stored");

        // The studio starts again: its first store proves the long song's segment whole.
        const auto storing = studio.root / "storing";
        const auto latePlayed = studio.root / "late-played";
        studio.service.reset();
        studio.service = std::make_unique<CaptureService> (studio.root / "Library", tolv::studio::StorageLimits {},
                                                           tolv::studio::StorageSafety::AvailableSpaceQuery {},
                                                           markFirstStore (storing, held ? std::optional (latePlayed) : std::nullopt));
        studio.service->start();

        // Another program writes 3 GB and syncs them while the pass is played and stored.
        std::unique_ptr<ChildProgram> diskWriter;
        if (busyDisk)
            diskWriter = std::make_unique<ChildProgram> (std::vector<std::string> {
                "/bin/dd", "if=/dev/zero", "of=" + (studio.root / "disk-load").string(), "bs=1M", "count=3072", "conv=fsync", "status=none" });

        // Two bars over the long song; the new bridge connects once their store has begun and
        // plays six seconds of 64-frame blocks at once.
        const auto passEnd = studio.root / "pass-end";
        const auto connectedAt = studio.root / "connected";
        const auto measuredFrom = std::chrono::system_clock::now();
        auto pass = studio.player (0, "block 64; speed 1; play 0 " + std::to_string (2 * kBar + 64) + " 2; stop; mark " + passEnd.string()
                                          + "; sleep 3000", "dropped-long");
        auto late = studio.bridge (1, "block 64; speed 1; await " + storing.string() + "; mark " + connectedAt.string()
                                          + "; connect; play 0 " + std::to_string (3 * kBar) + " 3; stop; mark " + latePlayed.string()
                                          + "; sleep 300", "dropped-late");
        std::ofstream (studio.root / "go");

        pass->wait();
        late->wait();
        if (! waitFor (*studio.service, "Pass accepted", 2, std::chrono::seconds (60)))
        {
            printActivities (*studio.service);
            state.SkipWithError ("the passes were not stored");
        }
        if (diskWriter)
            diskWriter->wait();

        // The store ends when its Latest Edits is written: the bridge connected before that.
        const auto stored = editsUpdated (*studio.service, "Song0 (240517)", measuredFrom);
        const auto end = readNumber (passEnd);
        const auto connected = readNumber (connectedAt);
        state.counters["late_dropped_packets"] = static_cast<double> (droppedPackets (studio.root / "dropped-late"));
        state.counters["long_dropped_packets"] = static_cast<double> (droppedPackets (studio.root / "dropped-long"));
        state.counters["pass_end_to_mixes_s"] = stored ? secondsBetween (end, *stored) : -1.0;
        state.counters["store_began_after_pass_end_s"] = static_cast<double> (readNumber (storing) - end) * 1e-9;
        state.counters["connected_after_store_began_s"] = static_cast<double> (connected - readNumber (storing)) * 1e-9;
        state.counters["store_left_after_connect_s"] = stored ? secondsBetween (connected, *stored) : -1.0;
        state.counters["busy_disk"] = busyDisk ? 1.0 : 0.0;
        state.counters["worker_held"] = held ? 1.0 : 0.0;
    }
}

BENCHMARK (BM_BridgeConnectingWhileALongSongIsStored)->Args ({ 0, 0 })->Args ({ 1, 0 })->Args ({ 0, 1 })->Iterations (1)->Unit (benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
