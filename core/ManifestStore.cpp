/*
 * Saves and loads capture manifests as one binary file: a 16-byte header (marker, version,
 * revision, payload length, CRC-32 of the payload) followed by a little-endian payload of two
 * identities, a segment count and each segment with its spans. Saving validates, encodes, writes
 * and syncs a fresh file, renames it over the target and then syncs the parent folder. Loading
 * reads the whole regular file and checks header, length and checksum. It decodes through a
 * bounds-checked Reader, then runs the same validate that saving does, so a file is accepted only
 * if it could have been saved.
 */
#include "ManifestStore.h"

#include "Crc32.h"
#include "FileSync.h"
#include "FreshFile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <set>
#include <unordered_set>
#include <utility>

namespace tolv::studio
{
namespace
{
namespace fs = std::filesystem;

constexpr std::array<std::uint8_t, 4> kMagic { 'T', 'S', 'M', 'F' };
constexpr std::uint16_t kFormatVersion = 1;
constexpr std::uint16_t kFormatRevision = 1;
// Four marker bytes, two of version, two of revision, four of payload length and four of CRC.
constexpr std::size_t kHeaderBytes = 16;
// Used only to cap the reservation when decoding, so a large segment count cannot reserve more
// than the remaining bytes could hold.
constexpr std::size_t kFixedSegmentBytes = 54;
// Three 8-byte fields, one kind byte and seven padding bytes, as appendSegment writes them.
constexpr std::size_t kSpanBytes = 32;
// Bits 1, 2 and 4 together; any higher bit makes a segment invalid on load.
constexpr std::uint32_t kMaxFlags = 7;
// Valid kinds are 0, 1 and 2.
constexpr std::uint32_t kSpanKinds = 3;

using Bytes = std::vector<std::uint8_t>;

bool isZero (const ManifestId& id) noexcept
{
    return std::all_of (id.begin(), id.end(), [] (std::uint8_t b) { return b == 0; });
}

// The spans of one segment: ordered, non-empty, not overlapping, inside the WAV.
void validateSpans (const ImmutableSourceSegment& segment)
{
    // Starts at the lowest value, so the first span passes the order check whatever its start,
    // even a negative one.
    auto previousEnd = std::numeric_limits<std::int64_t>::min();

    for (const auto& span : segment.spans)
    {
        // Compared before subtracting: the difference of two far-apart positions overflows i64.
        if (span.timelineStart < previousEnd || span.timelineEnd <= span.timelineStart)
            throw std::invalid_argument ("Segment timeline spans are invalid or unordered");

        // Done in unsigned arithmetic: start -5 and end 10 give 15, the true length, since end is
        // already known to be greater.
        const auto length = static_cast<std::uint64_t> (span.timelineEnd) - static_cast<std::uint64_t> (span.timelineStart);

        // Compared against frameCount minus offset rather than offset plus length, which cannot
        // overflow: frames 100, offset 90, length 20 gives 20 > 10, refused.
        if (span.sourceOffset > segment.frameCount || length > segment.frameCount - span.sourceOffset)
            throw std::invalid_argument ("Segment span exceeds source audio");

        if (span.kind >= kSpanKinds)
            throw std::invalid_argument ("Segment span kind is invalid");

        previousEnd = span.timelineEnd;
    }
}

void validateSegment (const ImmutableSourceSegment& segment, std::uint64_t previousOrdinal)
{
    if (isZero (segment.segmentId))
        throw std::invalid_argument ("Segment identity must be non-zero");

    if (! ManifestStore::isSafeRelativePath (segment.relativePath))
        throw std::invalid_argument ("Segment audio path must be safe and relative");

    // Counted in bytes of the native string, the same count appendSegment writes into its 16-bit
    // length field.
    if (segment.relativePath.native().size() > ManifestStore::maxPathBytes)
        throw std::invalid_argument ("Segment audio path is too long");

    // Only two-channel audio with a rate and at least one frame is accepted.
    if (segment.sampleRate == 0 || segment.channelCount != 2 || segment.frameCount == 0)
        throw std::invalid_argument ("Segment audio format is invalid");

    // previousOrdinal starts at 0, so the first segment's ordinal must be at least 1.
    if (segment.captureOrdinal <= previousOrdinal)
        throw std::invalid_argument ("Segment capture order must be strictly increasing");

    if (! segment.fullMixEligible && ! segment.editsEligible)
        throw std::invalid_argument ("Persisted segment must be eligible for a current mix");

    if (segment.spans.empty() || segment.spans.size() > ManifestStore::maxSpansPerSegment)
        throw std::invalid_argument ("Segment must reference accepted timeline audio");
}

//==============================================================================
void appendU8 (Bytes& out, std::uint8_t value) { out.push_back (value); }

template <typename Unsigned>
void appendLittleEndian (Bytes& out, Unsigned value)
{
    // Lowest byte first: the 16-bit value 0x1234 is written as 34 then 12.
    for (std::size_t i = 0; i < sizeof (Unsigned); ++i)
        out.push_back (static_cast<std::uint8_t> ((value >> (8 * i)) & 0xFFu));
}

void appendU16 (Bytes& out, std::uint16_t value) { appendLittleEndian (out, value); }
void appendU32 (Bytes& out, std::uint32_t value) { appendLittleEndian (out, value); }
void appendU64 (Bytes& out, std::uint64_t value) { appendLittleEndian (out, value); }
void appendId (Bytes& out, const ManifestId& id) { out.insert (out.end(), id.begin(), id.end()); }

void appendSegment (Bytes& out, const ImmutableSourceSegment& segment)
{
    const auto& path = segment.relativePath.native();

    appendId (out, segment.segmentId);
    // saveAtomically validates before encoding, so this length has passed the maxPathBytes check.
    appendU16 (out, static_cast<std::uint16_t> (path.size()));
    out.insert (out.end(), path.begin(), path.end());
    appendU32 (out, segment.sampleRate);
    appendU16 (out, segment.channelCount);
    // Two padding bytes, which decodeSegment skips without reading.
    appendU16 (out, 0);
    appendU64 (out, segment.frameCount);
    appendU32 (out, segment.audioCrc32);
    appendU64 (out, segment.captureOrdinal);
    // Each flag one bit; decodeSegment reads them back with the same masks.
    appendU32 (out, (segment.fullMixEligible ? 1u : 0u) | (segment.editsEligible ? 2u : 0u)
                        | (segment.reserved4End ? 4u : 0u));
    appendU32 (out, static_cast<std::uint32_t> (segment.spans.size()));

    for (const auto& span : segment.spans)
    {
        // Signed positions are stored as their unsigned bit patterns and cast back when read.
        appendU64 (out, static_cast<std::uint64_t> (span.timelineStart));
        appendU64 (out, static_cast<std::uint64_t> (span.timelineEnd));
        appendU64 (out, span.sourceOffset);
        appendU8 (out, static_cast<std::uint8_t> (span.kind));
        out.insert (out.end(), 7, 0);
    }
}

Bytes encodePayload (const CaptureManifest& manifest)
{
    Bytes payload;
    // Only a guess at the size; the vector grows past it when paths are long.
    payload.reserve (64 + 128 * manifest.segments.size());
    appendId (payload, manifest.projectId);
    appendId (payload, manifest.revisionId);
    appendU32 (payload, static_cast<std::uint32_t> (manifest.segments.size()));

    for (const auto& segment : manifest.segments)
        appendSegment (payload, segment);

    // The header records the payload length in 32 bits, so a longer payload could not be
    // described.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error ("Capture manifest exceeds format limit");

    return payload;
}

Bytes fileImage (const Bytes& payload)
{
    Bytes image;
    image.reserve (kHeaderBytes + payload.size());
    image.insert (image.end(), kMagic.begin(), kMagic.end());
    appendU16 (image, kFormatVersion);
    appendU16 (image, kFormatRevision);
    appendU32 (image, static_cast<std::uint32_t> (payload.size()));
    // The CRC covers the payload only; the header's fields are checked by value when loading.
    appendU32 (image, Crc32::calculate (std::as_bytes (std::span (payload))));
    image.insert (image.end(), payload.begin(), payload.end());
    return image;
}

//==============================================================================
// Writes the image to a fresh file and moves it over the target. Any failure removes the fresh
// file before the exception leaves; the target is only ever touched by rename.
void writeAndReplace (const fs::path& target, const Bytes& image)
{
    // Created owner-readable and -writable only (before the umask); the constructor throws with
    // this text when the file cannot be made.
    FreshFile file (target, ".tmp", 0600, "Unable to open temporary manifest: ");
    writeAll (file.descriptor(), std::as_bytes (std::span (image)), "Manifest write failed: ");
    // The file's bytes are synced here and the rename below is made Unsynced, because
    // saveAtomically syncs the parent folder itself afterwards.
    syncDescriptor (file.descriptor(), "Manifest fsync failed: ");

    try
    {
        file.replaceTarget (Durability::Unsynced);
    }
    catch (const fs::filesystem_error& error)
    {
        // Only a failed rename is rethrown with this text; FreshFile's destructor then removes the
        // temporary file as the exception leaves.
        throw std::runtime_error ("Manifest atomic rename failed: " + error.code().message());
    }
}

//==============================================================================
/** A bounds-checked cursor over the payload. */
class Reader
{
public:
    explicit Reader (std::span<const std::uint8_t> payloadBytes) noexcept : bytes (payloadBytes) {}

    // position never passes the end, because take checks before it advances.
    std::size_t left() const noexcept { return bytes.size() - position; }

    std::span<const std::uint8_t> take (std::size_t count)
    {
        // Checked first, so subspan is never asked for bytes past the end.
        if (count > left())
            throw std::runtime_error ("Capture manifest is truncated");

        const auto taken = bytes.subspan (position, count);
        position += count;
        return taken;
    }

    void skip (std::size_t count) { take (count); }

    ManifestId id()
    {
        ManifestId result {};
        const auto taken = take (result.size());
        std::copy (taken.begin(), taken.end(), result.begin());
        return result;
    }

    std::uint8_t u8() { return take (1)[0]; }
    std::uint16_t u16() { return littleEndian<std::uint16_t>(); }
    std::uint32_t u32() { return littleEndian<std::uint32_t>(); }
    std::uint64_t u64() { return littleEndian<std::uint64_t>(); }

private:
    template <typename Unsigned>
    Unsigned littleEndian()
    {
        const auto taken = take (sizeof (Unsigned));
        Unsigned value = 0;

        for (std::size_t i = 0; i < sizeof (Unsigned); ++i)
            value = static_cast<Unsigned> (value | static_cast<Unsigned> (Unsigned { taken[i] } << (8 * i)));

        return value;
    }

    std::span<const std::uint8_t> bytes;
    std::size_t position = 0;
};

std::uint16_t littleEndian16 (const Bytes& bytes, std::size_t offset)
{
    // Used only on header offsets, which load reads after checking the file holds at least 16
    // bytes.
    return static_cast<std::uint16_t> (bytes[offset] | (bytes[offset + 1] << 8));
}

std::uint32_t littleEndian32 (const Bytes& bytes, std::size_t offset)
{
    return static_cast<std::uint32_t> (littleEndian16 (bytes, offset))
         | (static_cast<std::uint32_t> (littleEndian16 (bytes, offset + 2)) << 16);
}

ImmutableSourceSegment decodeSegment (Reader& reader)
{
    ImmutableSourceSegment segment;
    segment.segmentId = reader.id();

    const auto pathLength = reader.u16();

    // An empty path is refused here already; validate refuses it again by its own rule.
    if (pathLength == 0 || pathLength > ManifestStore::maxPathBytes)
        throw std::runtime_error ("Capture manifest path length is invalid");

    const auto pathBytes = reader.take (pathLength);
    segment.relativePath = std::string (pathBytes.begin(), pathBytes.end());
    segment.sampleRate = reader.u32();
    segment.channelCount = reader.u16();
    // The two padding bytes are skipped, whatever they hold.
    reader.skip (2);
    segment.frameCount = reader.u64();
    segment.audioCrc32 = reader.u32();
    segment.captureOrdinal = reader.u64();

    const auto flags = reader.u32();

    // A value above 7 has a bit that no flag uses.
    if (flags > kMaxFlags)
        throw std::runtime_error ("Capture manifest segment flags are invalid");

    segment.fullMixEligible = (flags & 1u) != 0;
    segment.editsEligible = (flags & 2u) != 0;
    segment.reserved4End = (flags & 4u) != 0;

    const auto spanCount = reader.u32();

    if (spanCount > ManifestStore::maxSpansPerSegment)
        throw std::runtime_error ("Capture manifest span count is unsafe");

    // A count that the bytes left cannot hold is a truncated file: refuse it before reserving.
    if (spanCount > reader.left() / kSpanBytes)
        throw std::runtime_error ("Capture manifest is truncated");

    // Reserved only after both checks, so the reservation is at most what the remaining bytes can
    // hold.
    segment.spans.reserve (spanCount);

    for (std::uint32_t i = 0; i < spanCount; ++i)
    {
        SegmentTimelineSpan span;
        span.timelineStart = static_cast<std::int64_t> (reader.u64());
        span.timelineEnd = static_cast<std::int64_t> (reader.u64());
        span.sourceOffset = reader.u64();
        span.kind = reader.u8();
        // Padding is skipped unchecked; only the kind byte is validated later.
        reader.skip (7);
        segment.spans.push_back (span);
    }

    return segment;
}

CaptureManifest decodePayload (std::span<const std::uint8_t> payload)
{
    Reader reader (payload);
    CaptureManifest manifest;
    manifest.projectId = reader.id();
    manifest.revisionId = reader.id();

    const auto segmentCount = reader.u32();

    // Checked before reserving, so a count from the file cannot ask for a huge allocation.
    if (segmentCount > ManifestStore::maxSegments)
        throw std::runtime_error ("Capture manifest segment count is unsafe");

    // Capped by the remaining bytes: with 540 bytes left at most 10 segments are reserved,
    // whatever the count says.
    manifest.segments.reserve (std::min<std::size_t> (segmentCount, reader.left() / kFixedSegmentBytes));

    for (std::uint32_t i = 0; i < segmentCount; ++i)
        manifest.segments.push_back (decodeSegment (reader));

    // Bytes after the last segment are refused, so the payload must hold exactly the segments it
    // counts.
    if (reader.left() != 0)
        throw std::runtime_error ("Capture manifest contains trailing data");

    return manifest;
}

// Reads a regular file whole. Anything else at the path (a folder, or a FIFO that would block
// the reader forever) cannot be opened as a manifest, and no file larger than the largest valid
// manifest is read into memory.
Bytes readWholeFile (const fs::path& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; fstat then
    // refuses it as not regular.
    const FileDescriptor file (::open (path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat info {};

    if (file.get() < 0 || ::fstat (file.get(), &info) != 0 || ! S_ISREG (info.st_mode))
        throw std::runtime_error ("Unable to open capture manifest");

    // The largest payload a 32-bit length can declare, plus the header.
    constexpr std::uint64_t largestFile = std::uint64_t { std::numeric_limits<std::uint32_t>::max() } + kHeaderBytes;

    if (static_cast<std::uint64_t> (info.st_size) > largestFile)
        throw std::runtime_error ("Capture manifest length is invalid");

    Bytes bytes (static_cast<std::size_t> (info.st_size));
    std::size_t done = 0;

    while (done < bytes.size())
    {
        const auto result = ::read (file.get(), bytes.data() + done, bytes.size() - done);

        if (result < 0 && errno == EINTR)
            continue;

        if (result < 0)
            throw std::runtime_error ("Unable to open capture manifest");

        // End of file sooner than fstat said: the file shrank, and load's length check reports it.
        if (result == 0)
            break;

        done += static_cast<std::size_t> (result);
    }

    // A file that shrank while it was read is shorter than its header says, which the length
    // check reports.
    bytes.resize (done);
    return bytes;
}
} // namespace

//==============================================================================
bool ManifestStore::isSafeRelativePath (const fs::path& path)
{
    const auto& text = path.native();

    // Absolute paths, paths with a root name and paths with an embedded NUL byte are refused.
    if (text.empty() || path.has_root_name() || path.has_root_directory()
        || text.find ('\0') != std::string::npos)
        return false;

    // Every element is checked: a trailing slash yields an empty last element, and "." or ".." are
    // refused wherever they appear.
    return std::none_of (path.begin(), path.end(), [] (const fs::path& element)
    {
        return element.empty() || element == "." || element == "..";
    });
}

void ManifestStore::validate (const CaptureManifest& manifest)
{
    if (isZero (manifest.projectId) || isZero (manifest.revisionId))
        throw std::invalid_argument ("Capture manifest identities must be non-zero");

    if (manifest.segments.size() > maxSegments)
        throw std::invalid_argument ("Capture manifest has too many segments");

    // Views into the manifest's own paths, which outlive this call.
    std::unordered_set<std::string_view> paths;
    std::uint64_t previousOrdinal = 0;
    std::set<ManifestId> ids;

    for (const auto& segment : manifest.segments)
    {
        // Each segment's own checks run first, so the uniqueness checks below see only well-formed
        // segments.
        validateSegment (segment, previousOrdinal);

        if (! ids.insert (segment.segmentId).second)
            throw std::invalid_argument ("Segment IDs must be unique");

        if (! paths.insert (segment.relativePath.native()).second)
            throw std::invalid_argument ("Segment audio paths must be unique");

        validateSpans (segment);
        previousOrdinal = segment.captureOrdinal;
    }
}

void ManifestStore::saveAtomically (const fs::path& path, const CaptureManifest& manifest)
{
    // Validated before anything on disk is touched, so an invalid manifest leaves no file behind.
    validate (manifest);
    const auto image = fileImage (encodePayload (manifest));

    if (path.has_parent_path())
        fs::create_directory (path.parent_path());    // never the library folder above it

    writeAndReplace (path, image);

    // The save is durable when it returns: a folder that cannot be synced is a failure like
    // any other, since the manifest may then not survive a power cut.
    syncParentFolder (path);
}

CaptureManifest ManifestStore::load (const fs::path& path)
{
    const auto bytes = readWholeFile (path);

    if (bytes.size() < kHeaderBytes)
        throw std::runtime_error ("Capture manifest header is truncated");

    if (! std::equal (kMagic.begin(), kMagic.end(), bytes.begin())
        || littleEndian16 (bytes, 4) != kFormatVersion || littleEndian16 (bytes, 6) != kFormatRevision)
        throw std::runtime_error ("Capture manifest format is incompatible");

    // The file holds at least 16 bytes by now, so the subtraction cannot wrap; the length must
    // match exactly.
    if (bytes.size() - kHeaderBytes != littleEndian32 (bytes, 8))
        throw std::runtime_error ("Capture manifest length is invalid");

    const auto payload = std::span (bytes).subspan (kHeaderBytes);

    // Checked before decoding, so the decoder sees only bytes whose checksum matched.
    if (Crc32::calculate (std::as_bytes (payload)) != littleEndian32 (bytes, 12))
        throw std::runtime_error ("Capture manifest checksum failed");

    auto manifest = decodePayload (payload);
    // Decoding checks only the layout; ordering, uniqueness, identities and spans come from
    // validate, which throws std::invalid_argument rather than std::runtime_error.
    validate (manifest);
    return manifest;
}

} // namespace tolv::studio
