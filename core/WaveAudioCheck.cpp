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

// A streaming writer that cannot go back leaves the size of its samples at all ones: they run
// to the end of the file.
constexpr std::uint32_t kSizeUnknown = 0xffffffffu;

// The extensible form names its samples by a GUID; players know these three.
using Guid = std::array<unsigned char, 16>;
constexpr Guid kPcmGuid { 0x01, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
constexpr Guid kFloatGuid { 0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71 };
constexpr Guid kAmbisonicPcmGuid { 0x01, 0, 0, 0, 0x21, 0x07, 0xd3, 0x11, 0x86, 0x44, 0xc8, 0xc1, 0xca, 0, 0, 0 };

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

    // Players read 64-bit float samples nowhere: what they cannot play is no master.
    bool playable() const noexcept
    {
        const bool pcm = tag == kFormatPcm
                      && (bitsPerSample == 8 || bitsPerSample == 16 || bitsPerSample == 24 || bitsPerSample == 32);
        const bool floating = tag == kFormatFloat && bitsPerSample == 32;
        return (pcm || floating) && channels > 0 && sampleRate > 0
            && blockAlign == static_cast<std::uint32_t> (channels) * bitsPerSample / 8;
    }
};

/** The tag the extensible form's sub-format stands for; 0 for one no player knows. */
std::uint16_t extensibleTag (const unsigned char* guid) noexcept
{
    const auto is = [guid] (const Guid& known) { return std::equal (known.begin(), known.end(), guid); };
    if (is (kPcmGuid) || is (kAmbisonicPcmGuid))
        return kFormatPcm;
    return is (kFloatGuid) ? kFormatFloat : 0;
}

/** The "fmt " chunk's fields, with the extensible form's tag taken from its sub-format. */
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
        format.tag = size >= 40 ? extensibleTag (&body[24]) : 0;
    return format;
}

template <std::size_t count>
bool readBytes (std::ifstream& in, std::array<unsigned char, count>& bytes)
{
    return static_cast<bool> (in.read (reinterpret_cast<char*> (bytes.data()), count));
}

/** Where the chunks end, as the header declares it, and the sample bytes an "RF64" file's "ds64"
    chunk (which must come first) declares. */
struct Container
{
    std::uint64_t chunksEnd = 0;
    std::optional<std::uint64_t> ds64DataSize;
    std::uint64_t firstChunk = 12;
};

std::optional<Container> readContainer (std::ifstream& in)
{
    std::array<unsigned char, 12> riff {};
    if (! readBytes (in, riff) || std::memcmp (&riff[8], "WAVE", 4) != 0)
        return std::nullopt;

    if (std::memcmp (&riff[0], "RIFF", 4) == 0)
        return Container { 8 + littleEndian (&riff[4], 4), std::nullopt };
    if (std::memcmp (&riff[0], "RF64", 4) != 0)
        return std::nullopt;

    std::array<unsigned char, 24> ds64 {};
    if (! readBytes (in, ds64) || std::memcmp (&ds64[0], "ds64", 4) != 0 || littleEndian (&ds64[4], 4) < 28)
        return std::nullopt;
    const auto ds64Size = littleEndian (&ds64[4], 4);
    return Container { 8 + littleEndian (&ds64[8], 8), littleEndian (&ds64[16], 8), 20 + ds64Size + (ds64Size & 1u) };
}

bool check (const std::filesystem::path& file)
{
    std::error_code error;
    const auto fileSize = std::filesystem::file_size (file, error);
    if (error)
        return false;

    std::ifstream in (file, std::ios::binary);
    const auto container = readContainer (in);
    if (! container)
        return false;

    // Players look for chunks only inside the size the header declares, and size the samples
    // with the format read before them.
    std::optional<SampleFormat> format;
    for (auto offset = container->firstChunk; offset < container->chunksEnd && offset + 8 <= fileSize;)
    {
        std::array<unsigned char, 8> header {};
        in.seekg (static_cast<std::streamoff> (offset));
        if (! readBytes (in, header))
            return false;
        const auto size = littleEndian (&header[4], 4);
        const auto body = offset + 8;

        if (std::memcmp (header.data(), "fmt ", 4) == 0 && ! format)
        {
            if (! (format = readFormat (in, size)))
                return false;
        }
        else if (std::memcmp (header.data(), "data", 4) == 0)
        {
            if (! format || ! format->playable())
                return false;
            auto dataSize = container->ds64DataSize.value_or (size);
            if (! container->ds64DataSize && size == kSizeUnknown)
                dataSize = fileSize - body;
            // The sample bytes must all be there; a missing pad byte after them is forgiven.
            return dataSize <= fileSize - body && dataSize >= format->blockAlign;
        }

        offset = body + size + (size & 1u);
    }
    return false;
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
