// What storing one short pass over a long song costs: passes of two bars (1.5 MB of audio at
// 48 kHz) over songs of 1 to 60 minutes, each changing only its own stretch of Latest Edits.
// Reports, per pass, the time from the pass's end to both mixes in place and durable, the
// bytes the studio process wrote and read while the pass was played and stored (from
// /proc/self/io), and beside them the floor of the same end state: the pass's segment and the
// changed frames of the mix (the pass and 5 ms on either side) written into files that exist,
// each synced, and the folder synced. The first pass over a song in a run is reported apart
// from the later ones (goal for those: at most 0.2 s at 60 minutes, flat from 1 to 60), and so
// is the last one, which follows a start of the studio; so is the long pass that makes the song.

#include "CaptureBenchSupport.h"
#include "ChildProgram.h"
#include "SongAssets.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/mman.h>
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

constexpr int kShortPasses = 6;
constexpr std::int64_t kBar = 96000;              // 48 kHz, 120 bpm, 4/4
constexpr std::int64_t kPassFrames = 2 * kBar + 64;
constexpr std::int64_t kCrossfadeFrames = 240;    // 5 ms

/** The process's I/O counters: bytes through read and write calls, and bytes that reached or
    came from the storage layer. */
struct IoCounters
{
    double rchar = 0, wchar = 0, readBytes = 0, writeBytes = 0;

    static IoCounters now()
    {
        std::ifstream in ("/proc/self/io");
        std::map<std::string, double> values;
        std::string name;
        double value = 0;
        while (in >> name >> value)
            values[name] = value;
        return { values["rchar:"], values["wchar:"], values["read_bytes:"], values["write_bytes:"] };
    }

    IoCounters operator- (const IoCounters& o) const
    {
        return { rchar - o.rchar, wchar - o.wchar, readBytes - o.readBytes, writeBytes - o.writeBytes };
    }
};

std::chrono::system_clock::time_point lastActivityTime (const CaptureService& service, const std::string& title)
{
    std::chrono::system_clock::time_point time {};
    for (const auto& activity : service.recentActivities())
        if (activity.title == title)
            time = std::max (time, activity.time);
    return time;
}

bool waitForFile (const fs::path& file, std::chrono::seconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (! fs::exists (file))
    {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

std::string readBytes (const fs::path& file, std::uint64_t offset, std::uint64_t size)
{
    std::string bytes (size, '\0');
    std::ifstream in (file, std::ios::binary);
    in.seekg (static_cast<std::streamoff> (offset));
    in.read (bytes.data(), static_cast<std::streamsize> (size));
    bytes.resize (static_cast<std::size_t> (in.gcount()));
    return bytes;
}

void syncPath (const fs::path& path, int flags)
{
    const int fd = ::open (path.c_str(), flags | O_CLOEXEC);
    ::fsync (fd);
    ::close (fd);
}

/** The least that storing the pass has to write: its segment as a new file, synced, renamed
    and the folder synced; and the changed frames written over a mix-sized file, synced. */
double floorSeconds (const fs::path& song, const fs::path& scratchMix, const std::string& segmentBytes,
                     std::uint64_t changedOffset, const std::string& changedBytes)
{
    const auto start = Clock::now();

    const auto temporary = song / "segments" / "floor.wav.partial";
    const int segment = ::open (temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const bool segmentWritten = ::write (segment, segmentBytes.data(), segmentBytes.size()) == static_cast<ssize_t> (segmentBytes.size());
    ::fsync (segment);
    ::close (segment);
    fs::rename (temporary, song / "segments" / "floor.wav");
    syncPath (song / "segments", O_RDONLY | O_DIRECTORY);

    const int mix = ::open (scratchMix.c_str(), O_WRONLY | O_CLOEXEC);
    const bool mixWritten = ::pwrite (mix, changedBytes.data(), changedBytes.size(), static_cast<off_t> (changedOffset))
                            == static_cast<ssize_t> (changedBytes.size());
    ::fdatasync (mix);
    ::close (mix);
    syncPath (scratchMix.parent_path(), O_RDONLY | O_DIRECTORY);

    const std::chrono::duration<double> seconds = Clock::now() - start;
    fs::remove (song / "segments" / "floor.wav");
    return segmentWritten && mixWritten ? seconds.count() : -1.0;
}

std::int64_t passStart (std::int64_t songBars, int pass)
{
    return (songBars - 3) * (pass + 1) / (kShortPasses + 1) * kBar;
}

double median (std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    return values[values.size() / 2];
}

double loadAverage()
{
    double load = 0.0;
    std::ifstream ("/proc/loadavg") >> load;
    return load;
}

void BM_ShortPassOverALongSong (benchmark::State& state)
{
    const auto minutes = state.range (0);
    const auto songBars = minutes * 30;
    const auto songFrames = songBars * kBar;

    for (auto _ : state)
    {
        const auto loadBefore = loadAverage();
        BenchStudio studio ("tolv-pass-store-bench");
        const auto library = studio.root / "Library";
        const auto song = library / "Song (240517)";

        std::string script = "song 00000000000000000000000000000001 Song 240517; timing 48000 120 4 4; connect; speed 100; play 0 "
                           + std::to_string (songFrames + 100) + " 1; stop; mark " + (studio.root / "seeded").string() + "; block 512; speed 10; ";
        for (int pass = 0; pass < kShortPasses; ++pass)
            script += "await " + (studio.root / ("go-" + std::to_string (pass))).string() + "; play "
                    + std::to_string (passStart (songBars, pass)) + " " + std::to_string (kPassFrames) + " " + std::to_string (pass + 2)
                    + "; stop; mark " + (studio.root / ("end-" + std::to_string (pass))).string() + "; ";
        script += "sleep 300";
        const auto beforeSong = IoCounters::now();
        ChildProgram player ({ TOLV_CAPTURE_PLAYER, script });

        if (! waitFor (*studio.service, "Pass accepted", 1, std::chrono::seconds (600)))
        {
            state.SkipWithError ("the long song was not stored");
            return;
        }
        if (countActivities (*studio.service, "Pass accepted") != 1
            || countActivities (*studio.service, "Pass accepted", std::to_string (songBars) + " complete bars") != 1)
        {
            state.SkipWithError ("the long song's pass was cut short (a ring dropped packets: the machine is too busy)");
            return;
        }

        const auto songIo = IoCounters::now() - beforeSong;
        if (! waitForFile (studio.root / "seeded", std::chrono::seconds (10)))
        {
            state.SkipWithError ("the long song's end was not marked");
            return;
        }
        const auto seeded = std::chrono::system_clock::time_point (std::chrono::system_clock::duration (readNumber (studio.root / "seeded")));
        const std::chrono::duration<double> songStored = lastActivityTime (*studio.service, "Pass accepted") - seeded;

        // A copy of the mix for the floor, on disk before anything is measured.
        const auto editsFile = tolv::studio::latestEditsPath (song);
        const auto scratchMix = song / "Edit" / "floor-mix";
        fs::copy_file (editsFile, scratchMix);
        syncPath (scratchMix, O_RDONLY);
        ::sync();

        std::vector<double> passEnds, editsEnds, floors, written, writeCalls, readCalls, readFromDisk;
        int storedBefore = 1;
        for (int pass = 0; pass < kShortPasses; ++pass)
        {
            // The last pass follows a start of the studio, which knows only what is on disk.
            if (pass == kShortPasses - 1)
            {
                studio.service.reset();
                studio.service = std::make_unique<CaptureService> (library);
                studio.service->start();
                storedBefore = -pass;
                if (! waitFor (*studio.service, "Bridge connected", 1, std::chrono::seconds (20)))
                {
                    state.SkipWithError ("the bridge was not connected again");
                    return;
                }
            }

            const auto before = IoCounters::now();
            std::ofstream (studio.root / ("go-" + std::to_string (pass)));
            if (! waitFor (*studio.service, "Pass accepted", storedBefore + pass + 1, std::chrono::seconds (120))
                || ! waitForFile (studio.root / ("end-" + std::to_string (pass)), std::chrono::seconds (10)))
            {
                state.SkipWithError ("a short pass was not stored");
                return;
            }
            const auto io = IoCounters::now() - before;

            const auto ended = std::chrono::system_clock::time_point (std::chrono::system_clock::duration (
                readNumber (studio.root / ("end-" + std::to_string (pass)))));
            const std::chrono::duration<double> toStored = lastActivityTime (*studio.service, "Pass accepted") - ended;
            const std::chrono::duration<double> toEdits = lastActivityTime (*studio.service, "Latest Edits updated") - ended;

            // The floor writes what this pass changed, taken from the files it left.
            fs::path segment;
            for (const auto& entry : fs::directory_iterator (song / "segments"))
                if (segment.empty() || fs::last_write_time (entry.path()) > fs::last_write_time (segment))
                    segment = entry.path();
            const auto first = static_cast<std::uint64_t> (std::max<std::int64_t> (0, passStart (songBars, pass) - kCrossfadeFrames));
            const auto last = static_cast<std::uint64_t> (std::min (songFrames, passStart (songBars, pass) + kPassFrames + kCrossfadeFrames));
            const auto changed = readBytes (editsFile, 56 + 8 * first, 8 * (last - first));
            const auto segmentBytes = readBytes (segment, 0, fs::file_size (segment));
            ::sync();

            const auto floorBefore = IoCounters::now();
            floors.push_back (floorSeconds (song, scratchMix, segmentBytes, 56 + 8 * first, changed));
            const auto floorIo = IoCounters::now() - floorBefore;

            passEnds.push_back (toStored.count());
            editsEnds.push_back (toEdits.count());
            written.push_back (io.writeBytes / 1e6);
            writeCalls.push_back (io.wchar / 1e6);
            readCalls.push_back (io.rchar / 1e6);
            readFromDisk.push_back (io.readBytes / 1e6);
            std::fprintf (stderr, "%3lld min pass %d: stored %.3f s (edits %.3f s), floor %.3f s; written %.1f MB (calls %.1f MB), read %.1f MB (disk %.1f MB); floor wrote %.1f MB\n",
                          static_cast<long long> (minutes), pass, toStored.count(), toEdits.count(), floors.back(), written.back(),
                          writeCalls.back(), readCalls.back(), readFromDisk.back(), floorIo.writeBytes / 1e6);
        }

        player.wait();
        const auto later = [] (const std::vector<double>& values) { return median (std::vector<double> (values.begin() + 1, values.end() - 1)); };
        state.SetIterationTime (later (passEnds));
        state.counters["song_minutes"] = static_cast<double> (minutes);
        state.counters["first_pass_end_s"] = passEnds.front();
        state.counters["pass_end_s"] = later (passEnds);
        state.counters["pass_end_max_s"] = *std::max_element (passEnds.begin() + 1, passEnds.end() - 1);
        state.counters["restarted_pass_end_s"] = passEnds.back();
        state.counters["restarted_written_MB"] = written.back();
        state.counters["edits_in_place_s"] = later (editsEnds);
        state.counters["floor_s"] = later (floors);
        state.counters["first_written_MB"] = written.front();
        state.counters["written_MB"] = later (written);
        state.counters["write_calls_MB"] = later (writeCalls);
        state.counters["first_read_calls_MB"] = readCalls.front();
        state.counters["read_calls_MB"] = later (readCalls);
        state.counters["read_disk_MB"] = later (readFromDisk);
        state.counters["song_pass_end_s"] = songStored.count();
        state.counters["song_written_MB"] = songIo.writeBytes / 1e6;
        state.counters["load_avg"] = (loadBefore + loadAverage()) / 2.0;
    }
}

BENCHMARK (BM_ShortPassOverALongSong)->Arg (1)->Arg (10)->Arg (30)->Arg (60)->Iterations (1)->UseManualTime()->Unit (benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
