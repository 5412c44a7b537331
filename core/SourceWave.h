#pragma once

#include "FloatWaveWriter.h"
#include "MixPlanner.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tolv::studio
{

/** Whether a 56-byte header has the checked fields of every WAV the studio writes: RIFF/WAVE,
    a 16-byte "fmt " chunk of 32-bit float stereo, then "fact" and "data". */
bool isStudioWaveHeader (const char* header) noexcept;

/** A little-endian 32-bit field of a header. */
std::uint32_t headerU32 (const char* bytes) noexcept;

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

    /** Throws "Immutable source WAV checksum failed" unless the CRC-32 of all sample bytes is expected. */
    void verifyChecksum (std::uint32_t expected, Block& block);

    /** Frames [first, first + count) as interleaved samples. */
    std::vector<float> readFrames (std::uint64_t first, std::uint64_t count);

    /** Appends frames [first, first + count) to the writer, one block at a time. */
    void copyFrames (std::uint64_t first, std::uint64_t count, FloatWaveWriter& writer, Block& block);

    std::uint32_t sampleRate = 0;
    std::uint64_t frameCount = 0;

private:
    void seekToFrame (std::uint64_t frame);
    bool readExactly (float* destination, std::uint64_t frames);

    std::ifstream stream;
};

} // namespace tolv::studio
