#include "WaveAudioCheck.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>

namespace tolv::studio
{

namespace
{

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xfffe;

// A 32-bit chunk size of all ones in an "RF64" file means: the size is in the "ds64" chunk.
constexpr std::uint32_t kSizeInDs64 = 0xffffffffu;

std::uint64_t littleEndian (const unsigned char* bytes, int count) noexcept
{
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = (value << 8) | bytes[i];
    return value;
}

struct SampleFormat
{
    std::uint16_t tag = 0;
    std::uint16_t channels = 0;
    std::uint32_t sampleRate = 0;
    std::uint16_t blockAlign = 0;
    std::uint16_t bitsPerSample = 0;

    bool playable() const noexcept
    {
        const bool pcm = tag == kFormatPcm
                      && (bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32);
        const bool floating = tag == kFormatFloat && (bitsPerSample == 32 || bitsPerSample == 64);
        return (pcm || floating) && channels > 0 && sampleRate > 0
            && blockAlign == static_cast<std::uint32_t> (channels) * bitsPerSample / 8;
    }
};

/** The "fmt " chunk's fields; the extensible form's tag is the first two bytes of its sub-format. */
std::optional<SampleFormat> readFormat (std::ifstream& in, std::uint64_t size)
{
    std::array<unsigned char, 40> body {};
    if (size < 16 || ! in.read (reinterpret_cast<char*> (body.data()), static_cast<std::streamsize> (std::min<std::uint64_t> (size, body.size()))))
        return std::nullopt;

    SampleFormat format;
    format.tag = static_cast<std::uint16_t> (littleEndian (&body[0], 2));
    format.channels = static_cast<std::uint16_t> (littleEndian (&body[2], 2));
    format.sampleRate = static_cast<std::uint32_t> (littleEndian (&body[4], 4));
    format.blockAlign = static_cast<std::uint16_t> (littleEndian (&body[12], 2));
    format.bitsPerSample = static_cast<std::uint16_t> (littleEndian (&body[14], 2));
    if (format.tag == kFormatExtensible)
        format.tag = size >= 40 ? static_cast<std::uint16_t> (littleEndian (&body[24], 2)) : 0;
    return format;
}

bool check (const std::filesystem::path& file)
{
    std::error_code error;
    const auto fileSize = std::filesystem::file_size (file, error);
    if (error)
        return false;

    std::ifstream in (file, std::ios::binary);
    std::array<unsigned char, 12> riff {};
    if (! in.read (reinterpret_cast<char*> (riff.data()), riff.size()) || std::memcmp (&riff[8], "WAVE", 4) != 0)
        return false;
    const bool rf64 = std::memcmp (&riff[0], "RF64", 4) == 0 || std::memcmp (&riff[0], "BW64", 4) == 0;
    if (! rf64 && std::memcmp (&riff[0], "RIFF", 4) != 0)
        return false;

    std::optional<SampleFormat> format;
    std::optional<std::uint64_t> dataSize;
    std::uint64_t ds64DataSize = kSizeInDs64;
    std::uint64_t offset = riff.size();

    while (! (format && dataSize) && offset + 8 <= fileSize)
    {
        std::array<unsigned char, 8> header {};
        in.seekg (static_cast<std::streamoff> (offset));
        if (! in.read (reinterpret_cast<char*> (header.data()), header.size()))
            return false;
        std::uint64_t size = littleEndian (&header[4], 4);
        const auto body = offset + 8;

        if (std::memcmp (header.data(), "ds64", 4) == 0 && rf64 && size >= 16)
        {
            std::array<unsigned char, 16> sizes {};
            if (! in.read (reinterpret_cast<char*> (sizes.data()), sizes.size()))
                return false;
            ds64DataSize = littleEndian (&sizes[8], 8);
        }
        else if (std::memcmp (header.data(), "fmt ", 4) == 0 && ! format)
        {
            if (! (format = readFormat (in, size)))
                return false;
        }
        else if (std::memcmp (header.data(), "data", 4) == 0 && ! dataSize)
        {
            if (rf64 && size == kSizeInDs64)
                size = ds64DataSize;
            // The sample bytes must all be there; a missing pad byte after them is forgiven.
            if (size > fileSize - body)
                return false;
            dataSize = size;
        }

        if (size > fileSize - body)
            break;
        offset = body + size + (size & 1u);
    }

    return format && dataSize && format->playable() && *dataSize >= format->blockAlign;
}

} // namespace

bool holdsWaveAudio (const std::filesystem::path& file) noexcept
{
    try
    {
        return check (file);
    }
    catch (...)
    {
        return false;
    }
}

} // namespace tolv::studio
