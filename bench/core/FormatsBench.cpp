#include "Crc32.h"
#include "FloatWaveWriter.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <vector>

namespace
{
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;

std::vector<std::byte> randomBytes (std::size_t size)
{
    std::vector<std::byte> bytes (size);
    std::mt19937 random (42);
    for (auto& b : bytes)
        b = static_cast<std::byte> (random() & 0xFF);
    return bytes;
}

// CRC-32 of 1 MiB, ours and zlib's on the same bytes; the figures compare as bytes per second.
void crc32Ours (benchmark::State& state)
{
    const auto bytes = randomBytes (kMiB);
    for (auto _ : state)
        benchmark::DoNotOptimize (tolv::studio::Crc32::calculate (bytes));
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations() * kMiB));
}

void crc32Zlib (benchmark::State& state)
{
    const auto bytes = randomBytes (kMiB);
    for (auto _ : state)
        benchmark::DoNotOptimize (::crc32 (0L, reinterpret_cast<const Bytef*> (bytes.data()), static_cast<uInt> (bytes.size())));
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations() * kMiB));
}

//==============================================================================
// A 10-minute stereo pass at 48 kHz, appended packet by packet as the capture worker does, against
// its floor: the same bytes (a 56-byte header, then the audio) handed to write() in chunks of
// 256 KiB, the size the writer's own writes have. Each iteration runs both, one after the other,
// so that both meet the same machine; the counters give each one's time and their ratio (goal:
// at most 1.2). The writer's commit (which syncs the file) is outside the timed part, and so is
// the floor's close.
constexpr std::size_t kPassFrames = 10 * 60 * 48000;
constexpr std::size_t kChunkBytes = 256 * 1024;

using BenchClock = std::chrono::steady_clock;

std::vector<float> packetAudio (std::size_t frames)
{
    std::vector<float> samples (frames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<float> (std::sin (static_cast<double> (i) * 0.001));
    return samples;
}

fs::path benchFile (const char* name)
{
    return fs::temp_directory_path() / ("tolv-formats-bench-" + std::to_string (::getpid()) + "-" + name);
}

double appendPass (const fs::path& path, const std::vector<float>& packet, std::size_t frames)
{
    const auto start = BenchClock::now();
    tolv::studio::FloatWaveWriter writer (path, 48000, 2);
    for (std::size_t written = 0; written < kPassFrames; written += frames)
        writer.appendInterleaved (packet);
    const std::chrono::duration<double> took = BenchClock::now() - start;
    writer.commit();
    return took.count();
}

/** The pass's audio is the packet over and over; a packet divides 256 KiB, so one chunk of
    repeated packets holds exactly the bytes of every chunk. */
double chunkedWrite (const fs::path& path, const std::vector<float>& packet, std::size_t frames)
{
    const auto packetBytes = packet.size() * sizeof (float);
    std::vector<char> chunk (kChunkBytes);
    for (std::size_t at = 0; at < kChunkBytes; at += packetBytes)
        std::memcpy (chunk.data() + at, packet.data(), packetBytes);
    const std::vector<char> header (tolv::studio::FloatWaveWriter::headerBytes, 'h');
    const auto total = (kPassFrames + frames - 1) / frames * packetBytes;

    const auto start = BenchClock::now();
    const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    benchmark::DoNotOptimize (::write (fd, header.data(), header.size()));
    for (std::size_t written = 0; written < total; written += kChunkBytes)
        benchmark::DoNotOptimize (::write (fd, chunk.data(), std::min (kChunkBytes, total - written)));
    const std::chrono::duration<double> took = BenchClock::now() - start;
    ::close (fd);
    return took.count();
}

void segmentAppendAgainstChunkedWrite (benchmark::State& state)
{
    const auto frames = static_cast<std::size_t> (state.range (0));
    const auto packet = packetAudio (frames);
    const auto ours = benchFile ("segment.wav");
    const auto floor = benchFile ("floor.raw");
    double oursSeconds = 0.0, floorSeconds = 0.0;

    for (auto _ : state)
    {
        const auto a = appendPass (ours, packet, frames);
        const auto b = chunkedWrite (floor, packet, frames);
        oursSeconds += a;
        floorSeconds += b;
        state.SetIterationTime (a + b);
        fs::remove (ours);
        fs::remove (floor);
    }

    const auto passes = static_cast<double> (state.iterations());
    state.counters["append_ms"] = 1000.0 * oursSeconds / passes;
    state.counters["floor_ms"] = 1000.0 * floorSeconds / passes;
    state.counters["ratio"] = oursSeconds / floorSeconds;
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations() * kPassFrames * 8));
}
} // namespace

BENCHMARK (crc32Ours);
BENCHMARK (crc32Zlib);
BENCHMARK (segmentAppendAgainstChunkedWrite)->Arg (2048)->Arg (512)->Arg (64)->Unit (benchmark::kMillisecond)->UseManualTime()->Repetitions (5)->ReportAggregatesOnly (true);

BENCHMARK_MAIN();
