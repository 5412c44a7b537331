#include "FloatWaveWriter.h"

#include "FileSync.h"

#include <array>
#include <bit>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tolv::studio
{
namespace
{
// Packets arrive 16 KiB at a time; a stream buffer of many packets turns them into few large
// writes, which costs less than one system call per packet.
constexpr std::size_t kStreamBufferBytes = 256 * 1024;

void putU16 (std::byte* out, std::uint16_t value) noexcept
{
    out[0] = static_cast<std::byte> (value & 0xFFu);
    out[1] = static_cast<std::byte> (value >> 8);
}

void putU32 (std::byte* out, std::uint32_t value) noexcept
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::byte> ((value >> (8 * i)) & 0xFFu);
}

void putTag (std::byte* out, const char (&tag)[5]) noexcept
{
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<std::byte> (tag[i]);
}

void writeU32At (std::ofstream& stream, std::streamoff offset, std::uint32_t value)
{
    std::array<std::byte, 4> bytes {};
    putU32 (bytes.data(), value);
    stream.seekp (offset);
    stream.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));
}
} // namespace

FloatWaveWriter::FloatWaveWriter (std::filesystem::path path, std::uint32_t rate, std::uint16_t channels)
    : finalPath (std::move (path)),
      temporaryPath (finalPath.string() + ".partial"),
      sampleRate (rate),
      channelCount (channels)
{
    if (sampleRate == 0 || channelCount == 0)
        throw std::invalid_argument ("WAV sample rate and channel count must be non-zero");

    if (finalPath.has_parent_path())
        std::filesystem::create_directories (finalPath.parent_path());

    streamBuffer = std::make_unique_for_overwrite<char[]> (kStreamBufferBytes);
    stream.rdbuf()->pubsetbuf (streamBuffer.get(), static_cast<std::streamsize> (kStreamBufferBytes));
    stream.open (temporaryPath, std::ios::binary | std::ios::out | std::ios::trunc);

    if (! stream)
        throw std::runtime_error ("Unable to open temporary WAV: " + temporaryPath.string());

    writeHeader();
}

FloatWaveWriter::~FloatWaveWriter()
{
    if (! finished)
        abort();
}

void FloatWaveWriter::writeHeader()
{
    const auto blockAlign = static_cast<std::uint16_t> (channelCount * 4u);

    std::array<std::byte, headerBytes> header {};
    putTag (&header[0], "RIFF");
    putTag (&header[8], "WAVE");
    putTag (&header[12], "fmt ");
    putU32 (&header[16], 16);
    putU16 (&header[20], 3);
    putU16 (&header[22], channelCount);
    putU32 (&header[24], sampleRate);
    putU32 (&header[28], sampleRate * blockAlign);
    putU16 (&header[32], blockAlign);
    putU16 (&header[34], 32);
    putTag (&header[36], "fact");
    putU32 (&header[40], 4);
    putTag (&header[48], "data");

    stream.write (reinterpret_cast<const char*> (header.data()), static_cast<std::streamsize> (header.size()));
}

void FloatWaveWriter::appendInterleaved (std::span<const float> samples)
{
    if (finished || ! stream)
        throw std::logic_error ("Cannot append to a finished WAV");

    if (samples.size() % channelCount != 0)
        throw std::invalid_argument ("Interleaved sample count is not frame aligned");

    if (samples.size() > static_cast<std::size_t> (std::numeric_limits<std::streamsize>::max()) / sizeof (float))
        throw std::length_error ("WAV append is too large for one write");

    static_assert (std::numeric_limits<float>::is_iec559 && std::endian::native == std::endian::little,
                   "Samples are written as they lie in memory: little-endian IEEE floats");

    const auto bytes = std::as_bytes (samples);
    stream.write (reinterpret_cast<const char*> (bytes.data()), static_cast<std::streamsize> (bytes.size()));

    if (! stream)
        throw std::runtime_error ("Failed while writing WAV audio");

    crc.update (bytes);
    framesWritten += samples.size() / channelCount;
}

void FloatWaveWriter::finalizeHeader()
{
    const auto dataBytes = framesWritten * channelCount * 4u;

    if (dataBytes > maxDataBytes)
        throw std::length_error ("Classic WAV limit reached; RF64 writer is required");

    writeU32At (stream, 4, static_cast<std::uint32_t> (dataBytes + 48));
    writeU32At (stream, 44, static_cast<std::uint32_t> (framesWritten & 0xFFFFFFFFu));
    writeU32At (stream, 52, static_cast<std::uint32_t> (dataBytes));
    stream.seekp (0, std::ios::end);
}

void FloatWaveWriter::commit()
{
    if (finished)
        throw std::logic_error ("WAV has already been finished");

    finalizeHeader();
    stream.flush();

    if (! stream)
        throw std::runtime_error ("Failed while flushing WAV");

    stream.close();

    // A mix or segment that a marker or manifest vouches for must be whole after a power cut:
    // its bytes reach the disk before the rename, and the rename before commit returns.
    syncFile (temporaryPath);
    std::filesystem::rename (temporaryPath, finalPath);
    syncParentFolder (finalPath);
    finished = true;
}

void FloatWaveWriter::abort() noexcept
{
    if (stream.is_open())
        stream.close();

    std::error_code ignored;
    std::filesystem::remove (temporaryPath, ignored);
    finished = true;
}

} // namespace tolv::studio
