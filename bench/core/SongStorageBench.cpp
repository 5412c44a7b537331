// Mix rendering against the plain I/O of the same bytes, and the storage guard's periodic
// measurement and cleanup of a large library.

#include "FloatWaveWriter.h"
#include "ManifestStore.h"
#include "MixPlanner.h"
#include "MixRenderer.h"
#include "StorageSafety.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

namespace fs = std::filesystem;
using namespace tolv::studio;

// Builds scratch songs and libraries on disk and times four kinds of work against them: mix
// planning over long song manifests, Latest Edits rendering beside a plain copy of the same
// slices, and the storage guard's inspect and cleanup over libraries of 50 to 400 songs. The three
// render benchmarks share one EditsSong, built on first use and kept until the program exits. Each
// Library lives only for its own benchmark run, and its ScratchFolder deletes it afterwards. All
// setup happens before the timed loop.
constexpr std::uint32_t kSampleRate = 48000;

/** A scratch folder for one benchmark, removed with everything in it. */
class ScratchFolder
{
public:
    // The folder name carries the process id, so runs of this binary side by side do not share a
    // folder. Anything left at that path is removed before the folder is created again.
    explicit ScratchFolder (const std::string& name)
        : root (fs::temp_directory_path() / ("tolv-bench-" + std::to_string (::getpid()) + "-" + name))
    {
        fs::remove_all (root);
        fs::create_directories (root);
    }

    ~ScratchFolder()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove_all (root, ignored);
    }

    // A copy would remove the same folder a second time when it was destroyed.
    ScratchFolder (const ScratchFolder&) = delete;
    ScratchFolder& operator= (const ScratchFolder&) = delete;

    const fs::path& path() const noexcept { return root; }

private:
    fs::path root;
};

// Byte 0 is fixed and the number is stored big-endian in bytes 12 to 15; all other bytes stay
// zero. For example, 258 gives id[14] = 1 and id[15] = 2. Distinct 32-bit numbers therefore give
// distinct ids.
ManifestId idFor (std::uint32_t number)
{
    ManifestId id {};
    id[0] = 0xB0;
    id[12] = static_cast<std::uint8_t> (number >> 24);
    id[13] = static_cast<std::uint8_t> (number >> 16);
    id[14] = static_cast<std::uint8_t> (number >> 8);
    id[15] = static_cast<std::uint8_t> (number);
    return id;
}

fs::path segmentPath (std::uint32_t number)
{
    // The path is relative to the song folder; for example, 3 gives segments/segment-3.wav.
    return fs::path ("segments") / ("segment-" + std::to_string (number) + ".wav");
}

/** A committed segment WAV of the given length with its manifest entry; the pass covers the
    timeline from its start for its whole length. */
ImmutableSourceSegment writeSegment (const fs::path& song, std::uint32_t number, std::int64_t timelineStart, std::uint64_t frames)
{
    ImmutableSourceSegment segment;
    segment.segmentId = idFor (number);
    segment.relativePath = segmentPath (number);
    segment.sampleRate = kSampleRate;
    segment.frameCount = frames;
    segment.captureOrdinal = number + 1;
    segment.fullMixEligible = true;
    segment.editsEligible = true;
    // There is a single span, which maps the whole segment from source frame 0 onto the timeline.
    segment.spans.push_back ({ timelineStart, timelineStart + static_cast<std::int64_t> (frames), 0, 0 });

    FloatWaveWriter writer (song / segment.relativePath, kSampleRate, 2);
    std::vector<float> block (2 * 8192);
    for (std::uint64_t written = 0; written < frames;)
    {
        // Frames are written in stereo blocks of at most 8192 frames, and the last block is cut to
        // what remains.
        const auto count = std::min<std::uint64_t> (8192, frames - written);
        for (std::size_t i = 0; i < 2 * count; ++i)
            block[i] = static_cast<float> ((written * 2 + i) % 1000) * 0.001f;
        writer.appendInterleaved (std::span<const float> (block.data(), 2 * count));
        written += count;
    }
    // The CRC is read from the writer before commit.
    segment.audioCrc32 = writer.audioCrc32();
    writer.commit();
    return segment;
}

/** Twenty overlapping 40 s passes, each starting 30 s after the previous: a 610 s Latest Edits mix. */
struct EditsSong
{
    // The folder is declared first, so it exists before the constructor writes segments into it
    // and is destroyed after the other members.
    ScratchFolder folder { "render" };
    CaptureManifest manifest;
    MixPlan plan;

    EditsSong()
    {
        manifest.projectId[0] = 1;
        manifest.revisionId[0] = 2;
        for (std::uint32_t i = 0; i < 20; ++i)
            manifest.segments.push_back (writeSegment (folder.path(), i, std::int64_t (i) * 30 * kSampleRate, 40ull * kSampleRate));
        plan = MixPlanner::latestEdits (manifest);
    }
};

EditsSong& editsSong()
{
    // The song is built on the first call, by whichever render benchmark runs first, and that call
    // is outside its timed loop.
    static EditsSong song;
    return song;
}

/** Reads every slice's bytes from its segment file and writes them, behind a 56-byte header, to one
    output file through a temporary name: the least I/O any render of the mix could do. */
void copyLikeARender (const EditsSong& song, const fs::path& output)
{
    const auto temporary = fs::path (output) += ".partial";
    std::ofstream out (temporary, std::ios::binary | std::ios::trunc);
    std::vector<char> block (65536);
    // The 56 zero bytes from the fresh block stand in for the header. Their size matches the
    // 56-byte offset that the reads below assume in each segment.
    out.write (block.data(), 56);

    for (const auto& slice : song.plan.slices)
    {
        std::ifstream in (song.folder.path() / slice.relativePath, std::ios::binary);
        // Frames are 8 bytes (two float channels) after the 56-byte header; for example,
        // sourceStartFrame 48000 starts the read at byte 384056.
        in.seekg (static_cast<std::streamoff> (56 + 8 * slice.sourceStartFrame));
        // The loop stops when the stream fails, so a segment shorter than its slice cannot keep it
        // looping.
        for (auto remaining = 8 * static_cast<std::uint64_t> (slice.timelineEnd - slice.timelineStart); remaining > 0 && in;)
        {
            in.read (block.data(), static_cast<std::streamsize> (std::min<std::uint64_t> (remaining, block.size())));
            out.write (block.data(), in.gcount());
            remaining -= static_cast<std::uint64_t> (in.gcount());
        }
    }

    out.close();
    // The output only appears under its final name once it is complete.
    fs::rename (temporary, output);
}

void renderEdits (const EditsSong& song, const fs::path& output)
{
    MixRenderer::render (song.plan, song.folder.path(), output, kSampleRate, 5.0);
}

// Returns the seconds one call of work took, measured with the steady clock.
double secondsOf (auto&& work)
{
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

/** A song of the given minutes as capture stores it: one pass over the whole song, one complete
    bar (2 s at 120 bpm) per span, then twenty passes of two bars spread over it. */
CaptureManifest longSongManifest (std::int64_t minutes)
{
    // A bar is 96000 frames, and a minute holds 30 bars; for example, 60 minutes gives 1800 bars.
    constexpr std::int64_t bar = 2 * kSampleRate;
    const auto bars = minutes * 30;

    CaptureManifest manifest;
    manifest.projectId[0] = 1;
    manifest.revisionId[0] = 2;

    const auto pass = [&] (std::uint32_t number, std::int64_t firstBar, std::int64_t barCount)
    {
        ImmutableSourceSegment segment;
        segment.segmentId = idFor (number);
        segment.relativePath = segmentPath (number);
        segment.sampleRate = kSampleRate;
        segment.frameCount = static_cast<std::uint64_t> (barCount * bar);
        segment.captureOrdinal = number + 1;
        segment.fullMixEligible = true;
        segment.editsEligible = true;
        for (std::int64_t i = 0; i < barCount; ++i)
            segment.spans.push_back ({ (firstBar + i) * bar, (firstBar + i + 1) * bar, static_cast<std::uint64_t> (i * bar), 0 });
        manifest.segments.push_back (std::move (segment));
    };

    pass (0, 0, bars);
    for (std::uint32_t i = 1; i <= 20; ++i)
        pass (i, (bars - 2) * i / 21, 2);
    return manifest;
}

/** Both plans of a long song, as every stored pass computes them twice. */
void BM_PlansOfALongSong (benchmark::State& state)
{
    // The manifest is built once, so only the two planning calls are timed.
    const auto manifest = longSongManifest (state.range (0));
    for (auto _ : state)
    {
        benchmark::DoNotOptimize (MixPlanner::latestEdits (manifest));
        benchmark::DoNotOptimize (MixPlanner::strongestSinglePassFullMix (manifest));
    }
    state.SetComplexityN (state.range (0));
}
BENCHMARK (BM_PlansOfALongSong)->Unit (benchmark::kMillisecond)->Arg (1)->Arg (10)->Arg (30)->Arg (60)->Complexity();

void BM_LatestEditsRender (benchmark::State& state)
{
    auto& song = editsSong();
    const auto output = song.folder.path() / "Edit" / "Latest Edits.wav";
    for (auto _ : state)
        renderEdits (song, output);
    // Bytes per iteration are 8 per mix frame, the stereo float payload without its header.
    state.SetBytesProcessed (std::int64_t (state.iterations()) * std::int64_t (8 * song.plan.totalFrames));
}
BENCHMARK (BM_LatestEditsRender)->Unit (benchmark::kMillisecond)->MinTime (2.0);

void BM_LatestEditsIoFloor (benchmark::State& state)
{
    auto& song = editsSong();
    const auto output = song.folder.path() / "Edit" / "floor.wav";
    fs::create_directories (output.parent_path());
    for (auto _ : state)
        copyLikeARender (song, output);
    state.SetBytesProcessed (std::int64_t (state.iterations()) * std::int64_t (8 * song.plan.totalFrames));
}
BENCHMARK (BM_LatestEditsIoFloor)->Unit (benchmark::kMillisecond)->MinTime (2.0);

/** Both side by side in every iteration, so that the ratio sees the same machine state. */
void BM_LatestEditsRenderOverFloor (benchmark::State& state)
{
    auto& song = editsSong();
    const auto renderOutput = song.folder.path() / "Edit" / "Latest Edits.wav";
    const auto floorOutput = song.folder.path() / "Edit" / "floor.wav";
    fs::create_directories (floorOutput.parent_path());
    double renderSeconds = 0.0;
    double floorSeconds = 0.0;

    for (auto _ : state)
    {
        // Both runs in an iteration go in the same order, floor first. The ratio divides the
        // summed totals, not the per-iteration ratios.
        floorSeconds += secondsOf ([&] { copyLikeARender (song, floorOutput); });
        renderSeconds += secondsOf ([&] { renderEdits (song, renderOutput); });
    }

    state.counters["render_over_floor"] = renderSeconds / floorSeconds;
    state.counters["mix_seconds"] = double (song.plan.totalFrames) / kSampleRate;
}
BENCHMARK (BM_LatestEditsRenderOverFloor)->Unit (benchmark::kMillisecond)->MinTime (3.0);

/** A library of songs with twenty segments each, a revision manifest naming them, both mixes,
    three history entries, the asset folders and their README files. */
class Library
{
public:
    // Every song is written here, before the benchmark loop.
    explicit Library (std::uint32_t songCount)
        : folder ("library-" + std::to_string (songCount))
    {
        for (std::uint32_t s = 0; s < songCount; ++s)
            addSong (folder.path() / ("Song " + std::to_string (s) + " (240517)"), s);
    }

    const fs::path& path() const noexcept { return folder.path(); }

private:
    ScratchFolder folder;

    static void writeBytes (const fs::path& file, std::size_t size)
    {
        fs::create_directories (file.parent_path());
        // The contents are filler 'x' bytes; only the names and sizes vary.
        std::ofstream (file, std::ios::binary) << std::string (size, 'x');
    }

    static void addSong (const fs::path& song, std::uint32_t songNumber)
    {
        writeBytes (song / ".tolv-song-id", 33);
        for (const auto* asset : { "Artwork", "Master", "Edit", "Mix" })
            writeBytes (song / asset / "README.txt", 525);
        writeBytes (song / "Mix" / "Latest Full Mix.wav", 4096);
        writeBytes (song / "Edit" / "Latest Edits.wav", 4096);

        // projectId and revisionId come from the song number offset by 1 and by 7, so no two songs
        // share a projectId.
        CaptureManifest manifest;
        manifest.projectId = idFor (songNumber + 1);
        manifest.revisionId = idFor (songNumber + 7);
        for (std::uint32_t i = 0; i < 20; ++i)
        {
            ImmutableSourceSegment segment;
            segment.segmentId = idFor (i + 1);
            segment.relativePath = segmentPath (i);
            segment.sampleRate = kSampleRate;
            segment.frameCount = 512;
            segment.captureOrdinal = i + 1;
            segment.editsEligible = true;
            segment.spans.push_back ({ 0, 512, 0, 0 });
            manifest.segments.push_back (segment);
            // The file size matches the 56-byte header plus 512 frames of 8 bytes (4152 bytes),
            // but the content is filler.
            writeBytes (song / segment.relativePath, 56 + 8 * 512);
        }
        ManifestStore::saveAtomically (song / "revision-0123.manifest", manifest);

        // The history manifests name only the first five of the twenty segments.
        manifest.segments.resize (5);
        for (int h = 1; h <= 3; ++h)
        {
            // The stems run from Full Mix 000000000001 to Full Mix 000000000003.
            const auto stem = song / "Full Mix History" / ("Full Mix 00000000000" + std::to_string (h));
            writeBytes (fs::path (stem) += ".wav", 4096);
            ManifestStore::saveAtomically (fs::path (stem) += ".manifest", manifest);
        }
    }
};

void BM_StorageInspect (benchmark::State& state)
{
    const Library library (static_cast<std::uint32_t> (state.range (0)));
    const StorageSafety guard (library.path());
    for (auto _ : state)
        benchmark::DoNotOptimize (guard.inspect());
    state.SetComplexityN (state.range (0));
}
BENCHMARK (BM_StorageInspect)->Unit (benchmark::kMillisecond)->Arg (50)->Arg (100)->Arg (200)->Arg (400)->Complexity (benchmark::oN);

void BM_StorageCleanup (benchmark::State& state)
{
    const Library library (static_cast<std::uint32_t> (state.range (0)));
    const StorageSafety guard (library.path());
    for (auto _ : state)
        benchmark::DoNotOptimize (guard.cleanup ({}));
    state.SetComplexityN (state.range (0));
}
BENCHMARK (BM_StorageCleanup)->Unit (benchmark::kMillisecond)->Arg (50)->Arg (100)->Arg (200)->Arg (400)->Complexity (benchmark::oN);

} // namespace

BENCHMARK_MAIN();
