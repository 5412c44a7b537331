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
#include <sys/stat.h>
#include <unistd.h>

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

/** The checked fields of a 56-byte segment or mix header: the layout every WAV of ours has. */
bool hasValidHeader (const char* h) noexcept
{
    return hasTag (h, "RIFF") && hasTag (h + 8, "WAVE") && hasTag (h + 12, "fmt ") && readU32 (h + 16) == 16
        && readU16 (h + 20) == 3 && readU16 (h + 22) == 2 && readU16 (h + 34) == 32 && hasTag (h + 36, "fact")
        && hasTag (h + 48, "data");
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
        if (stream.gcount() != static_cast<std::streamsize> (header.size()) || ! hasValidHeader (h))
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

/** Where the frames of a render come from: each slice's stretch of the output, split into its
    crossfaded head (blended with the previous slice's tail) and its plain body. Positions are
    output frames after the crossfades. */
struct OutputPiece
{
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t slice = 0;
    std::uint64_t fade = 0;    // frames of the blend this piece belongs to; 0 for a body
};

struct RenderLayout
{
    std::vector<std::uint32_t> fades;
    std::vector<std::uint64_t> sliceStarts;    // output frame where each slice's first frame lands
    std::vector<OutputPiece> pieces;
    std::uint64_t frames = 0;
};

std::uint64_t fadeOutOf (const std::vector<std::uint32_t>& fades, std::size_t slice) noexcept
{
    return slice + 1 < fades.size() ? fades[slice + 1] : 0;
}

RenderLayout layoutOf (const MixPlan& plan, std::uint32_t sampleRate, double crossfadeMs)
{
    RenderLayout layout;
    layout.fades = crossfadeTable (plan, sampleRate, crossfadeMs);

    for (std::size_t i = 0; i < plan.slices.size(); ++i)
    {
        const auto length = plan.slices[i].length();
        const std::uint64_t fadeIn = layout.fades[i];
        const auto fadeOut = fadeOutOf (layout.fades, i);
        const auto start = layout.frames;
        layout.sliceStarts.push_back (start);

        if (fadeIn > 0)
            layout.pieces.push_back ({ start, start + fadeIn, i, fadeIn });
        if (length > fadeIn + fadeOut)
            layout.pieces.push_back ({ start + fadeIn, start + length - fadeOut, i, 0 });

        layout.frames = start + length - fadeOut;
    }

    return layout;
}

bool sameSource (const PlannedSourceSlice& a, const PlannedSourceSlice& b) noexcept
{
    return a.segmentId == b.segmentId && a.relativePath == b.relativePath && a.sampleRate == b.sampleRate
        && a.sourceFrameCount == b.sourceFrameCount && a.sourceCrc32 == b.sourceCrc32;
}

/** One render's plan with its layout, for asking what lands at an output frame. */
struct LaidOutPlan
{
    const MixPlan& plan;
    const RenderLayout& layout;

    /** The source frame the body of a piece plays at an output frame. */
    std::uint64_t bodySourceFrame (const OutputPiece& piece, std::uint64_t frame) const noexcept
    {
        const auto& slice = plan.slices[piece.slice];
        return slice.sourceStartFrame + layout.fades[piece.slice] + (frame - piece.start);
    }

    /** Where the tail blended into a piece starts in the previous slice's source. */
    std::uint64_t tailSourceFrame (const OutputPiece& piece) const noexcept
    {
        const auto& previous = plan.slices[piece.slice - 1];
        return previous.sourceStartFrame + previous.length() - piece.fade;
    }
};

/** Whether output frame a of one render and output frame b of another hold the same sample.
    Within two pieces that agree at one frame, the frames after it agree as well, for both
    move one source frame (or one blend step) per output frame. */
bool sameFrame (const LaidOutPlan& x, const OutputPiece& p, std::uint64_t a,
                const LaidOutPlan& y, const OutputPiece& q, std::uint64_t b) noexcept
{
    const auto& xs = x.plan.slices[p.slice];
    const auto& ys = y.plan.slices[q.slice];
    if (p.fade != q.fade || ! sameSource (xs, ys))
        return false;

    if (p.fade == 0)
        return x.bodySourceFrame (p, a) == y.bodySourceFrame (q, b);

    return a - p.start == b - q.start && xs.sourceStartFrame == ys.sourceStartFrame
        && sameSource (x.plan.slices[p.slice - 1], y.plan.slices[q.slice - 1])
        && x.tailSourceFrame (p) == y.tailSourceFrame (q);
}

/** Output frames at the start that two renders share. */
std::uint64_t sharedHead (const LaidOutPlan& older, const LaidOutPlan& newer) noexcept
{
    const auto& a = older.layout.pieces;
    const auto& b = newer.layout.pieces;
    std::size_t i = 0, j = 0;
    std::uint64_t frame = 0;

    while (i < a.size() && j < b.size() && sameFrame (older, a[i], frame, newer, b[j], frame))
    {
        frame = std::min (a[i].end, b[j].end);
        i += a[i].end == frame ? 1 : 0;
        j += b[j].end == frame ? 1 : 0;
    }

    return frame;
}

/** Output frames at the end that two renders share, counted back from each one's end. */
std::uint64_t sharedTail (const LaidOutPlan& older, const LaidOutPlan& newer) noexcept
{
    const auto& a = older.layout.pieces;
    const auto& b = newer.layout.pieces;
    auto i = a.size(), j = b.size();
    std::uint64_t shared = 0;

    while (i > 0 && j > 0)
    {
        const auto x = older.layout.frames - shared - 1;
        const auto y = newer.layout.frames - shared - 1;
        if (! sameFrame (older, a[i - 1], x, newer, b[j - 1], y))
            break;

        const auto run = std::min (x - a[i - 1].start, y - b[j - 1].start) + 1;
        shared += run;
        i -= x - a[i - 1].start + 1 == run ? 1 : 0;
        j -= y - b[j - 1].start + 1 == run ? 1 : 0;
    }

    return shared;
}

/** The shared tail, shortened where that helps the file system share its blocks: a copy shares
    blocks only when it starts at the same block-aligned offset in both files, which the tail of
    two renders whose lengths differ by whole blocks can. The frames given up are rendered. */
std::uint64_t blockAlignedTail (std::uint64_t tail, std::uint64_t previousFrames, std::uint64_t frames) noexcept
{
    constexpr std::uint64_t blockBytes = 4096;
    constexpr std::uint64_t framesPerBlock = blockBytes / kBytesPerFrame;
    const auto lengthsDiffer = previousFrames > frames ? previousFrames - frames : frames - previousFrames;
    if (lengthsDiffer % framesPerBlock != 0)
        return tail;

    // The first frame at or after the tail's start whose bytes begin a block.
    const auto start = frames - tail;
    const auto offset = (kHeaderBytes + kBytesPerFrame * start) % blockBytes;
    const auto aligned = start + (offset == 0 ? 0 : (blockBytes - offset) / kBytesPerFrame);
    return aligned <= frames ? frames - aligned : tail;
}

void requireRenderable (const MixPlan& plan, std::uint32_t sampleRate, double crossfadeMs)
{
    if (plan.slices.empty() || sampleRate == 0 || plan.totalFrames == 0)
        throw std::invalid_argument ("Cannot render an empty or invalid mix plan");

    if (! std::isfinite (crossfadeMs) || crossfadeMs < 0.0 || crossfadeMs > 100.0)
        throw std::invalid_argument ("Stitch crossfade must be between 0 and 100 ms");
}

/** Renders the output frames [first, last) of a plan into the writer, reading and proving only
    the segments that those frames use; the mapping of every slice goes into the result. */
class RangeRenderer
{
public:
    RangeRenderer (const MixPlan& planToRender, const RenderLayout& layoutToUse, const fs::path& folder,
                   std::uint32_t rate, FloatWaveWriter& output)
        : plan (planToRender), layout (layoutToUse), songFolder (folder), sampleRate (rate), writer (output)
    {
    }

    void render (std::uint64_t first, std::uint64_t last, MixRenderResult& result)
    {
        result.slices.reserve (plan.slices.size());
        std::uint64_t planPosition = 0;

        for (std::size_t i = 0; i < plan.slices.size(); ++i)
        {
            const auto& slice = plan.slices[i];
            requireConsistentSlice (slice, planPosition, sampleRate);

            const auto start = layout.sliceStarts[i];
            const auto length = slice.length();
            const std::uint64_t fadeIn = layout.fades[i];
            const auto fadeOut = fadeOutOf (layout.fades, i);

            result.slices.push_back ({ slice.segmentId, slice.timelineStart, slice.timelineEnd, start, start + length,
                                       static_cast<std::uint32_t> (fadeIn), static_cast<std::uint32_t> (fadeOut) });

            // The slice's own frames, and its tail where the next slice's head blends it in.
            if (start < last && start + length > first)
                renderSlice (slice, start, fadeIn, fadeOut, first, last, result.framesWritten);

            planPosition += length;
        }
    }

private:
    void renderSlice (const PlannedSourceSlice& slice, std::uint64_t start, std::uint64_t fadeIn, std::uint64_t fadeOut,
                      std::uint64_t first, std::uint64_t last, std::uint64_t& framesWritten)
    {
        SourceWave source (songFolder / slice.relativePath);
        if (source.sampleRate != sampleRate || source.frameCount != slice.sourceFrameCount)
            throw std::runtime_error ("Immutable source WAV does not match its manifest");

        if (! verifiedSegments.contains (slice.segmentId))
        {
            source.verifyChecksum (slice.sourceCrc32, block);
            verifiedSegments.insert (slice.segmentId);
        }

        const auto length = slice.length();
        const auto from = [first] (std::uint64_t a) { return std::max (a, first); };
        const auto to = [last] (std::uint64_t b) { return std::min (b, last); };

        if (fadeIn > 0 && from (start) < to (start + fadeIn))
        {
            auto head = source.readFrames (slice.sourceStartFrame, fadeIn);
            if (pendingTail.size() != 2 * fadeIn)
                throw std::logic_error ("Crossfade source tails are inconsistent");

            blendIntoHead (head, pendingTail, fadeIn);
            const auto skip = from (start) - start;
            const auto frames = to (start + fadeIn) - from (start);
            writer.appendInterleaved (std::span<const float> (head).subspan (2 * skip, 2 * frames));
            framesWritten += frames;
        }
        pendingTail.clear();

        const auto bodyStart = start + fadeIn;
        const auto bodyEnd = start + length - fadeOut;
        if (bodyEnd > bodyStart && from (bodyStart) < to (bodyEnd))
        {
            if (! rangeInside (slice.sourceStartFrame, fadeIn, source.frameCount))
                throw std::runtime_error ("Mix slice exceeds immutable source WAV");

            const auto frames = to (bodyEnd) - from (bodyStart);
            source.copyFrames (slice.sourceStartFrame + fadeIn + (from (bodyStart) - bodyStart), frames, writer, block);
            framesWritten += frames;
        }

        if (fadeOut > 0 && from (bodyEnd) < to (bodyEnd + fadeOut))
        {
            if (! rangeInside (slice.sourceStartFrame, length, source.frameCount))
                throw std::runtime_error ("Mix slice exceeds immutable source WAV");

            pendingTail = source.readFrames (slice.sourceStartFrame + length - fadeOut, fadeOut);
        }
    }

    const MixPlan& plan;
    const RenderLayout& layout;
    const fs::path& songFolder;
    std::uint32_t sampleRate;
    FloatWaveWriter& writer;
    std::set<ManifestId> verifiedSegments;
    BlockBuffer block = BlockBuffer (2 * kBlockFrames);
    std::vector<float> pendingTail;
};

/** Whether a file holds a mix of this layout: a valid header, the rate and the frame count. */
bool holdsRenderOf (int descriptor, const RenderLayout& layout, std::uint32_t sampleRate)
{
    std::array<char, kHeaderBytes> header {};
    if (::pread (descriptor, header.data(), header.size(), 0) != static_cast<ssize_t> (header.size()))
        return false;

    struct stat status {};
    const auto* h = header.data();
    return ::fstat (descriptor, &status) == 0 && hasValidHeader (h) && readU32 (h + 24) == sampleRate
        && readU32 (h + 44) == layout.frames && readU32 (h + 52) == kBytesPerFrame * layout.frames
        && static_cast<std::uint64_t> (status.st_size) == kHeaderBytes + kBytesPerFrame * layout.frames;
}

void commitKeepingReplaced (FloatWaveWriter& writer, const fs::path& outputPath, FileDescriptor&& current, FileDescriptor* replacedFile)
{
    if (replacedFile != nullptr && ! current)
        current = openForReading (outputPath);

    writer.commit();

    if (replacedFile != nullptr)
        *replacedFile = std::move (current);
}

MixRenderResult renderAll (const MixPlan& plan, const RenderLayout& layout, const fs::path& songFolder,
                           const fs::path& outputPath, std::uint32_t sampleRate, FileDescriptor&& current, FileDescriptor* replacedFile)
{
    FloatWaveWriter writer (outputPath, sampleRate, 2);
    MixRenderResult result;
    RangeRenderer (plan, layout, songFolder, sampleRate, writer).render (0, layout.frames, result);

    std::uint64_t blended = 0;
    for (const auto fade : layout.fades)
        blended += fade;

    if (result.framesWritten != plan.totalFrames - blended)
        throw std::logic_error ("Crossfaded output length does not match render plan");

    commitKeepingReplaced (writer, outputPath, std::move (current), replacedFile);
    return result;
}

} // namespace

MixRenderResult MixRenderer::render (const MixPlan& plan,
                                     const fs::path& songFolder,
                                     const fs::path& outputPath,
                                     std::uint32_t sampleRate,
                                     double crossfadeMs,
                                     FileDescriptor* replacedFile)
{
    requireRenderable (plan, sampleRate, crossfadeMs);
    return renderAll (plan, layoutOf (plan, sampleRate, crossfadeMs), songFolder, outputPath, sampleRate, {}, replacedFile);
}

MixRenderResult MixRenderer::rerender (const MixPlan& previous,
                                       const MixPlan& plan,
                                       const fs::path& songFolder,
                                       const fs::path& outputPath,
                                       std::uint32_t sampleRate,
                                       double crossfadeMs,
                                       FileDescriptor* replacedFile)
{
    requireRenderable (plan, sampleRate, crossfadeMs);
    const auto layout = layoutOf (plan, sampleRate, crossfadeMs);

    auto current = openForReading (outputPath);
    if (previous.slices.empty() || ! current)
        return renderAll (plan, layout, songFolder, outputPath, sampleRate, std::move (current), replacedFile);

    const auto previousLayout = layoutOf (previous, sampleRate, crossfadeMs);
    if (! holdsRenderOf (current.get(), previousLayout, sampleRate))
        return renderAll (plan, layout, songFolder, outputPath, sampleRate, std::move (current), replacedFile);

    const LaidOutPlan older { previous, previousLayout };
    const LaidOutPlan newer { plan, layout };
    const auto head = sharedHead (older, newer);
    const auto tail = blockAlignedTail (std::min (sharedTail (older, newer), layout.frames - head), previousLayout.frames, layout.frames);

    FloatWaveWriter writer (outputPath, sampleRate, 2);
    writer.appendCopiedFrames (current.get(), 0, head);

    MixRenderResult result;
    RangeRenderer (plan, layout, songFolder, sampleRate, writer).render (head, layout.frames - tail, result);
    writer.appendCopiedFrames (current.get(), previousLayout.frames - tail, tail);
    result.framesWritten += head + tail;

    if (result.framesWritten != layout.frames)
        throw std::logic_error ("Crossfaded output length does not match render plan");

    commitKeepingReplaced (writer, outputPath, std::move (current), replacedFile);
    return result;
}

} // namespace tolv::studio
