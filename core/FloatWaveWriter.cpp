/*
 * Writes a WAV of 32-bit float samples into a FreshFile, starting the header in the pending buffer
 * and patching its size fields once commit knows the frame count. appendInterleaved passes samples
 * through the buffer and the CRC, while appendCopiedFrames flushes or overwrites the buffer and
 * has the kernel copy frames of another file. Any failed write sets failed, after which
 * requireWritable refuses appends. Commit finalizes the header, has the disk write the file in
 * stop-checked steps and renames it; abort or the destructor removes the file instead.
 */
#include "FloatWaveWriter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <unistd.h>
#include <utility>

namespace tolv::studio
{
namespace
{
// Host blocks arrive 0.5 to 16 KiB at a time; gathering them into large writes costs one system
// call per many packets instead of one each.
constexpr std::size_t kWriteBytes = FloatWaveWriter::writeBytes;

// Little-endian, as every WAV field is: 0x0102 becomes the bytes 02 01.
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

// Writes at an offset without moving the descriptor's file offset, so the header can be patched
// while appends go on at the end; a short write counts as a failure, and only an interrupted one
// is retried.
bool writeBytesAt (int descriptor, off_t offset, const std::byte* bytes, std::size_t size) noexcept
{
    for (;;)
    {
        const auto written = ::pwrite (descriptor, bytes, size, offset);
        if (written == static_cast<ssize_t> (size))
            return true;
        if (written < 0 && errno == EINTR)
            continue;
        return false;
    }
}

bool writeU32At (int descriptor, off_t offset, std::uint32_t value) noexcept
{
    std::array<std::byte, 4> bytes {};
    putU32 (bytes.data(), value);
    return writeBytesAt (descriptor, offset, bytes.data(), bytes.size());
}

} // namespace

FloatWaveWriter::FloatWaveWriter (std::filesystem::path path, std::uint32_t rate, std::uint16_t channels,
                                  FileReleaser* leftoversReleaser)
    : releaser (leftoversReleaser),
      sampleRate (rate),
      channelCount (channels)
{
    if (sampleRate == 0 || channelCount == 0)
        throw std::invalid_argument ("WAV sample rate and channel count must be non-zero");

    if (path.has_parent_path())
        std::filesystem::create_directory (path.parent_path());    // never the song or library folder above it

    file.emplace (path, ".partial", 0666, "Unable to open temporary WAV: ");

    // The header only goes into the buffer here, so a failing disk is first reported by an append
    // or by commit.
    writeHeader();
}

FloatWaveWriter::~FloatWaveWriter()
{
    if (! finished)
        abort();
}

std::array<std::byte, FloatWaveWriter::headerBytes> FloatWaveWriter::header (std::uint32_t rate, std::uint16_t channels,
                                                                            std::uint64_t frames) noexcept
{
    // For two channels blockAlign is 8, and at 48000 Hz the byte rate is 384000; the RIFF size is
    // the file's length less its first 8 bytes, 56 + data - 8.
    const auto blockAlign = static_cast<std::uint16_t> (channels * 4u);
    const auto dataBytes = static_cast<std::uint32_t> (frames * blockAlign);

    std::array<std::byte, headerBytes> bytes {};
    putTag (&bytes[0], "RIFF");
    putU32 (&bytes[4], dataBytes + 48);
    putTag (&bytes[8], "WAVE");
    putTag (&bytes[12], "fmt ");
    putU32 (&bytes[16], 16);
    putU16 (&bytes[20], 3);
    putU16 (&bytes[22], channels);
    putU32 (&bytes[24], rate);
    putU32 (&bytes[28], rate * blockAlign);
    putU16 (&bytes[32], blockAlign);
    putU16 (&bytes[34], 32);
    putTag (&bytes[36], "fact");
    putU32 (&bytes[40], 4);
    putU32 (&bytes[44], static_cast<std::uint32_t> (frames & 0xFFFFFFFFu));
    putTag (&bytes[48], "data");
    putU32 (&bytes[52], dataBytes);
    return bytes;
}

void FloatWaveWriter::writeHeader()
{
    // The sizes stay zero until commit patches them.
    auto bytes = header (sampleRate, channelCount, 0);
    // header() gives a RIFF size of 48 even for zero frames; it is zeroed here too, so every size
    // reads zero until commit.
    putU32 (&bytes[4], 0);
    std::memcpy (pending.get(), bytes.data(), bytes.size());
    // Leaves pendingBytes at exactly headerBytes, which is how appendCopiedFrames tells that
    // nothing else has been appended.
    pendingBytes = bytes.size();
}

void FloatWaveWriter::requireWritable() const
{
    if (finished || failed)
        throw std::logic_error ("Cannot append to a finished WAV");
}

void FloatWaveWriter::writeAll (const std::byte* bytes, std::size_t size)
{
    while (size > 0)
    {
        const auto written = ::write (file->descriptor(), bytes, size);
        if (written < 0 && errno == EINTR)
            continue;

        // A write of zero bytes counts as a failure as well, so the loop cannot spin; failed then
        // makes requireWritable reject every later append.
        if (written <= 0)
        {
            failed = true;
            throw std::runtime_error ("Failed while writing WAV audio");
        }

        bytes += written;
        size -= static_cast<std::size_t> (written);
    }
}

void FloatWaveWriter::writeBuffered()
{
    writeAll (pending.get(), pendingBytes);
    // Once bytes have reached the file, a copy from the source's offset 0 is no longer possible.
    fileStarted = fileStarted || pendingBytes > 0;
    pendingBytes = 0;
}

void FloatWaveWriter::appendInterleaved (std::span<const float> samples)
{
    requireWritable();

    if (samples.size() % channelCount != 0)
        throw std::invalid_argument ("Interleaved sample count is not frame aligned");

    if (samples.size() > static_cast<std::size_t> (std::numeric_limits<std::int64_t>::max()) / sizeof (float))
        throw std::length_error ("WAV append is too large for one write");

    static_assert (std::numeric_limits<float>::is_iec559 && std::endian::native == std::endian::little,
                   "Samples are written as they lie in memory: little-endian IEEE floats");

    const auto bytes = std::as_bytes (samples);

    // Example: with 200 KiB pending, a 64 KiB block flushes the buffer first and then starts it
    // afresh; the buffer never holds more than writeBytes.
    if (pendingBytes + bytes.size() > kWriteBytes)
        writeBuffered();

    // A block of the buffer's size or more goes straight to the file instead of being copied into
    // the buffer.
    if (bytes.size() >= kWriteBytes)
    {
        writeAll (bytes.data(), bytes.size());
        crc.update (bytes);
    }
    else
    {
        crc.updateCopying (bytes, pending.get() + pendingBytes);
        pendingBytes += bytes.size();
    }

    framesWritten += samples.size() / channelCount;
}

void FloatWaveWriter::appendCopiedFrames (int sourceDescriptor, std::uint64_t firstFrame, std::uint64_t frames)
{
    requireWritable();

    const std::uint64_t frameBytes = channelCount * 4u;
    // The checks keep frames times frameBytes within int64 and the source offset, header included,
    // within off_t.
    if (frames > static_cast<std::uint64_t> (std::numeric_limits<std::int64_t>::max()) / frameBytes
        || firstFrame > (static_cast<std::uint64_t> (std::numeric_limits<off_t>::max()) - headerBytes) / frameBytes)
        throw std::length_error ("WAV append is too large for one write");

    // Frames from the source's start are copied together with its header, so that source and
    // copy lie at the same offsets from the file's start: file systems share blocks only
    // between equal block-aligned offsets. The writer's own header then goes over the copy's.
    const bool fromTheStart = firstFrame == 0 && ! fileStarted && pendingBytes == headerBytes;
    // Otherwise the copy starts at the frame's own offset in the source: firstFrame 1000 of a
    // stereo file starts at 56 + 1000 × 8 = 8056.
    const auto copied = fromTheStart ? static_cast<off_t> (0) : static_cast<off_t> (headerBytes + firstFrame * frameBytes);
    const auto bytes = frames * frameBytes + (fromTheStart ? headerBytes : 0);

    // Flushes the buffer so that the kernel copy lands after every byte appended before it, at the
    // descriptor's current offset.
    if (! fromTheStart)
        writeBuffered();

    if (! copyInKernel (sourceDescriptor, copied, file->descriptor(), bytes)
        || (fromTheStart && ! writeBytesAt (file->descriptor(), 0, pending.get(), pendingBytes)))
    {
        failed = true;
        throw std::runtime_error ("Failed while writing WAV audio");
    }

    // The buffered header has been written over the source's header at offset 0, so it must not be
    // written a second time.
    if (fromTheStart)
        pendingBytes = 0;

    fileStarted = true;
    framesWritten += frames;
}

void FloatWaveWriter::finalizeHeader()
{
    const auto dataBytes = framesWritten * channelCount * 4u;

    // maxDataBytes keeps the file's 56 + dataBytes below 4 GiB, so none of the 32-bit fields
    // patched below can wrap.
    if (dataBytes > maxDataBytes)
        throw std::length_error ("Classic WAV limit reached; RF64 writer is required");

    try
    {
        writeBuffered();
    }
    catch (const std::runtime_error&)
    {
        throw std::runtime_error ("Failed while flushing WAV");
    }

    const auto fd = file->descriptor();
    // Patches the RIFF size, the fact frame count and the data size, at the offsets that header()
    // fills.
    if (! writeU32At (fd, 4, static_cast<std::uint32_t> (dataBytes + 48))
        || ! writeU32At (fd, 44, static_cast<std::uint32_t> (framesWritten & 0xFFFFFFFFu))
        || ! writeU32At (fd, 52, static_cast<std::uint32_t> (dataBytes)))
    {
        failed = true;
        throw std::runtime_error ("Failed while flushing WAV");
    }
}

void FloatWaveWriter::commit (const RenderStop& stop)
{
    if (finished)
        throw std::logic_error ("WAV has already been finished");

    if (failed)
        throw std::runtime_error ("Failed while flushing WAV");

    finalizeHeader();

    // A mix or segment that a marker or manifest vouches for must be whole after a power cut:
    // its bytes reach the disk before the rename, and the rename before commit returns. An
    // hour's mix takes the disk a while, which a stop does not wait for.
    writeOutInSteps (file->descriptor(), [&stop] { stop.check(); });
    file->replaceTarget (Durability::Synced);
    // Set only after the rename, so any throw above, a stop included, leaves the file for abort to
    // remove.
    finished = true;
}

void FloatWaveWriter::abort() noexcept
{
    if (file && releaser != nullptr)
        file->discardThrough (*releaser);
    else if (file)
        file->discard();
    // Set on every path, so the destructor does not abort a second time.
    finished = true;
}

} // namespace tolv::studio
