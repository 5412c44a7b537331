#include "Crc32.h"
#include "FloatWaveWriter.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cmath>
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
// A 10-minute stereo pass at 48 kHz, appended packet by packet as the capture worker does,
// against the same bytes (a 56-byte header, then the packets) written with plain write().
constexpr std::size_t kPassFrames = 10 * 60 * 48000;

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

void segmentAppend (benchmark::State& state)
{
    const auto frames = static_cast<std::size_t> (state.range (0));
    const auto packet = packetAudio (frames);
    const auto path = benchFile ("segment.wav");

    for (auto _ : state)
    {
        tolv::studio::FloatWaveWriter writer (path, 48000, 2);
        for (std::size_t written = 0; written < kPassFrames; written += frames)
            writer.appendInterleaved (packet);
        writer.commit();
    }

    fs::remove (path);
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations() * kPassFrames * 8));
}

void plainWrite (benchmark::State& state)
{
    const auto frames = static_cast<std::size_t> (state.range (0));
    const auto packet = packetAudio (frames);
    const auto path = benchFile ("plain.raw");
    const auto bytes = packet.size() * sizeof (float);
    const std::vector<char> header (tolv::studio::FloatWaveWriter::headerBytes, 'h');

    for (auto _ : state)
    {
        const int fd = ::open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        benchmark::DoNotOptimize (::write (fd, header.data(), header.size()));
        for (std::size_t written = 0; written < kPassFrames; written += frames)
            benchmark::DoNotOptimize (::write (fd, packet.data(), bytes));
        ::close (fd);
    }

    fs::remove (path);
    state.SetBytesProcessed (static_cast<std::int64_t> (state.iterations() * kPassFrames * 8));
}
} // namespace

BENCHMARK (crc32Ours);
BENCHMARK (crc32Zlib);
BENCHMARK (segmentAppend)->Arg (2048)->Arg (512)->Unit (benchmark::kMillisecond)->UseRealTime();
BENCHMARK (plainWrite)->Arg (2048)->Arg (512)->Unit (benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
