// A mix file brought to a new render in place, writing only the frames that change, and the
// proofs of segment checksums that a capture run keeps.

#include "MixPlanner.h"
#include "MixRenderer.h"
#include "MixTestSupport.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

// Written over the left sample of chosen frames before an overwrite; a frame that still holds it
// afterwards was not written.
constexpr float mark = -7.0f;

/** Bytes this process has read through read calls so far. */
std::uint64_t bytesReadSoFar()
{
    // Reads Linux's per-process I/O counters, where each line is a name ending in a colon followed
    // by a count; rchar counts every byte passed through read calls, whether or not it came from
    // the page cache.
    std::ifstream in ("/proc/self/io");
    std::map<std::string, std::uint64_t> values;
    std::string name;
    std::uint64_t value = 0;
    while (in >> name >> value)
        values[name] = value;
    // If the file could not be opened or parsed, operator[] inserts the missing key with 0, so the
    // result is 0 rather than an error.
    return values["rchar:"];
}

// Each test's segments live in the temporary song folder, the mix under test is output, and
// reference holds a full render of the wanted plan, used as the expected bytes.
class MixOverwriteTest : public ::testing::Test
{
protected:
    /** A pass that plays [start, end) of the timeline as complete bars from its own first frame. */
    ImmutableSourceSegment pass (std::uint8_t ordinal, std::int64_t start, std::int64_t end)
    {
        // Source offset 0 and a frame count of end - start make the segment hold exactly the
        // pass's bars, with no audio before or after them; the ordinal doubles as the recording
        // whose samples it holds.
        auto segment = makeSegment (ordinal, { { start, end, 0, 0 } }, static_cast<std::uint64_t> (end - start));
        writeSegmentWave (song.path(), segment, ordinal);
        return segment;
    }

    // 48 kHz with a 5 ms crossfade matches every render call in these tests, so held and wanted
    // layouts are built the same way.
    LaidOutPlan layOut (const MixPlan& plan) const { return MixRenderer::layOut (plan, song.path(), 48000, 5.0); }

    std::uint64_t overwrite (const LaidOutPlan* held, const MixPlan& plan, VerifiedSegments* verified = nullptr) const
    {
        // Opened read-write without O_CREAT or O_TRUNC, so the output must already exist; a null
        // held layout says nothing is known about what the file holds.
        const FileDescriptor file (::open (output.c_str(), O_RDWR | O_CLOEXEC));
        return MixRenderer::overwrite (held, layOut (plan), song.path(), file.get(), 48000, verified);
    }

    void markFrame (std::uint64_t frame) const
    {
        const FileDescriptor file (::open (output.c_str(), O_WRONLY | O_CLOEXEC));
        // A frame is 8 bytes, two float channels after the 56-byte header, and only the left
        // sample is written: frame 3000 lands at byte 56 + 24000 = 24056.
        ASSERT_EQ (::pwrite (file.get(), &mark, sizeof mark, static_cast<off_t> (56 + 8 * frame)), static_cast<ssize_t> (sizeof mark));
    }

    float sampleAt (std::uint64_t frame) const
    {
        // The whole file is read on each call, so the value reflects what is on disk after the
        // overwrite.
        const auto bytes = readFile (output);
        float sample = 0.0f;
        std::memcpy (&sample, bytes.data() + 56 + 8 * frame, sizeof sample);
        return sample;
    }

    TemporaryFolder song;
    fs::path output = song.path() / "Edit" / "Latest Edits.wav";
    fs::path reference = song.path() / "reference.wav";
};

TEST_F (MixOverwriteTest, OnlyTheFramesThatTwoLaterPassesPlayedAreWritten)
{
    const auto whole = pass (1, 0, 20000);
    const auto early = pass (2, 3000, 4000);
    const auto late = pass (3, 15000, 16000);
    const auto held = MixPlanner::latestEdits (makeManifest ({ whole }));
    const auto wanted = MixPlanner::latestEdits (makeManifest ({ whole, early, late }));

    MixRenderer::render (held, song.path(), output, 48000, 5.0);
    MixRenderer::render (wanted, song.path(), reference, 48000, 5.0);

    // Each pass plays at its own timeline frames and its blends lie inside them, so the frames
    // right before and after each pass, and all between and around them, stay as they are.
    for (const std::uint64_t frame : { 0, 2999, 4000, 9000, 14999, 16000, 19999 })
        markFrame (frame);

    const auto heldLayout = layOut (held);
    // 2000 is the two passes' 1000 frames each. By the join rule checked in the renderer tests,
    // the blends stay inside the passes: at 3000 the song has audio after the join, so the blend
    // runs over 3000..3239, and at 4000 the song holds 4000 frames before its slice, so the blend
    // runs over 3760..3999.
    EXPECT_EQ (overwrite (&heldLayout, wanted), 2000u);
    for (const std::uint64_t frame : { 0, 2999, 4000, 9000, 14999, 16000, 19999 })
        EXPECT_EQ (sampleAt (frame), mark) << "frame " << frame << " was written";

    // Timeline frame 3500 is pass 2's own frame 500, since that pass plays from its first frame at
    // 3000 and 3500 lies between its two blends.
    EXPECT_EQ (sampleAt (3500), testSample (2, 500, 0));
    EXPECT_EQ (sampleAt (15500), testSample (3, 500, 0));

    const auto written = readFile (output);
    const auto expected = readFile (reference);
    ASSERT_EQ (written.size(), expected.size());
    // Each range starts at byte 56 + 8 * first and spans 8 bytes per frame, covering both channels
    // of every frame in [first, last).
    for (const auto& [first, last] : { std::pair (3000, 4000), std::pair (15000, 16000) })
        EXPECT_TRUE (written.compare (56 + 8 * first, 8 * (last - first), expected, 56 + 8 * first, 8 * (last - first)) == 0)
            << "frames " << first << " to " << last << " are not those of a full render";
}

TEST_F (MixOverwriteTest, WithoutAKnownRenderEveryFrameIsWrittenAndTheRestCutOff)
{
    const auto plan = MixPlanner::latestEdits (makeManifest ({ pass (1, 0, 20000), pass (2, 5000, 7000) }));
    MixRenderer::render (plan, song.path(), reference, 48000, 5.0);
    // The file holds 30000 frames' worth of 'x', header included, which is 10000 frames more than
    // the mix, so matching the reference also needs the file cut down to the mix's size.
    writeFile (output, std::string (56 + 8 * 30000, 'x'));

    // With no held layout nothing can be kept, so all 20000 frames are written.
    EXPECT_EQ (overwrite (nullptr, plan), 20000u);
    EXPECT_TRUE (readFile (output) == readFile (reference)) << "the file is not the full render";
}

//==============================================================================
/** A change to a segment file after a render proved it. */
struct SegmentChange
{
    // Also the test name, and the "Unchanged" value selects the branch that expects the stored
    // proof to be reused.
    const char* name;
    std::function<void (const fs::path&)> change;

    friend void PrintTo (const SegmentChange& c, std::ostream* out) { *out << c.name; }
};

class ProvenSegments : public MixOverwriteTest, public ::testing::WithParamInterface<SegmentChange>
{
};

/** One sample byte flipped in place, and the file's times set back to what they were. */
void flipByteKeepingTimes (const fs::path& file)
{
    // The times are taken before the change so that they can be restored afterwards.
    struct stat before {};
    ASSERT_EQ (::stat (file.c_str(), &before), 0);
    auto bytes = readFile (file);
    // Byte 56 + 8000 is the low byte of frame 1000's left sample.
    bytes[56 + 8 * 1000] ^= 0x01;

    const FileDescriptor out (::open (file.c_str(), O_WRONLY | O_CLOEXEC));
    // Only the one changed byte goes back through pwrite, so the file keeps its inode and size.
    ASSERT_EQ (::pwrite (out.get(), bytes.data() + 56 + 8 * 1000, 1, 56 + 8 * 1000), 1);
    const timespec times[2] = { before.st_atim, before.st_mtim };
    // futimens restores the access and modification times, but the kernel still moves the
    // status-change time on these writes, and no call can set that time.
    ASSERT_EQ (::futimens (out.get(), times), 0);
}

TEST_P (ProvenSegments, AreProvenAgainOnlyOnceTheirFileChanged)
{
    // A long song and a short pass in its middle: a render of the pass reads little of the song.
    const auto whole = pass (1, 0, 400000);
    // The held plan is the song alone; the wanted plan adds a 1000-frame pass at 200000.
    const auto held = MixPlanner::latestEdits (makeManifest ({ whole }));
    const auto wanted = MixPlanner::latestEdits (makeManifest ({ whole, pass (2, 200000, 201000) }));
    // 56 + 8 * 400000 = 3200056 bytes, header included.
    const auto segmentBytes = fs::file_size (song.path() / whole.relativePath);

    VerifiedSegments verified;
    // The render stores into verified the proofs of the segments whose checksums it checked; the
    // later overwrite is handed the same object.
    MixRenderer::render (held, song.path(), output, 48000, 5.0, &verified);
    const auto heldLayout = layOut (held);

    GetParam().change (song.path() / whole.relativePath);
    // The counter is read after the change so that the change's own reads of the file are not
    // counted.
    const auto before = bytesReadSoFar();

    if (std::string (GetParam().name) == "Unchanged")
    {
        overwrite (&heldLayout, wanted, &verified);
        // A tenth is 320005 bytes, about 40000 frames: more than the pass and its blends need, far
        // less than reading the whole segment again to check its checksum.
        EXPECT_LT (bytesReadSoFar() - before, segmentBytes / 10) << "the song's segment was read again";
        return;
    }

    try
    {
        overwrite (&heldLayout, wanted, &verified);
        // Reached only if the overwrite returned, meaning the changed file was accepted on the
        // strength of the old proof.
        ADD_FAILURE() << "a changed segment was taken as proven";
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ (error.what(), "Immutable source WAV checksum failed");
    }
}

// Both changed cases keep the segment's size and modification time, so those alone cannot tell the
// changed file from the proven one.
INSTANTIATE_TEST_SUITE_P (
    Changes, ProvenSegments,
    ::testing::Values (SegmentChange { "Unchanged", [] (const fs::path&) {} },
                       SegmentChange { "ByteFlippedInPlaceWithItsTimesKept", flipByteKeepingTimes },
                       SegmentChange { "ReplacedByAnotherFileWithAFlippedByte",
                                       [] (const fs::path& file)
                                       {
                                           auto bytes = readFile (file);
                                           bytes[56 + 8 * 1000] ^= 0x01;
                                           // The copy gets the original's modification time and is
                                           // renamed over it, so the path names a new file with
                                           // the same size and time.
                                           const auto copy = fs::path (file) += ".copy";
                                           writeFile (copy, bytes);
                                           fs::last_write_time (copy, fs::last_write_time (file));
                                           fs::rename (copy, file);
                                       } }),
    [] (const auto& c) { return std::string (c.param.name); });

TEST_F (MixOverwriteTest, WithoutTheRunsProofsEveryRenderProvesItsSegments)
{
    const auto whole = pass (1, 0, 400000);
    const auto held = MixPlanner::latestEdits (makeManifest ({ whole }));
    const auto wanted = MixPlanner::latestEdits (makeManifest ({ whole, pass (2, 200000, 201000) }));
    MixRenderer::render (held, song.path(), output, 48000, 5.0);
    const auto heldLayout = layOut (held);

    const auto before = bytesReadSoFar();
    // No proofs are passed, so nothing recorded by the earlier render can stand in for reading the
    // segment.
    overwrite (&heldLayout, wanted);
    // Minus the 56 header bytes: at least every sample byte of the 400000-frame segment is read to
    // check its checksum, even though the pass needs only about a thousand frames of it.
    EXPECT_GE (bytesReadSoFar() - before, fs::file_size (song.path() / whole.relativePath) - 56);
}

} // namespace
} // namespace tolv::studio::test
