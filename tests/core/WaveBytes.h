#pragma once

// WAV files built byte by byte from the format's rules, for tests that must not take their
// WAVs from the code under test.

#include <cstdint>
#include <optional>
#include <string>

namespace tolv::studio::test
{

struct WaveSpec
{
    const char* container = "RIFF";    // or "RF64" / "BW64", whose sizes then live in a "ds64" chunk
    std::uint16_t formatTag = 1;       // 1 PCM, 3 float
    std::uint16_t channels = 2;
    std::uint32_t sampleRate = 48000;
    std::uint16_t bitsPerSample = 16;
    std::uint32_t frames = 480;
    bool extensible = false;           // the tag moves into the extensible form's sub-format
    bool listAfterData = false;        // a "LIST" chunk after the samples, as many editors write
    bool dataBeforeFormat = false;     // the "data" chunk ahead of the "fmt " chunk
    std::optional<std::uint32_t> riffSizeField = std::nullopt;  // written instead of the true RIFF size
    std::optional<std::uint32_t> dataSizeField = std::nullopt;  // written instead of the true data size
};

inline void appendLittleEndian (std::string& bytes, std::uint64_t value, int count)
{
    for (int i = 0; i < count; ++i)
        bytes.push_back (static_cast<char> ((value >> (8 * i)) & 0xffu));
}

/** The whole file: header, "fmt ", "data" with a ramp of sample bytes, and the optional chunks. */
inline std::string waveBytes (const WaveSpec& spec)
{
    const std::uint32_t blockAlign = spec.channels * spec.bitsPerSample / 8u;
    const std::uint64_t dataSize = static_cast<std::uint64_t> (spec.frames) * blockAlign;
    const bool rf64 = std::string (spec.container) != "RIFF";

    std::string body = "WAVE";
    if (rf64)
    {
        body += "ds64";
        appendLittleEndian (body, 28, 4);
        appendLittleEndian (body, 0, 8);    // the RIFF size, patched below
        appendLittleEndian (body, dataSize, 8);
        appendLittleEndian (body, spec.frames, 8);
        appendLittleEndian (body, 0, 4);
    }

    std::string format = "fmt ";
    appendLittleEndian (format, spec.extensible ? 40 : 16, 4);
    appendLittleEndian (format, spec.extensible ? 0xfffe : spec.formatTag, 2);
    appendLittleEndian (format, spec.channels, 2);
    appendLittleEndian (format, spec.sampleRate, 4);
    appendLittleEndian (format, static_cast<std::uint64_t> (spec.sampleRate) * blockAlign, 4);
    appendLittleEndian (format, blockAlign, 2);
    appendLittleEndian (format, spec.bitsPerSample, 2);
    if (spec.extensible)
    {
        appendLittleEndian (format, 22, 2);
        appendLittleEndian (format, spec.bitsPerSample, 2);
        appendLittleEndian (format, spec.channels == 1 ? 0x4 : 0x3, 4);
        appendLittleEndian (format, spec.formatTag, 2);
        format += std::string ("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
    }

    std::string data = "data";
    appendLittleEndian (data, spec.dataSizeField.value_or (rf64 ? 0xffffffffu : static_cast<std::uint32_t> (dataSize)), 4);
    for (std::uint64_t i = 0; i < dataSize; ++i)
        data.push_back (static_cast<char> (i * 7u));
    if ((dataSize & 1u) != 0 && spec.listAfterData)
        data.push_back ('\0');

    body += spec.dataBeforeFormat ? data + format : format + data;

    if (spec.listAfterData)
    {
        body += "LIST";
        appendLittleEndian (body, 4, 4);
        body += "INFO";
    }

    std::string file = spec.container;
    appendLittleEndian (file, spec.riffSizeField.value_or (rf64 ? 0xffffffffu : static_cast<std::uint32_t> (body.size())), 4);
    file += body;
    if (rf64)
        for (int i = 0; i < 8; ++i)
            file[20 + i] = static_cast<char> (((file.size() - 8) >> (8 * i)) & 0xffu);
    return file;
}

} // namespace tolv::studio::test
