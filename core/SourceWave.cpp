/*
 * Opens the studio's own float stereo segment WAVs and reads their frames by offset with pread, so
 * reads keep no shared file position. The constructor accepts a file only when its header has the
 * studio's fields and the file size equals the header plus the declared data, and it keeps the
 * file's stamp. readFrames and copyFrames check their range against frameCount and then read
 * through readAt. verifyChecksum hashes every byte after the header. VerifiedSegments::prove skips
 * that hash when a proof for the same device and inode still matches the stamp and the CRC.
 */
#include "SourceWave.h"

#include "Crc32.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <stdexcept>
#include <unistd.h>

namespace tolv::studio
{

namespace
{

// Frame numbers become byte offsets as kHeaderBytes + kBytesPerFrame * frame.
constexpr std::uint64_t kHeaderBytes = FloatWaveWriter::headerBytes;
constexpr std::uint64_t kBytesPerFrame = FloatWaveWriter::bytesPerFrame;

std::uint16_t headerU16 (const char* bytes) noexcept
{
    const auto* b = reinterpret_cast<const unsigned char*> (bytes);
    // Little-endian: the bytes 0x02, 0x00 give 2.
    return static_cast<std::uint16_t> (b[0] | b[1] << 8);
}

bool hasTag (const char* bytes, const char (&tag)[5]) noexcept
{
    // Only the four tag characters are compared, not the literal's terminating zero.
    return std::memcmp (bytes, tag, 4) == 0;
}

} // namespace

std::uint32_t headerU32 (const char* bytes) noexcept
{
    const auto* b = reinterpret_cast<const unsigned char*> (bytes);
    // Each byte is widened before its shift, so b[3] << 24 cannot overflow a signed int.
    return static_cast<std::uint32_t> (b[0]) | static_cast<std::uint32_t> (b[1]) << 8
         | static_cast<std::uint32_t> (b[2]) << 16 | static_cast<std::uint32_t> (b[3]) << 24;
}

bool isStudioWaveHeader (const char* h) noexcept
{
    // Format code 3 is IEEE float, with 2 channels of 32 bits. The sample rate at offset 24 is
    // left to callers, as are the fact frame count at 44 and the data size at 52.
    return hasTag (h, "RIFF") && hasTag (h + 8, "WAVE") && hasTag (h + 12, "fmt ") && headerU32 (h + 16) == 16
        && headerU16 (h + 20) == 3 && headerU16 (h + 22) == 2 && headerU16 (h + 34) == 32 && hasTag (h + 36, "fact")
        && hasTag (h + 48, "data");
}

bool holdsMixOf (int descriptor, std::uint64_t frames, std::uint32_t sampleRate) noexcept
{
    std::array<char, kHeaderBytes> header {};
    // A file shorter than the header cannot hold a mix.
    if (::pread (descriptor, header.data(), header.size(), 0) != static_cast<ssize_t> (header.size()))
        return false;

    const auto* h = header.data();
    const auto stamp = stampOf (descriptor);
    // The 32-bit header fields are compared with 64-bit values, so a frame count above 2^32 - 1
    // never matches. The size check means no byte may trail the last frame.
    return stamp && isStudioWaveHeader (h) && headerU32 (h + 24) == sampleRate && headerU32 (h + 44) == frames
        && headerU32 (h + 52) == kBytesPerFrame * frames && stamp->size == kHeaderBytes + kBytesPerFrame * frames;
}

SourceWave::SourceWave (const std::filesystem::path& path)
    : file (openForReading (path))
{
    if (! file)
        throw std::runtime_error ("Unable to open immutable source WAV");

    std::array<char, kHeaderBytes> header {};
    const auto* h = header.data();
    if (::pread (file.get(), header.data(), header.size(), 0) != static_cast<ssize_t> (header.size()) || ! isStudioWaveHeader (h))
        throw std::runtime_error ("Immutable source WAV format is invalid");

    sampleRate = headerU32 (h + 24);
    // The frame count comes from the fact chunk. The data chunk's size must agree with it.
    frameCount = headerU32 (h + 44);

    const std::uint64_t dataBytes = headerU32 (h + 52);
    if (dataBytes != kBytesPerFrame * frameCount)
        throw std::runtime_error ("Immutable source WAV length is inconsistent");

    stamp = stampOf (file.get());
    // The stamp is kept for VerifiedSegments. Without one, the file's size cannot be checked, so
    // construction fails.
    if (! stamp || stamp->size != dataBytes + kHeaderBytes)
        throw std::runtime_error ("Immutable source WAV file size is inconsistent");
}

SourceWave SourceWave::ofSlice (const std::filesystem::path& songFolder, const PlannedSourceSlice& slice, std::uint32_t rate)
{
    SourceWave source (songFolder / slice.relativePath);
    // The manifest's rate and frame count must match the header exactly, or the slice is refused.
    if (source.sampleRate != rate || source.frameCount != slice.sourceFrameCount)
        throw std::runtime_error ("Immutable source WAV does not match its manifest");

    return source;
}

void SourceWave::verifyChecksum (std::uint32_t expected, Block& block, const RenderStop& stop)
{
    // Every byte to the end of the file, whatever the header says.
    block.resize (2 * blockFrames);
    auto* bytes = reinterpret_cast<const std::byte*> (block.data());
    Crc32 crc;

    for (std::uint64_t frame = 0;; frame += blockFrames)
    {
        stop.check();
        const auto delivered = readAt (block.data(), frame, blockFrames);
        // Only the bytes delivered are hashed, which may be fewer than a block or end partway
        // through a frame.
        crc.update (std::span (bytes, delivered));
        if (delivered < blockFrames * kBytesPerFrame)
            break;
    }

    if (crc.value() != expected)
        throw std::runtime_error ("Immutable source WAV checksum failed");
}

std::vector<float> SourceWave::readFrames (std::uint64_t first, std::uint64_t count)
{
    if (! rangeInside (first, count, frameCount))
        throw std::runtime_error ("Mix slice exceeds immutable source WAV");

    // Two floats per frame.
    std::vector<float> samples (2 * count);
    if (! readExactly (samples.data(), first, count))
        throw std::runtime_error ("Immutable source WAV ended during range read");

    return samples;
}

void SourceWave::copyFrames (std::uint64_t first, std::uint64_t count, FrameSink& sink, Block& block)
{
    if (! rangeInside (first, count, frameCount))
        throw std::runtime_error ("Mix slice exceeds immutable source WAV");

    block.resize (2 * blockFrames);
    for (auto remaining = count; remaining > 0;)
    {
        const auto frames = std::min<std::uint64_t> (remaining, blockFrames);
        // first + count - remaining is the next frame. For example, with first 100 and count
        // 10000, this reads 8192 frames from 100, then 1808 from 8292.
        if (! readExactly (block.data(), first + count - remaining, frames))
            throw std::runtime_error ("Immutable source WAV ended during mix render");

        sink.appendInterleaved (std::span<const float> (block.data(), 2 * frames));
        remaining -= frames;
    }
}

std::uint64_t SourceWave::readAt (float* destination, std::uint64_t first, std::uint64_t frames)
{
    auto* bytes = reinterpret_cast<char*> (destination);
    const auto wanted = kBytesPerFrame * frames;
    const auto offset = kHeaderBytes + kBytesPerFrame * first;
    std::uint64_t delivered = 0;

    while (delivered < wanted)
    {
        // pread may return fewer bytes than asked, so the loop continues from where it stopped. An
        // interrupted call is retried; end of file (0) or any other error ends it.
        const auto got = ::pread (file.get(), bytes + delivered, wanted - delivered, static_cast<off_t> (offset + delivered));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        delivered += static_cast<std::uint64_t> (got);
    }

    return delivered;
}

bool SourceWave::readExactly (float* destination, std::uint64_t first, std::uint64_t frames)
{
    return readAt (destination, first, frames) == kBytesPerFrame * frames;
}

//==============================================================================
void VerifiedSegments::prove (SourceWave& source, std::uint32_t expected, SourceWave::Block& block, const RenderStop& stop)
{
    // A source without a stamp maps to the key (0, 0). No proof is ever looked up or stored for
    // it, so its checksum is always read again.
    const auto key = source.stamp ? std::make_pair (source.stamp->device, source.stamp->inode) : std::make_pair (std::uint64_t (0), std::uint64_t (0));
    if (const auto known = proofs.find (key); source.stamp && known != proofs.end() && known->second.stamp == *source.stamp
                                              && known->second.crc == expected)
        return;

    // The old proof goes first, so a verification that throws, fails or is stopped leaves nothing
    // behind to skip a later check.
    proofs.erase (key);
    source.verifyChecksum (expected, block, stop);
    // The stamp stored is the one taken when the source was opened.
    if (source.stamp)
        proofs[key] = { *source.stamp, expected };
}

} // namespace tolv::studio
