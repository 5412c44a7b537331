#pragma once

#include "Crc32.h"
#include "FreshFile.h"
#include "RenderStop.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tolv::studio
{

/** Takes rendered audio in order: interleaved frames, each call following the last. */
class FrameSink
{
public:
    virtual void appendInterleaved (std::span<const float> samples) = 0;

protected:
    ~FrameSink() = default;
};

/** Writes interleaved 32-bit float audio as a WAV file that no reader sees half-written: the
    audio goes to a fresh ".partial" file beside the final path and is renamed onto the final
    path on commit.
    It counts frames and keeps a running CRC-32 of the sample bytes as they are appended.

    The file is always a 56-byte header (RIFF, "fmt " with IEEE float format 3, "fact", "data")
    followed by the samples; the sizes are zero until commit patches them in place.

    Appends are gathered in a buffer of the writer's own and reach the file in large writes, so
    a pass of small host blocks costs few system calls; a write that fails is reported by the
    append or the commit that makes it, and every later append or commit fails as well.

    Call order: construct, appendInterleaved any number of times, then commit or abort (the
    destructor aborts a writer that was not finished). A writer given a releaser has it remove
    the file of an abort, on the releaser's thread. */
class FloatWaveWriter final : public FrameSink
{
public:
    /** Creates the final path's folder and the ".partial" file with its header.
        Throws std::invalid_argument for a zero rate or channel count, std::runtime_error when
        the temporary file cannot be opened. */
    FloatWaveWriter (std::filesystem::path finalPath, std::uint32_t sampleRate, std::uint16_t channelCount,
                     FileReleaser* leftoversReleaser = nullptr);
    ~FloatWaveWriter();

    FloatWaveWriter (const FloatWaveWriter&) = delete;
    FloatWaveWriter& operator= (const FloatWaveWriter&) = delete;
    FloatWaveWriter (FloatWaveWriter&&) = delete;
    FloatWaveWriter& operator= (FloatWaveWriter&&) = delete;

    /** Appends whole frames of interleaved samples. */
    void appendInterleaved (std::span<const float> samples) override;

    /** Appends frames of another WAV of this layout (same channel count, same 56-byte header)
        by a copy inside the kernel: the samples never pass through this process, and file
        systems that share blocks between files share them. The copied samples are not read,
        so they are not part of audioCrc32(). Throws what appendInterleaved throws. */
    void appendCopiedFrames (int sourceDescriptor, std::uint64_t firstFrame, std::uint64_t frames);

    /** Patches the header, flushes, closes and renames the file onto the final path; the file
        and the rename are on disk when it returns. A failure leaves the writer unfinished, so
        abort (or the destructor) still removes the file. The stop is asked between the steps in
        which the disk writes the file: one it ends throws RenderStopped, the file not renamed. */
    void commit (const RenderStop& stop = {});

    /** Closes and deletes the temporary file (through the releaser, if the writer has one);
        never throws. */
    void abort() noexcept;

    std::uint64_t frameCount() const noexcept { return framesWritten; }
    /** CRC-32 of the samples appendInterleaved wrote. */
    std::uint32_t audioCrc32() const noexcept { return crc.value(); }

    /** The ".partial" file the audio is written to until commit: a fresh name of its own beside
        the final path (see FreshFile). */
    const std::filesystem::path& temporaryFile() const noexcept { return file->path(); }

    /** The size of the header in front of the samples. */
    static constexpr std::uint64_t headerBytes = 56;

    /** Each frame holds two 32-bit float samples. */
    static constexpr std::uint64_t bytesPerFrame = 2 * sizeof (float);

    /** The header of a file of this many frames; every size field is filled in. */
    static std::array<std::byte, headerBytes> header (std::uint32_t sampleRate, std::uint16_t channelCount, std::uint64_t frames) noexcept;

    /** Appends are gathered into writes of this size. */
    static constexpr std::size_t writeBytes = 256 * 1024;

    /** The most sample bytes a classic WAV file of this layout holds (the file stays below 4 GiB). */
    static constexpr std::uint64_t maxDataBytes = 4294967239ull;

private:
    void writeHeader();
    void finalizeHeader();
    void writeBuffered();
    void writeAll (const std::byte* bytes, std::size_t size);
    void requireWritable() const;

    std::optional<FreshFile> file;
    FileReleaser* releaser = nullptr;
    std::unique_ptr<std::byte[]> pending = std::make_unique_for_overwrite<std::byte[]> (writeBytes);
    std::size_t pendingBytes = 0;
    bool failed = false;
    bool fileStarted = false;    // bytes have reached the file
    std::uint32_t sampleRate = 0;
    std::uint16_t channelCount = 0;
    std::uint64_t framesWritten = 0;
    Crc32 crc;
    bool finished = false;
};

} // namespace tolv::studio
