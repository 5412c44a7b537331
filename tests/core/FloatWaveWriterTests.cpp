/*
 * Tests a CRC-32 helper and a writer of stereo 32-bit float WAV files that uses it. The writer
 * holds its audio in a temporary ".partial" file beside the target and moves it into place only on
 * commit. Abort or destruction throws that file away and leaves any earlier target as it was. The
 * tests read the committed bytes back and check the 56-byte header (RIFF, fmt, fact and data
 * chunks), the running CRC of the sample bytes, how few write calls small packets cost, where
 * write failures show up, and frames copied from another WAV.
 */
#include "Crc32.h"
#include "FloatWaveWriter.h"
#include "FormatTestSupport.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <cstring>
#include <numeric>
#include <sys/stat.h>

namespace tolv::studio::test
{
namespace
{
namespace fs = std::filesystem;

// Views the characters as bytes without copying and without a terminating NUL, so "123456789"
// gives nine bytes.
std::span<const std::byte> bytesOf (std::string_view text)
{
    return std::as_bytes (std::span (text.data(), text.size()));
}

// Interleaved stereo with 2 * frames floats: a sine of amplitude 0.8 on the left and a cosine of
// amplitude -0.6 on the right at another rate, so the channels differ and no sample leaves [-0.8,
// 0.8].
std::vector<float> testSignal (std::size_t frames)
{
    std::vector<float> samples (frames * 2);
    for (std::size_t i = 0; i < frames; ++i)
    {
        samples[2 * i] = static_cast<float> (0.8 * std::sin (static_cast<double> (i) * 0.013));
        samples[2 * i + 1] = static_cast<float> (-0.6 * std::cos (static_cast<double> (i) * 0.0071));
    }
    return samples;
}

// Reads the bytes from offset onward as floats in the host's byte order. memcpy avoids unaligned
// float reads, and a tail shorter than four bytes is dropped. An offset of 56 skips the writer's
// header.
std::vector<float> floatsOf (const std::string& bytes, std::size_t offset)
{
    std::vector<float> values ((bytes.size() - offset) / 4);
    std::memcpy (values.data(), bytes.data() + offset, values.size() * 4);
    return values;
}

// Uses the error_code overload, so a missing folder or an access error reads as false instead of
// throwing.
bool fileExists (const fs::path& path)
{
    std::error_code ignored;
    return fs::exists (path, ignored);
}

//==============================================================================
TEST (Crc32, MatchesTheStandardCheckValueAndRunsInPieces)
{
    // 0xCBF43926 is the standard CRC-32 check value for "123456789". Empty input and a fresh
    // accumulator both give 0.
    EXPECT_EQ (Crc32::calculate (bytesOf ("123456789")), 0xCBF43926u);
    EXPECT_EQ (Crc32::calculate ({}), 0u);
    EXPECT_EQ (Crc32().value(), 0u);
    EXPECT_EQ (Crc32::calculate (bytesOf ("The quick brown fox jumps over the lazy dog")), 0x414FA339u);

    // Every split of a buffer gives the CRC of the whole, whatever the alignment of the pieces.
    std::string text (1000, '\0');
    // A fixed byte pattern keeps the pinned whole-buffer value below the same on every run.
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char> ((i * 131 + 7) & 0xFF);

    const auto whole = Crc32::calculate (bytesOf (text));
    EXPECT_EQ (whole, 0x1ED57BB9u);
    // Splits at 0 and 1000 leave one piece empty. 15, 16 and 17 sit on and beside a multiple of
    // 16, and 333 and 999 fall at uneven places.
    for (std::size_t split : { 0, 1, 15, 16, 17, 333, 999, 1000 })
    {
        Crc32 crc;
        crc.update (bytesOf (std::string_view (text).substr (0, split)));
        crc.update (bytesOf (std::string_view (text).substr (split)));
        EXPECT_EQ (crc.value(), whole) << "split at " << split;
    }
}

// Long buffers take a faster path than short ones; every length and alignment must agree with
// the CRC computed one bit at a time, and the copying update must copy every byte and no more.
TEST (Crc32, AgreesWithTheBitwiseDefinitionAtEveryLengthAndAlignment)
{
    // Reference CRC-32: start from all ones, shift out one bit at a time with the reflected
    // polynomial 0xEDB88320, and invert the result at the end.
    const auto bitwise = [] (std::span<const std::byte> bytes)
    {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (const auto b : bytes)
        {
            crc ^= std::to_integer<std::uint32_t> (b);
            for (int bit = 0; bit < 8; ++bit)
                crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
        return crc ^ 0xFFFFFFFFu;
    };

    std::vector<std::byte> bytes (4096 + 64);
    // A linear congruential generator whose top byte fills the buffer, so every run sees the same
    // pseudo-random bytes.
    std::uint32_t seed = 12345;
    for (auto& b : bytes)
        b = static_cast<std::byte> ((seed = seed * 1103515245u + 12345u) >> 24);

    // Offsets 0 to 7 cover every alignment modulo 8. Lengths step by one up to 300, then by 61
    // until offset plus length reaches the 4160-byte buffer.
    for (std::size_t offset = 0; offset < 8; ++offset)
        for (std::size_t length = 0; length + offset <= bytes.size(); length += (length < 300 ? 1 : 61))
        {
            const auto piece = std::span<const std::byte> (bytes).subspan (offset, length);
            const auto expected = bitwise (piece);
            ASSERT_EQ (Crc32::calculate (piece), expected) << "offset " << offset << " length " << length;

            // Guard bytes of 0x5A sit on each side, and copying to target.data() + 1 makes the
            // destination misaligned. The checks on front and back catch a copy that writes one
            // byte too many at either end.
            std::vector<std::byte> target (length + 2, std::byte { 0x5A });
            Crc32 copying;
            copying.updateCopying (piece, target.data() + 1);
            ASSERT_EQ (copying.value(), expected) << "copying, offset " << offset << " length " << length;
            ASSERT_TRUE (std::equal (piece.begin(), piece.end(), target.begin() + 1)) << "offset " << offset << " length " << length;
            ASSERT_EQ (target.front(), std::byte { 0x5A });
            ASSERT_EQ (target.back(), std::byte { 0x5A });
        }
}

//==============================================================================
struct WavFixture : ::testing::Test
{
    /** A committed stereo file of these samples, in the test's folder. */
    fs::path writeWave (const std::string& name, std::uint32_t sampleRate, std::span<const float> samples) const
    {
        const auto path = folder.path() / name;
        FloatWaveWriter writer (path, sampleRate, 2);
        writer.appendInterleaved (samples);
        writer.commit();
        return path;
    }

    TemporaryFolder folder;
    // Nothing creates the segments folder here, so the writer must make the target's parent
    // itself. RefusesMisuseWithItsTexts checks that the folder is still absent after a refused
    // construction.
    fs::path target = folder.path() / "segments" / "0123456789abcdef0123456789abcdef.wav";

    /** Whether a temporary file of a writer is left beside the target. */
    bool partialLeft() const
    {
        // Matches any ".partial" name in the target's folder, whatever the writer puts between the
        // target's name and that ending.
        const auto names = namesIn (target.parent_path());
        return std::any_of (names.begin(), names.end(), [] (const std::string& name) { return name.ends_with (".partial"); });
    }
};

TEST_F (WavFixture, WritesTheHeaderByteForByte)
{
    const auto samples = testSignal (96000);
    {
        FloatWaveWriter writer (target, 48000, 2);
        // From construction on, the temporary file exists, starts with the target's full name and
        // a dot, and ends in ".partial".
        EXPECT_TRUE (fileExists (writer.temporaryFile()));
        EXPECT_TRUE (writer.temporaryFile().string().starts_with (target.string() + "."));
        EXPECT_EQ (writer.temporaryFile().extension(), ".partial");
        writer.appendInterleaved (samples);
        writer.commit();
        EXPECT_EQ (writer.frameCount(), 96000u);
    }

    EXPECT_FALSE (partialLeft());
    const auto bytes = readFile (target);
    // 96000 frames × 2 channels × 4 bytes give 768000 audio bytes after the 56-byte header. The
    // RIFF size at offset 4 is the file size less 8, which is 768048.
    ASSERT_EQ (bytes.size(), 768056u);
    EXPECT_EQ (bytes.substr (0, 4), "RIFF");
    EXPECT_EQ (u32At (bytes, 4), 768048u);
    EXPECT_EQ (bytes.substr (8, 8), "WAVEfmt ");
    EXPECT_EQ (u32At (bytes, 16), 16u);
    // Format tag 3 is IEEE float. The byte rate of 48000 × 8 = 384000 and the block align of 8
    // follow from 2 channels of 4 bytes each.
    EXPECT_EQ (u16At (bytes, 20), 3u);
    EXPECT_EQ (u16At (bytes, 22), 2u);
    EXPECT_EQ (u32At (bytes, 24), 48000u);
    EXPECT_EQ (u32At (bytes, 28), 384000u);
    EXPECT_EQ (u16At (bytes, 32), 8u);
    EXPECT_EQ (u16At (bytes, 34), 32u);
    // A 4-byte fact chunk holds the frame count, 96000, before the data chunk with its size of
    // 768000.
    EXPECT_EQ (bytes.substr (36, 4), "fact");
    EXPECT_EQ (u32At (bytes, 40), 4u);
    EXPECT_EQ (u32At (bytes, 44), 96000u);
    EXPECT_EQ (bytes.substr (48, 4), "data");
    EXPECT_EQ (u32At (bytes, 52), 768000u);
    EXPECT_EQ (floatsOf (bytes, 56), samples);
}

TEST_F (WavFixture, CommittedWithoutAudioIsAHeaderAlone)
{
    FloatWaveWriter writer (target, 44100, 2);
    writer.appendInterleaved ({});
    writer.commit();

    const auto bytes = readFile (target);
    // With no samples the file is the 56-byte header alone: RIFF size 48, frame and data counts 0,
    // and the CRC of no bytes, which is 0.
    ASSERT_EQ (bytes.size(), 56u);
    EXPECT_EQ (u32At (bytes, 4), 48u);
    EXPECT_EQ (u32At (bytes, 44), 0u);
    EXPECT_EQ (u32At (bytes, 52), 0u);
    EXPECT_EQ (writer.audioCrc32(), 0u);
}

TEST_F (WavFixture, RunningCrcIsTheCrcOfTheSampleBytesReadBack)
{
    const auto samples = testSignal (5000);
    FloatWaveWriter writer (target, 48000, 2);

    // Packets of different sizes, as the worker appends them.
    std::size_t at = 0;
    // 2048 + 1 + 511 + 2048 + 392 = 5000 frames, so a one-frame packet and odd sizes are mixed in
    // with large ones.
    for (std::size_t frames : { 2048, 1, 511, 2048, 392 })
    {
        writer.appendInterleaved (std::span (samples).subspan (at, frames * 2));
        at += frames * 2;
    }
    ASSERT_EQ (at, samples.size());
    writer.commit();

    const auto bytes = readFile (target);
    // The running CRC must equal both the CRC of the samples in memory and the CRC of the bytes
    // found after the 56-byte header on disk.
    EXPECT_EQ (writer.audioCrc32(), Crc32::calculate (std::as_bytes (std::span (samples))));
    EXPECT_EQ (writer.audioCrc32(), Crc32::calculate (bytesOf (std::string_view (bytes).substr (56))));
}

TEST_F (WavFixture, SoxReadsASegmentAsWritten)
{
    // `command -v` prints nothing when sox is absent, so the test is skipped instead of failed.
    if (commandOutput ("command -v sox").empty())
        GTEST_SKIP() << "sox is not installed";

    // 44117 frames, one second plus 17 frames, so the sample count is not a round number.
    const auto samples = testSignal (44100 + 17);
    {
        FloatWaveWriter writer (target, 44100, 2);
        writer.appendInterleaved (samples);
        writer.commit();
    }

    // Single quotes keep the shell from splitting a path the test made itself. stderr is discarded
    // so that only sox's answer is compared.
    const auto quoted = "'" + target.string() + "'";
    EXPECT_EQ (commandOutput ("sox --i -t " + quoted + " 2>/dev/null"), "wav\n");
    EXPECT_EQ (commandOutput ("sox --i -c " + quoted + " 2>/dev/null"), "2\n");
    EXPECT_EQ (commandOutput ("sox --i -r " + quoted + " 2>/dev/null"), "44100\n");
    EXPECT_EQ (commandOutput ("sox --i -s " + quoted + " 2>/dev/null"), std::to_string (44100 + 17) + "\n");
    EXPECT_EQ (commandOutput ("sox --i -b " + quoted + " 2>/dev/null"), "32\n");
    EXPECT_EQ (commandOutput ("sox --i -e " + quoted + " 2>/dev/null"), "Floating Point PCM\n");

    // SoX converts through 32-bit integers, so its samples match to within rounding only.
    const auto decoded = commandOutput ("sox " + quoted + " -t f32 - 2>/dev/null");
    // sox writes raw floats to stdout, and floatsOf reads them from offset 0.
    const auto readBack = floatsOf (decoded, 0);
    ASSERT_EQ (readBack.size(), samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i)
        ASSERT_NEAR (readBack[i], samples[i], 1e-6) << "sample " << i;
}

TEST_F (WavFixture, AbortAndDestructionLeaveNoFileBehind)
{
    // The target already holds "previous", which shows that an uncommitted writer never replaces
    // an existing file.
    writeFile (target, "previous");
    {
        FloatWaveWriter writer (target, 48000, 2);
        // The writer is destroyed here without a commit, and its .partial file must be removed.
        writer.appendInterleaved (testSignal (10));
    }
    EXPECT_FALSE (partialLeft());
    EXPECT_EQ (readFile (target), "previous");

    FloatWaveWriter writer (target, 48000, 2);
    // A second abort is accepted without throwing, and the frame count stays 0.
    writer.abort();
    writer.abort();
    EXPECT_FALSE (partialLeft());
    EXPECT_EQ (readFile (target), "previous");
    EXPECT_EQ (writer.frameCount(), 0u);
}

TEST_F (WavFixture, RefusesMisuseWithItsTexts)
{
    // Runs call and expects an exception of exceptionTag's type whose message is exactly text. The
    // tag object is used only for its type. An exception of another type escapes and fails the
    // test.
    const auto expectThrow = [] (auto&& call, const std::string& text, auto exceptionTag)
    {
        using Expected = decltype (exceptionTag);
        try
        {
            call();
            ADD_FAILURE() << "no exception, expected " << text;
        }
        catch (const Expected& e)
        {
            EXPECT_EQ (std::string (e.what()), text);
        }
    };

    // Both a zero rate and a zero channel count throw before anything reaches the disk, so the
    // segments folder is never created.
    expectThrow ([&] { FloatWaveWriter (target, 0, 2); }, "WAV sample rate and channel count must be non-zero", std::invalid_argument (""));
    expectThrow ([&] { FloatWaveWriter (target, 48000, 0); }, "WAV sample rate and channel count must be non-zero", std::invalid_argument (""));
    EXPECT_FALSE (fileExists (target.parent_path()));

    FloatWaveWriter writer (target, 48000, 2);
    const std::vector<float> three { 0.1f, 0.2f, 0.3f };
    // Three floats are one and a half stereo frames. The append is refused as a whole and adds no
    // frames.
    expectThrow ([&] { writer.appendInterleaved (three); }, "Interleaved sample count is not frame aligned", std::invalid_argument (""));
    EXPECT_EQ (writer.frameCount(), 0u);

    writer.commit();
    // Once committed, the writer treats any further append and a second commit as logic errors.
    expectThrow ([&] { writer.appendInterleaved (three); }, "Cannot append to a finished WAV", std::logic_error (""));
    expectThrow ([&] { writer.commit(); }, "WAV has already been finished", std::logic_error (""));

    // A separate target, so this abort cannot touch the file committed above. An aborted writer
    // counts as finished too.
    FloatWaveWriter aborted (folder.path() / "other.wav", 48000, 2);
    aborted.abort();
    expectThrow ([&] { aborted.commit(); }, "WAV has already been finished", std::logic_error (""));
}

/** Write system calls of this process so far. */
std::uint64_t writeCallsSoFar()
{
    // On Linux, /proc/self/io gives the process's write system calls under "syscw:". The function
    // returns 0 when that field cannot be read.
    std::ifstream io ("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "syscw:")
            return value;
    return 0;
}

TEST_F (WavFixture, SmallPacketsReachTheFileInLargeWrites)
{
    const auto packet = testSignal (64);    // 512 bytes, the smallest host block
    FloatWaveWriter writer (target, 48000, 2);

    const auto before = writeCallsSoFar();
    for (int i = 0; i < 4096; ++i)
        writer.appendInterleaved (packet);
    writer.commit();
    // This counts every write call the process makes between the two readings, not only the
    // writer's. The eight writes and three patches described below, 11 in all, stay under the
    // bound of 16.
    const auto calls = writeCallsSoFar() - before;

    // 2 MiB of audio: eight writes of 256 KiB and three header patches, not one write a packet.
    EXPECT_LE (calls, 16u);
    // The size and the CRC show that gathering packets lost or reordered no bytes.
    EXPECT_EQ (fs::file_size (target), 56u + 4096u * 512u);
    EXPECT_EQ (writer.audioCrc32(), Crc32::calculate (bytesOf (std::string_view (readFile (target)).substr (56))));
}

TEST_F (WavFixture, AFailedWriteIsReportedByTheAppendOrTheCommitThatMakesIt)
{
    // 2048 frames × 8 bytes make a packet of 16 KiB.
    const auto packet = testSignal (2048);
    {
        // Eight packets are 128 KiB, more than the 100 * 1024 given to FileSizeLimit. The failure
        // must show at commit, and no target may appear.
        const FileSizeLimit limit (100 * 1024);
        FloatWaveWriter writer (target, 48000, 2);

        // Gathered in memory, the audio first meets the disk at the commit.
        for (int i = 0; i < 8; ++i)
            writer.appendInterleaved (packet);
        EXPECT_THROW (writer.commit(), std::runtime_error);
        EXPECT_FALSE (fileExists (target));
    }
    EXPECT_FALSE (partialLeft());

    const FileSizeLimit limit (100 * 1024);
    FloatWaveWriter writer (target, 48000, 2);
    std::string failure;
    int appended = 0;
    try
    {
        // Tries up to 64 packets, 1 MiB in all. appended stops at the append that threw, so it
        // counts only the packets that succeeded.
        for (; appended < 64; ++appended)
            writer.appendInterleaved (packet);
    }
    catch (const std::runtime_error& e)
    {
        failure = e.what();
    }

    EXPECT_EQ (failure, "Failed while writing WAV audio");
    // Frames of the failed append are not counted.
    EXPECT_EQ (writer.frameCount(), static_cast<std::uint64_t> (appended) * 2048u);
    // After a failed write, further appends are logic errors, and commit reports the failure as a
    // runtime_error instead of producing a file.
    EXPECT_THROW (writer.appendInterleaved (packet), std::logic_error);
    try
    {
        writer.commit();
        ADD_FAILURE() << "committed after a failed write";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_STREQ (e.what(), "Failed while flushing WAV");
    }
    // Abort after the failure still removes the partial file, and the target never appears.
    writer.abort();
    EXPECT_FALSE (partialLeft());
    EXPECT_FALSE (fileExists (target));
}

TEST_F (WavFixture, CopiedFramesComeFromTheSourceBetweenAppendedOnes)
{
    // 3000 frames go into a committed source WAV with its own 56-byte header.
    const auto source = testSignal (3000);
    const auto sourcePath = writeWave ("source.wav", 48000, source);

    const auto head = testSignal (10);
    const auto tail = testSignal (7);
    FloatWaveWriter writer (target, 48000, 2);
    {
        const auto sourceFile = openForReading (sourcePath);
        ASSERT_TRUE (sourceFile);
        writer.appendInterleaved (head);
        // Copies frames 1000 to 2499 of the source, which are interleaved samples 2000 to 4999,
        // between the appended head and tail. The second copy takes only frame 0.
        writer.appendCopiedFrames (sourceFile.get(), 1000, 1500);
        writer.appendInterleaved (tail);
        writer.appendCopiedFrames (sourceFile.get(), 0, 1);
    }
    // The source file is already closed here, and commit must still succeed.
    writer.commit();

    std::vector<float> expected (head);
    expected.insert (expected.end(), source.begin() + 2000, source.begin() + 5000);
    expected.insert (expected.end(), tail.begin(), tail.end());
    expected.insert (expected.end(), source.begin(), source.begin() + 2);

    const auto bytes = readFile (target);
    EXPECT_EQ (floatsOf (bytes, 56), expected);
    // 10 + 1500 + 7 + 1 = 1518 frames, and 1518 × 8 = 12144 data bytes.
    EXPECT_EQ (writer.frameCount(), 10u + 1500u + 7u + 1u);
    EXPECT_EQ (u32At (bytes, 44), 1518u);
    EXPECT_EQ (u32At (bytes, 52), 1518u * 8u);
}

TEST_F (WavFixture, FramesCopiedFromTheStartCarryTheWritersOwnHeader)
{
    const auto source = testSignal (3000);
    // The source uses 44100 Hz, so a copy that carried the source's header bytes along would
    // differ from the 48000 Hz reference.
    const auto sourcePath = writeWave ("source.wav", 44100, source);
    // The reference holds the same 2500 frames (5000 samples) plus the same 3 appended frames,
    // written directly at 48000 Hz, so the two files must match byte for byte.
    auto referenceSamples = std::vector<float> (source.begin(), source.begin() + 2 * 2500);
    const auto end = testSignal (3);
    referenceSamples.insert (referenceSamples.end(), end.begin(), end.end());
    const auto reference = writeWave ("reference.wav", 48000, referenceSamples);

    FloatWaveWriter writer (target, 48000, 2);
    {
        const auto sourceFile = openForReading (sourcePath);
        writer.appendCopiedFrames (sourceFile.get(), 0, 2500);
    }
    writer.appendInterleaved (testSignal (3));
    writer.commit();

    EXPECT_EQ (readFile (target), readFile (reference));
}

TEST_F (WavFixture, UnopenableTemporaryFileIsReportedWithItsTargetsPath)
{
    // A name that leaves no room for the temporary file's ending cannot be created, even by root.
    target = target.parent_path() / (std::string (240, 'w') + ".wav");

    try
    {
        FloatWaveWriter writer (target, 48000, 2);
        ADD_FAILURE() << "created a temporary WAV whose name is too long";
    }
    catch (const std::runtime_error& e)
    {
        // The message names the target, not the temporary name, followed by the system's text for
        // the failed open.
        EXPECT_EQ (std::string (e.what()), "Unable to open temporary WAV: " + target.string() + ": File name too long");
    }

    // Neither the target nor a partial file is left behind.
    EXPECT_FALSE (fileExists (target));
    EXPECT_FALSE (partialLeft());
}

} // namespace
} // namespace tolv::studio::test
