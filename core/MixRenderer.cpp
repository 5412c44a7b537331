#include "MixRenderer.h"

#include "Crc32.h"
#include "FloatWaveWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <numbers>
#include <set>
#include <span>
#include <stdexcept>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

constexpr std::uint64_t kHeaderBytes = FloatWaveWriter::headerBytes;
constexpr std::uint64_t kBytesPerFrame = 8;
constexpr std::size_t kBlockFrames = 8192;
constexpr std::size_t kBlockBytes = kBlockFrames * kBytesPerFrame;

/** Shared per render: one 64 KiB block for the checksum pass and the body copy. */
using BlockBuffer = std::vector<float>;

std::uint32_t readU32 (const char* bytes) noexcept
{
    const auto* b = reinterpret_cast<const unsigned char*> (bytes);
    return static_cast<std::uint32_t> (b[0]) | static_cast<std::uint32_t> (b[1]) << 8
         | static_cast<std::uint32_t> (b[2]) << 16 | static_cast<std::uint32_t> (b[3]) << 24;
}

std::uint16_t readU16 (const char* bytes) noexcept
{
    const auto* b = reinterpret_cast<const unsigned char*> (bytes);
    return static_cast<std::uint16_t> (b[0] | b[1] << 8);
}

bool hasTag (const char* bytes, const char (&tag)[5]) noexcept
{
    return std::memcmp (bytes, tag, 4) == 0;
}

/** Whether frames [first, first + count) lie inside a source of total frames, without overflow. */
bool rangeInside (std::uint64_t first, std::uint64_t count, std::uint64_t total) noexcept
{
    return first <= total && count <= total - first;
}

/** One opened, header-checked segment WAV. */
class SourceWave
{
public:
    explicit SourceWave (const fs::path& file)
    {
        stream.open (file, std::ios::binary);
        if (! stream)
            throw std::runtime_error ("Unable to open immutable source WAV");

        stream.read (header.data(), static_cast<std::streamsize> (header.size()));
        const auto* h = header.data();
        if (stream.gcount() != static_cast<std::streamsize> (header.size()) || ! hasTag (h, "RIFF")
            || ! hasTag (h + 8, "WAVE") || ! hasTag (h + 12, "fmt ") || readU32 (h + 16) != 16 || readU16 (h + 20) != 3
            || readU16 (h + 22) != 2 || readU16 (h + 34) != 32 || ! hasTag (h + 36, "fact") || ! hasTag (h + 48, "data"))
            throw std::runtime_error ("Immutable source WAV format is invalid");

        sampleRate = readU32 (h + 24);
        frameCount = readU32 (h + 44);

        const std::uint64_t dataBytes = readU32 (h + 52);
        if (dataBytes != kBytesPerFrame * frameCount)
            throw std::runtime_error ("Immutable source WAV length is inconsistent");

        stream.clear();
        stream.seekg (0, std::ios::end);
        if (static_cast<std::uint64_t> (stream.tellg()) != dataBytes + kHeaderBytes)
            throw std::runtime_error ("Immutable source WAV file size is inconsistent");
    }

    std::uint32_t sampleRate = 0;
    std::uint64_t frameCount = 0;

    void verifyChecksum (std::uint32_t expected, BlockBuffer& block)
    {
        seekToFrame (0);
        auto* bytes = reinterpret_cast<char*> (block.data());
        Crc32 crc;

        while (stream)
        {
            stream.read (bytes, static_cast<std::streamsize> (kBlockBytes));
            const auto delivered = static_cast<std::size_t> (stream.gcount());
            if (delivered > 0)
                crc.update (std::as_bytes (std::span (bytes, delivered)));
        }

        if (crc.value() != expected)
            throw std::runtime_error ("Immutable source WAV checksum failed");
    }

    std::vector<float> readFrames (std::uint64_t first, std::uint64_t count)
    {
        if (! rangeInside (first, count, frameCount))
            throw std::runtime_error ("Mix slice exceeds immutable source WAV");

        std::vector<float> samples (2 * count);
        seekToFrame (first);
        if (! readExactly (samples.data(), count))
            throw std::runtime_error ("Immutable source WAV ended during range read");

        return samples;
    }

    void copyFrames (std::uint64_t first, std::uint64_t count, FloatWaveWriter& writer, BlockBuffer& block)
    {
        if (! rangeInside (first, count, frameCount))
            throw std::runtime_error ("Mix slice exceeds immutable source WAV");

        seekToFrame (first);
        for (auto remaining = count; remaining > 0;)
        {
            const auto frames = std::min<std::uint64_t> (remaining, kBlockFrames);
            if (! readExactly (block.data(), frames))
                throw std::runtime_error ("Immutable source WAV ended during mix render");

            writer.appendInterleaved (std::span<const float> (block.data(), 2 * frames));
            remaining -= frames;
        }
    }

private:
    std::ifstream stream;
    std::array<char, kHeaderBytes> header {};

    void seekToFrame (std::uint64_t frame)
    {
        stream.clear();
        stream.seekg (static_cast<std::streamoff> (kHeaderBytes + kBytesPerFrame * frame));
    }

    bool readExactly (float* destination, std::uint64_t frames)
    {
        const auto bytes = static_cast<std::streamsize> (kBytesPerFrame * frames);
        stream.read (reinterpret_cast<char*> (destination), bytes);
        return stream.gcount() == bytes;
    }
};

/** Crossfade lengths per join: entry i blends slice i − 1 into slice i; entry 0 is always 0. */
std::vector<std::uint32_t> crossfadeTable (const MixPlan& plan, std::uint32_t sampleRate, double crossfadeMs)
{
    const auto longest = static_cast<std::uint64_t> (std::llround (crossfadeMs * sampleRate / 1000.0));
    std::vector<std::uint32_t> fades (plan.slices.size(), 0);

    for (std::size_t i = 1; i < plan.slices.size(); ++i)
    {
        const auto& previous = plan.slices[i - 1];
        const auto& current = plan.slices[i];
        if (previous.segmentId == current.segmentId)
            continue;

        const auto frames = std::min ({ previous.length() / 2, current.length() / 2, longest });
        fades[i] = static_cast<std::uint32_t> (std::min<std::uint64_t> (frames, std::numeric_limits<std::uint32_t>::max()));
    }

    return fades;
}

/** Equal-power blend of the previous slice's tail into the current slice's head, in place. */
void blendIntoHead (std::vector<float>& head, const std::vector<float>& tail, std::uint64_t frames)
{
    constexpr double halfPi = std::numbers::pi / 2.0;

    for (std::uint64_t k = 0; k < frames; ++k)
    {
        const double t = (static_cast<double> (k + 1) / static_cast<double> (frames + 1)) * halfPi;
        const auto s = static_cast<float> (std::sin (t));
        const auto c = static_cast<float> (std::cos (t));

        for (std::uint64_t channel = 0; channel < 2; ++channel)
        {
            const auto index = 2 * k + channel;
            head[index] = std::fma (tail[index], c, head[index] * s);
        }
    }
}

void requireConsistentSlice (const PlannedSourceSlice& slice, std::uint64_t planPosition, std::uint32_t sampleRate)
{
    if (! ManifestStore::isSafeRelativePath (slice.relativePath) || slice.outputStartFrame != planPosition || slice.sampleRate != sampleRate)
        throw std::runtime_error ("Mix plan source metadata is inconsistent");
}

} // namespace

MixRenderResult MixRenderer::render (const MixPlan& plan,
                                     const fs::path& songFolder,
                                     const fs::path& outputPath,
                                     std::uint32_t sampleRate,
                                     double crossfadeMs)
{
    if (plan.slices.empty() || sampleRate == 0 || plan.totalFrames == 0)
        throw std::invalid_argument ("Cannot render an empty or invalid mix plan");

    if (! std::isfinite (crossfadeMs) || crossfadeMs < 0.0 || crossfadeMs > 100.0)
        throw std::invalid_argument ("Stitch crossfade must be between 0 and 100 ms");

    const auto fades = crossfadeTable (plan, sampleRate, crossfadeMs);
    FloatWaveWriter writer (outputPath, sampleRate, 2);

    MixRenderResult result;
    result.slices.reserve (plan.slices.size());
    std::set<ManifestId> verifiedSegments;
    BlockBuffer block (2 * kBlockFrames);
    std::vector<float> pendingTail;
    std::uint64_t planPosition = 0;

    for (std::size_t i = 0; i < plan.slices.size(); ++i)
    {
        const auto& slice = plan.slices[i];
        requireConsistentSlice (slice, planPosition, sampleRate);

        SourceWave source (songFolder / slice.relativePath);
        if (source.sampleRate != sampleRate || source.frameCount != slice.sourceFrameCount)
            throw std::runtime_error ("Immutable source WAV does not match its manifest");

        if (! verifiedSegments.contains (slice.segmentId))
        {
            source.verifyChecksum (slice.sourceCrc32, block);
            verifiedSegments.insert (slice.segmentId);
        }

        const auto length = slice.length();
        const std::uint64_t fadeIn = fades[i];
        const std::uint64_t fadeOut = i + 1 < fades.size() ? fades[i + 1] : 0;

        result.slices.push_back ({ slice.segmentId, slice.timelineStart, slice.timelineEnd, result.framesWritten,
                                   result.framesWritten + length, static_cast<std::uint32_t> (fadeIn),
                                   static_cast<std::uint32_t> (fadeOut) });

        if (fadeIn > 0)
        {
            auto head = source.readFrames (slice.sourceStartFrame, fadeIn);
            if (pendingTail.size() != 2 * fadeIn)
                throw std::logic_error ("Crossfade source tails are inconsistent");

            blendIntoHead (head, pendingTail, fadeIn);
            writer.appendInterleaved (head);
            result.framesWritten += fadeIn;
            pendingTail.clear();
        }

        const auto body = length - fadeIn - fadeOut;
        if (body > 0)
        {
            if (! rangeInside (slice.sourceStartFrame, fadeIn, source.frameCount))
                throw std::runtime_error ("Mix slice exceeds immutable source WAV");

            source.copyFrames (slice.sourceStartFrame + fadeIn, body, writer, block);
            result.framesWritten += body;
        }

        if (fadeOut > 0)
        {
            if (! rangeInside (slice.sourceStartFrame, length, source.frameCount))
                throw std::runtime_error ("Mix slice exceeds immutable source WAV");

            pendingTail = source.readFrames (slice.sourceStartFrame + length - fadeOut, fadeOut);
        }

        planPosition += length;
    }

    std::uint64_t blended = 0;
    for (const auto fade : fades)
        blended += fade;

    if (result.framesWritten != plan.totalFrames - blended)
        throw std::logic_error ("Crossfaded output length does not match render plan");

    writer.commit();
    return result;
}

} // namespace tolv::studio
