#include "SourceWave.h"

#include "Crc32.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <stdexcept>

namespace tolv::studio
{

namespace
{

constexpr std::uint64_t kHeaderBytes = FloatWaveWriter::headerBytes;
constexpr std::uint64_t kBytesPerFrame = FloatWaveWriter::bytesPerFrame;

std::uint16_t headerU16 (const char* bytes) noexcept
{
    const auto* b = reinterpret_cast<const unsigned char*> (bytes);
    return static_cast<std::uint16_t> (b[0] | b[1] << 8);
}

bool hasTag (const char* bytes, const char (&tag)[5]) noexcept
{
    return std::memcmp (bytes, tag, 4) == 0;
}

} // namespace

std::uint32_t headerU32 (const char* bytes) noexcept
{
    const auto* b = reinterpret_cast<const unsigned char*> (bytes);
    return static_cast<std::uint32_t> (b[0]) | static_cast<std::uint32_t> (b[1]) << 8
         | static_cast<std::uint32_t> (b[2]) << 16 | static_cast<std::uint32_t> (b[3]) << 24;
}

bool isStudioWaveHeader (const char* h) noexcept
{
    return hasTag (h, "RIFF") && hasTag (h + 8, "WAVE") && hasTag (h + 12, "fmt ") && headerU32 (h + 16) == 16
        && headerU16 (h + 20) == 3 && headerU16 (h + 22) == 2 && headerU16 (h + 34) == 32 && hasTag (h + 36, "fact")
        && hasTag (h + 48, "data");
}

SourceWave::SourceWave (const std::filesystem::path& file)
{
    stream.open (file, std::ios::binary);
    if (! stream)
        throw std::runtime_error ("Unable to open immutable source WAV");

    std::array<char, kHeaderBytes> header {};
    stream.read (header.data(), static_cast<std::streamsize> (header.size()));
    const auto* h = header.data();
    if (stream.gcount() != static_cast<std::streamsize> (header.size()) || ! isStudioWaveHeader (h))
        throw std::runtime_error ("Immutable source WAV format is invalid");

    sampleRate = headerU32 (h + 24);
    frameCount = headerU32 (h + 44);

    const std::uint64_t dataBytes = headerU32 (h + 52);
    if (dataBytes != kBytesPerFrame * frameCount)
        throw std::runtime_error ("Immutable source WAV length is inconsistent");

    stream.clear();
    stream.seekg (0, std::ios::end);
    if (static_cast<std::uint64_t> (stream.tellg()) != dataBytes + kHeaderBytes)
        throw std::runtime_error ("Immutable source WAV file size is inconsistent");
}

SourceWave SourceWave::ofSlice (const std::filesystem::path& songFolder, const PlannedSourceSlice& slice, std::uint32_t rate)
{
    SourceWave source (songFolder / slice.relativePath);
    if (source.sampleRate != rate || source.frameCount != slice.sourceFrameCount)
        throw std::runtime_error ("Immutable source WAV does not match its manifest");

    return source;
}

void SourceWave::verifyChecksum (std::uint32_t expected, Block& block)
{
    block.resize (2 * blockFrames);
    seekToFrame (0);
    auto* bytes = reinterpret_cast<char*> (block.data());
    Crc32 crc;

    while (stream)
    {
        stream.read (bytes, static_cast<std::streamsize> (blockFrames * kBytesPerFrame));
        const auto delivered = static_cast<std::size_t> (stream.gcount());
        if (delivered > 0)
            crc.update (std::as_bytes (std::span (bytes, delivered)));
    }

    if (crc.value() != expected)
        throw std::runtime_error ("Immutable source WAV checksum failed");
}

std::vector<float> SourceWave::readFrames (std::uint64_t first, std::uint64_t count)
{
    if (! rangeInside (first, count, frameCount))
        throw std::runtime_error ("Mix slice exceeds immutable source WAV");

    std::vector<float> samples (2 * count);
    seekToFrame (first);
    if (! readExactly (samples.data(), count))
        throw std::runtime_error ("Immutable source WAV ended during range read");

    return samples;
}

void SourceWave::copyFrames (std::uint64_t first, std::uint64_t count, FloatWaveWriter& writer, Block& block)
{
    if (! rangeInside (first, count, frameCount))
        throw std::runtime_error ("Mix slice exceeds immutable source WAV");

    block.resize (2 * blockFrames);
    seekToFrame (first);
    for (auto remaining = count; remaining > 0;)
    {
        const auto frames = std::min<std::uint64_t> (remaining, blockFrames);
        if (! readExactly (block.data(), frames))
            throw std::runtime_error ("Immutable source WAV ended during mix render");

        writer.appendInterleaved (std::span<const float> (block.data(), 2 * frames));
        remaining -= frames;
    }
}

void SourceWave::seekToFrame (std::uint64_t frame)
{
    stream.clear();
    stream.seekg (static_cast<std::streamoff> (kHeaderBytes + kBytesPerFrame * frame));
}

bool SourceWave::readExactly (float* destination, std::uint64_t frames)
{
    const auto bytes = static_cast<std::streamsize> (kBytesPerFrame * frames);
    stream.read (reinterpret_cast<char*> (destination), bytes);
    return stream.gcount() == bytes;
}

} // namespace tolv::studio
