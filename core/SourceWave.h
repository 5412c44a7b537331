#pragma once

#include "FloatWaveWriter.h"
#include "MixPlanner.h"
#include "RenderStop.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace tolv::studio
{

/** Whether a 56-byte header has the checked fields of every WAV the studio writes: RIFF/WAVE,
    a 16-byte "fmt " chunk of 32-bit float stereo, then "fact" and "data". */
bool isStudioWaveHeader (const char* header) noexcept;

/** A little-endian 32-bit field of a header. */
std::uint32_t headerU32 (const char* bytes) noexcept;

/** Whether an open file holds a whole mix of this many frames at this rate: the studio's header
    with those sizes, and nothing after the last frame. */
bool holdsMixOf (int descriptor, std::uint64_t frames, std::uint32_t sampleRate) noexcept;

/** Whether frames [first, first + count) lie inside a source of total frames, without overflow. */
constexpr bool rangeInside (std::uint64_t first, std::uint64_t count, std::uint64_t total) noexcept
{
    return first <= total && count <= total - first;
}

/** One segment WAV opened for a render. Construction checks the header and that the file holds
    exactly the frames the header declares; every read is bounded by that frame count. Failures
    throw std::runtime_error with the user-facing text. */
class SourceWave
{
public:
    explicit SourceWave (const std::filesystem::path& file);

    /** Opens a slice's segment in the song folder and checks that its header shows the slice's
        rate (which must be the render's) and frame count. */
    static SourceWave ofSlice (const std::filesystem::path& songFolder, const PlannedSourceSlice& slice, std::uint32_t sampleRate);

    /** The frames one block of the checksum pass and of a copy holds: 64 KiB. */
    static constexpr std::size_t blockFrames = 8192;

    /** A buffer of one block, shared by the reads of a render. */
    using Block = std::vector<float>;

    /** Throws "Immutable source WAV checksum failed" unless the CRC-32 of all sample bytes is
        expected; the stop is asked between blocks. */
    void verifyChecksum (std::uint32_t expected, Block& block, const RenderStop& stop = {});

    /** Frames [first, first + count) as interleaved samples. */
    std::vector<float> readFrames (std::uint64_t first, std::uint64_t count);

    /** Appends frames [first, first + count) to the sink, one block at a time. */
    void copyFrames (std::uint64_t first, std::uint64_t count, FrameSink& sink, Block& block);

    std::uint32_t sampleRate = 0;
    std::uint64_t frameCount = 0;

    /** The file as it was opened; none when the system could not say. */
    std::optional<FileStamp> stamp;

private:
    /** Reads up to frames from first; returns the bytes delivered before the file ended. */
    std::uint64_t readAt (float* destination, std::uint64_t first, std::uint64_t frames);
    bool readExactly (float* destination, std::uint64_t first, std::uint64_t frames);

    FileDescriptor file;
};

/** The segments whose CRC-32 was proven, each with the stamp its file had then. A segment
    file that still shows that stamp (the same file, size and times) is not read again to prove
    it; one written, replaced or touched since is. Kept for a whole capture run, so that a pass
    over a long song does not read the song's segments again. */
class VerifiedSegments
{
public:
    /** Throws "Immutable source WAV checksum failed" unless the source's sample bytes have the
        CRC-32 expected, or were found to have it before and its file has not changed since. A
        proof that the stop ends proves nothing. */
    void prove (SourceWave& source, std::uint32_t expected, SourceWave::Block& block, const RenderStop& stop = {});

private:
    struct Proof
    {
        FileStamp stamp;
        std::uint32_t crc = 0;
    };

    std::map<std::pair<std::uint64_t, std::uint64_t>, Proof> proofs;    // by device and inode
};

} // namespace tolv::studio
