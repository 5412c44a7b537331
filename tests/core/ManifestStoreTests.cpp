/*
 * Tests a store that saves a capture manifest (project and revision ids plus audio segments with
 * timeline spans) to a binary file and loads it back. The file is a 16-byte header followed by a
 * little-endian payload. The header holds "TSMF", a version, a revision, the payload length and
 * the payload's CRC-32. Saving goes through a ".tmp" file and a rename. Helpers build a valid
 * two-segment manifest and rebuild the header for a changed payload. With them the tests check
 * round trips, exact sizes, each validation message, each kind of damage, truncation, random
 * mutation, and that a failed save keeps the previous file.
 */
#include "Crc32.h"
#include "FormatTestSupport.h"
#include "ManifestStore.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <sys/stat.h>

namespace tolv::studio::test
{
namespace
{
namespace fs = std::filesystem;

// Each byte is seed + 17 * i, wrapping at 256, so every seed used here gives a distinct id whose
// first byte is the seed.
ManifestId makeId (std::uint8_t seed)
{
    ManifestId id {};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<std::uint8_t> (seed + 17 * i);
    return id;
}

// A segment shaped like the worker's. Its path is "segments/", 32 copies of one letter and ".wav",
// 45 bytes in all. It has 400000 frames and two spans of 96000 frames, back to back on the
// timeline at source frames 1000 and 97000. Seeds 3, 4 and 5 give the letters d, e and f, so the
// paths stay unique.
ImmutableSourceSegment makeSegment (std::uint8_t seed, std::uint64_t ordinal)
{
    ImmutableSourceSegment segment;
    segment.segmentId = makeId (seed);
    segment.relativePath = "segments/" + std::string (32, static_cast<char> ('a' + seed % 6)) + ".wav";
    segment.sampleRate = 48000;
    segment.frameCount = 400000;
    segment.audioCrc32 = 0xDEADBEEFu + seed;
    segment.captureOrdinal = ordinal;
    segment.fullMixEligible = true;
    segment.editsEligible = true;
    segment.spans = { { 96000, 192000, 1000, 0 }, { 192000, 288000, 97000, 0 } };
    return segment;
}

// Capture ordinals 1 and 7 are strictly increasing, so this manifest passes every rule in
// ValidationNamesTheFirstBrokenRule.
CaptureManifest makeManifest()
{
    CaptureManifest manifest;
    manifest.projectId = makeId (1);
    manifest.revisionId = makeId (2);
    manifest.segments = { makeSegment (3, 1), makeSegment (4, 7) };
    return manifest;
}

/** The manifest's file with the header recomputed for a changed payload. */
std::string withPayload (std::string file, const std::string& payload)
{
    // Keeps the first 8 bytes (magic, version, revision) and writes the payload's length at offset
    // 8 and its CRC at offset 12, both little-endian. Damage inside the payload therefore reaches
    // the decoder instead of stopping at the checksum.
    const auto crc = Crc32::calculate (std::as_bytes (std::span (payload.data(), payload.size())));
    const auto length = static_cast<std::uint32_t> (payload.size());
    file.resize (16);
    for (std::size_t i = 0; i < 4; ++i)
    {
        file[8 + i] = static_cast<char> ((length >> (8 * i)) & 0xFF);
        file[12 + i] = static_cast<char> ((crc >> (8 * i)) & 0xFF);
    }
    return file + payload;
}

// Overwrites four bytes in little-endian order. The caller keeps offset + 4 within the string.
void putU32 (std::string& bytes, std::size_t offset, std::uint32_t value)
{
    for (std::size_t i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<char> ((value >> (8 * i)) & 0xFF);
}

struct ManifestFixture : ::testing::Test
{
    TemporaryFolder folder;
    fs::path path = folder.path() / "song" / "revision-0123456789abcdef0123456789abcdef.manifest";

    // Saves through the store, then returns the exact bytes on disk for layout checks and damage.
    std::string savedImage (const CaptureManifest& manifest)
    {
        ManifestStore::saveAtomically (path, manifest);
        return readFile (path);
    }

    /** The load's error text, or "" when the file loads. */
    std::string loadError (const std::string& bytes)
    {
        // load reports validation failures as invalid_argument and file problems as runtime_error.
        // Both come back as their text, and any other exception escapes and fails the test.
        writeFile (path, bytes);
        try
        {
            ManifestStore::load (path);
            return {};
        }
        catch (const std::runtime_error& e) { return e.what(); }
        catch (const std::invalid_argument& e) { return e.what(); }
    }
};

//==============================================================================
TEST_F (ManifestFixture, RoundTripKeepsEveryField)
{
    auto manifest = makeManifest();
    auto& last = manifest.segments.back();
    // A nested path with a space and a non-ASCII character, extreme numbers and mixed flags must
    // all come back unchanged.
    last.relativePath = "segments/nested/odd name ü.wav";
    last.sampleRate = std::numeric_limits<std::uint32_t>::max();
    last.frameCount = std::numeric_limits<std::uint64_t>::max();
    last.audioCrc32 = 0;
    last.captureOrdinal = std::numeric_limits<std::uint64_t>::max();
    last.fullMixEligible = false;
    last.reserved4End = true;
    // Negative timeline positions and spans that reach both int64 limits are valid here only
    // because frameCount is the uint64 maximum.
    last.spans = { { std::numeric_limits<std::int64_t>::min(), -5, 0, 1 },
                   { -5, 0, 1ull << 62, 2 },
                   { 0, std::numeric_limits<std::int64_t>::max(), 1ull << 62, 0 } };
    manifest.segments.front().editsEligible = false;

    const auto image = savedImage (manifest);
    EXPECT_EQ (ManifestStore::load (path), manifest);
    // The temporary name is the target's name plus ".tmp", and it is gone after a successful save.
    EXPECT_FALSE (fs::exists (fs::path (path.string() + ".tmp")));
    // The saved file grants only owner read and write.
    EXPECT_EQ (fs::status (path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Bit 2 carries reserved4End; the segment's flags sit 46 bytes after its path.
    const auto flagsOffset = 16 + 36 + (99 + 2 * 32) + 18 + last.relativePath.native().size() + 28;
    EXPECT_EQ (u32At (image, flagsOffset), 6u);
}

TEST_F (ManifestFixture, EmptyManifestIsA52ByteFile)
{
    CaptureManifest manifest;
    manifest.projectId = makeId (9);
    manifest.revisionId = makeId (10);

    const auto image = savedImage (manifest);
    // 16 header bytes plus a 36-byte payload made of two 16-byte ids and a 4-byte segment count of
    // zero. Version and revision are both 1, and the CRC covers only the payload.
    ASSERT_EQ (image.size(), 52u);
    EXPECT_EQ (image.substr (0, 4), "TSMF");
    EXPECT_EQ (u16At (image, 4), 1u);
    EXPECT_EQ (u16At (image, 6), 1u);
    EXPECT_EQ (u32At (image, 8), 36u);
    EXPECT_EQ (u32At (image, 12), Crc32::calculate (std::as_bytes (std::span (image.data() + 16, 36))));
    EXPECT_EQ (ManifestStore::load (path), manifest);
}

TEST_F (ManifestFixture, WorkerShapedSegmentTakes99BytesPlusItsSpans)
{
    const auto image = savedImage (makeManifest());
    // A worker-shaped segment is 54 fixed bytes plus its 45-byte path, 99 in all, plus 32 bytes
    // per span. So 16 + 36 + 2 × 163 = 378.
    EXPECT_EQ (image.size(), 16u + 36u + 2 * (99u + 2 * 32u));
}

//==============================================================================
struct RuleCase
{
    // Labels the case in failure output. change breaks one thing in a fresh makeManifest(), and
    // text is the expected message, or "" when validation must pass.
    const char* name;
    std::function<void (CaptureManifest&)> change;
    const char* text;
};

TEST_F (ManifestFixture, ValidationNamesTheFirstBrokenRule)
{
    // Most cases change only the first segment.
    const auto first = [] (CaptureManifest& m) -> ImmutableSourceSegment& { return m.segments.front(); };
    // Among the limits, 100001 segments, 1025-byte paths and 1000001 spans fail, while a 1024-byte
    // path passes. A double slash is accepted, but "..", "." and an embedded NUL are not. Span
    // ends are exclusive, so spans may touch but not overlap. 1000 frames from source frame 399000
    // end exactly at frame 400000. One eligibility flag is enough. The last case shows that the
    // format is checked before the spans.
    const std::vector<RuleCase> cases {
        { "valid", [] (CaptureManifest&) {}, "" },
        { "zero project", [] (CaptureManifest& m) { m.projectId = {}; }, "Capture manifest identities must be non-zero" },
        { "zero revision", [] (CaptureManifest& m) { m.revisionId = {}; }, "Capture manifest identities must be non-zero" },
        { "too many segments", [] (CaptureManifest& m) { m.segments.resize (100001); }, "Capture manifest has too many segments" },
        { "zero segment id", [&] (CaptureManifest& m) { first (m).segmentId = {}; }, "Segment identity must be non-zero" },
        { "empty path", [&] (CaptureManifest& m) { first (m).relativePath.clear(); }, "Segment audio path must be safe and relative" },
        { "trailing slash", [&] (CaptureManifest& m) { first (m).relativePath = "segments/"; }, "Segment audio path must be safe and relative" },
        { "absolute", [&] (CaptureManifest& m) { first (m).relativePath = "/abs.wav"; }, "Segment audio path must be safe and relative" },
        { "parent", [&] (CaptureManifest& m) { first (m).relativePath = "../x.wav"; }, "Segment audio path must be safe and relative" },
        { "inner parent", [&] (CaptureManifest& m) { first (m).relativePath = "segments/../../x.wav"; }, "Segment audio path must be safe and relative" },
        { "dot", [&] (CaptureManifest& m) { first (m).relativePath = "a/./b.wav"; }, "Segment audio path must be safe and relative" },
        { "double slash", [&] (CaptureManifest& m) { first (m).relativePath = "a//b.wav"; }, "" },
        { "nul", [&] (CaptureManifest& m) { first (m).relativePath = std::string ("a\0b.wav", 7); }, "Segment audio path must be safe and relative" },
        { "1024-byte path", [&] (CaptureManifest& m) { first (m).relativePath = std::string (1024, 'p'); }, "" },
        { "1025-byte path", [&] (CaptureManifest& m) { first (m).relativePath = std::string (1025, 'p'); }, "Segment audio path is too long" },
        { "rate 0", [&] (CaptureManifest& m) { first (m).sampleRate = 0; }, "Segment audio format is invalid" },
        { "mono", [&] (CaptureManifest& m) { first (m).channelCount = 1; }, "Segment audio format is invalid" },
        { "no frames", [&] (CaptureManifest& m) { first (m).frameCount = 0; }, "Segment audio format is invalid" },
        { "ordinal 0", [&] (CaptureManifest& m) { first (m).captureOrdinal = 0; }, "Segment capture order must be strictly increasing" },
        { "ordinals 5 and 5", [] (CaptureManifest& m) { m.segments[0].captureOrdinal = 5; m.segments[1].captureOrdinal = 5; }, "Segment capture order must be strictly increasing" },
        { "not eligible", [&] (CaptureManifest& m) { first (m).fullMixEligible = first (m).editsEligible = false; }, "Persisted segment must be eligible for a current mix" },
        { "edits only", [&] (CaptureManifest& m) { first (m).fullMixEligible = false; }, "" },
        { "no spans", [&] (CaptureManifest& m) { first (m).spans.clear(); }, "Segment must reference accepted timeline audio" },
        { "too many spans", [&] (CaptureManifest& m) { first (m).spans.resize (1000001); }, "Segment must reference accepted timeline audio" },
        { "same id", [] (CaptureManifest& m) { m.segments[1].segmentId = m.segments[0].segmentId; }, "Segment IDs must be unique" },
        { "same path", [] (CaptureManifest& m) { m.segments[1].relativePath = m.segments[0].relativePath; }, "Segment audio paths must be unique" },
        { "touching spans", [&] (CaptureManifest& m) { first (m).spans = { { 0, 96000, 0, 0 }, { 96000, 192000, 96000, 0 } }; }, "" },
        { "overlapping spans", [&] (CaptureManifest& m) { first (m).spans = { { 0, 96000, 0, 0 }, { 95999, 192000, 96000, 0 } }; }, "Segment timeline spans are invalid or unordered" },
        { "empty span", [&] (CaptureManifest& m) { first (m).spans = { { 5, 5, 0, 0 } }; }, "Segment timeline spans are invalid or unordered" },
        { "reversed span", [&] (CaptureManifest& m) { first (m).spans = { { 6, 5, 0, 0 } }; }, "Segment timeline spans are invalid or unordered" },
        { "widest span", [&] (CaptureManifest& m) { first (m).spans = { { std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 0, 0 } }; }, "Segment span exceeds source audio" },
        { "offset at end", [&] (CaptureManifest& m) { first (m).spans = { { 0, 1, 400000, 0 } }; }, "Segment span exceeds source audio" },
        { "offset beyond", [&] (CaptureManifest& m) { first (m).spans = { { 0, 1, std::numeric_limits<std::uint64_t>::max(), 0 } }; }, "Segment span exceeds source audio" },
        { "ends at last frame", [&] (CaptureManifest& m) { first (m).spans = { { 0, 1000, 399000, 0 } }; }, "" },
        { "one frame too long", [&] (CaptureManifest& m) { first (m).spans = { { 0, 1001, 399000, 0 } }; }, "Segment span exceeds source audio" },
        { "kinds 1 and 2", [&] (CaptureManifest& m) { first (m).spans[0].kind = 1; first (m).spans[1].kind = 2; }, "" },
        { "kind 3", [&] (CaptureManifest& m) { first (m).spans[1].kind = 3; }, "Segment span kind is invalid" },
        { "first rule wins", [&] (CaptureManifest& m) { first (m).sampleRate = 0; first (m).spans.clear(); }, "Segment audio format is invalid" },
    };

    for (const auto& rule : cases)
    {
        // A fresh manifest for each case, so no change leaks into the next one.
        auto manifest = makeManifest();
        rule.change (manifest);
        std::string error;
        try { ManifestStore::validate (manifest); }
        catch (const std::invalid_argument& e) { error = e.what(); }
        EXPECT_EQ (error, rule.text) << rule.name;
    }
}

//==============================================================================
struct DamageCase
{
    const char* name;
    // Gets the saved file and its payload (everything after the 16-byte header) and returns the
    // bytes to load.
    std::function<std::string (const std::string& file, const std::string& payload)> damage;
    const char* text;
};

TEST_F (ManifestFixture, DamagedFilesFailWithTheirTexts)
{
    // Offsets inside the payload of the first segment of makeManifest().
    constexpr std::size_t segment = 36;
    // The segment's 16-byte id comes first, then its 2-byte path length. afterPath adds that
    // length field and the 45-byte path. A span's source frame sits at byte 16 and its kind at
    // byte 24.
    constexpr std::size_t pathLength = segment + 16;
    constexpr std::size_t afterPath = segment + 18 + 45;
    constexpr std::size_t flags = afterPath + 28;
    constexpr std::size_t spanCount = afterPath + 32;
    constexpr std::size_t firstSpan = afterPath + 36;

    const auto changed = [] (std::string bytes, std::size_t offset, std::uint32_t value)
    {
        putU32 (bytes, offset, value);
        return bytes;
    };

    // Header damage fails before the checksum is read, and the file size must equal 16 plus the
    // stated length exactly. File offset 40 is payload byte 24, inside the revision id. Cases
    // built with withPayload have a matching header and so test the decoder. Counts above 100000
    // segments or 1000000 spans are refused as unsafe. Path length 0x0401 = 1025 is invalid, while
    // 0x0400 runs past the data. Flag bit 3 is unknown. Reserved bytes are ignored. A span from
    // source frame 399999 runs 96000 frames past the 400000.
    const std::vector<DamageCase> cases {
        { "intact", [] (const std::string& f, const std::string&) { return f; }, "" },
        { "empty", [] (const std::string&, const std::string&) { return std::string(); }, "Capture manifest header is truncated" },
        { "15 bytes", [] (const std::string& f, const std::string&) { return f.substr (0, 15); }, "Capture manifest header is truncated" },
        { "header only", [] (const std::string& f, const std::string&) { return f.substr (0, 16); }, "Capture manifest length is invalid" },
        { "wrong magic", [] (std::string f, const std::string&) { f[3] = 'X'; return f; }, "Capture manifest format is incompatible" },
        { "version 2", [] (std::string f, const std::string&) { f[4] = 2; return f; }, "Capture manifest format is incompatible" },
        { "revision 2", [] (std::string f, const std::string&) { f[6] = 2; return f; }, "Capture manifest format is incompatible" },
        { "byte appended", [] (const std::string& f, const std::string&) { return f + '\0'; }, "Capture manifest length is invalid" },
        { "last byte cut", [] (const std::string& f, const std::string&) { return f.substr (0, f.size() - 1); }, "Capture manifest length is invalid" },
        { "length lies", [&] (const std::string& f, const std::string&) { return changed (f, 8, 0xFFFFFFF0u); }, "Capture manifest length is invalid" },
        { "payload byte flipped", [] (std::string f, const std::string&) { f[40] = static_cast<char> (f[40] ^ 0x10); return f; }, "Capture manifest checksum failed" },
        { "crc flipped", [] (std::string f, const std::string&) { f[12] = static_cast<char> (f[12] ^ 1); return f; }, "Capture manifest checksum failed" },
        { "ends inside a span", [] (const std::string& f, const std::string& p) { return withPayload (f, p.substr (0, p.size() - 10)); }, "Capture manifest is truncated" },
        { "ends inside ids", [] (const std::string& f, const std::string& p) { return withPayload (f, p.substr (0, 20)); }, "Capture manifest is truncated" },
        { "trailing byte", [] (const std::string& f, const std::string& p) { return withPayload (f, p + 'x'); }, "Capture manifest contains trailing data" },
        { "segment count lies", [&] (const std::string& f, const std::string& p) { return withPayload (f, changed (p, 32, 3)); }, "Capture manifest is truncated" },
        { "segment count 100001", [&] (const std::string& f, const std::string& p) { return withPayload (f, changed (p, 32, 100001)); }, "Capture manifest segment count is unsafe" },
        { "segment count huge", [&] (const std::string& f, const std::string& p) { return withPayload (f, changed (p, 32, 0xFFFFFFFFu)); }, "Capture manifest segment count is unsafe" },
        { "segment count short", [&] (const std::string& f, const std::string& p) { return withPayload (f, changed (p, 32, 1)); }, "Capture manifest contains trailing data" },
        { "path length 0", [&] (const std::string& f, std::string p) { p[pathLength] = 0; p[pathLength + 1] = 0; return withPayload (f, p); }, "Capture manifest path length is invalid" },
        { "path length 1025", [&] (const std::string& f, std::string p) { p[pathLength] = 0x01; p[pathLength + 1] = 0x04; return withPayload (f, p); }, "Capture manifest path length is invalid" },
        { "path length lies", [&] (const std::string& f, std::string p) { p[pathLength] = 0x00; p[pathLength + 1] = 0x04; return withPayload (f, p); }, "Capture manifest is truncated" },
        { "flags 8", [&] (const std::string& f, const std::string& p) { return withPayload (f, changed (p, flags, 8)); }, "Capture manifest segment flags are invalid" },
        { "flags 0", [&] (const std::string& f, const std::string& p) { return withPayload (f, changed (p, flags, 0)); }, "Persisted segment must be eligible for a current mix" },
        { "span count 1000001", [&] (const std::string& f, const std::string& p) { return withPayload (f, changed (p, spanCount, 1000001)); }, "Capture manifest span count is unsafe" },
        { "span count lies", [&] (const std::string& f, const std::string& p) { return withPayload (f, changed (p, spanCount, 1000000)); }, "Capture manifest is truncated" },
        { "span count 0", [&] (const std::string& f, const std::string& p) { return withPayload (f, changed (p, spanCount, 0)); }, "Capture manifest is truncated" },
        { "span kind 3", [&] (const std::string& f, std::string p) { p[firstSpan + 24] = 3; return withPayload (f, p); }, "Segment span kind is invalid" },
        { "reserved bytes set", [&] (const std::string& f, std::string p) { p[afterPath + 6] = 'r'; p[firstSpan + 31] = 'r'; return withPayload (f, p); }, "" },
        { "span beyond audio", [&] (const std::string& f, const std::string& p) { return withPayload (f, changed (p, firstSpan + 16, 399999)); }, "Segment span exceeds source audio" },
        { "zero project", [&] (const std::string& f, std::string p) { std::fill_n (p.begin(), 16, '\0'); return withPayload (f, p); }, "Capture manifest identities must be non-zero" },
    };

    // The valid file and its payload, made once and damaged afresh in each case.
    const auto file = savedImage (makeManifest());
    const auto payload = file.substr (16);

    for (const auto& damage : cases)
        EXPECT_EQ (loadError (damage.damage (file, payload)), damage.text) << damage.name;
}

TEST_F (ManifestFixture, FileTruncatedAnywhereFails)
{
    const auto file = savedImage (makeManifest());
    // Even an empty payload with a matching length of 0 reads as truncated, unlike "header only"
    // above, whose header still states the full length.
    const auto payload = file.substr (16);

    // Cutting the file anywhere makes it disagree with its stated length. So every size from 16 up
    // gives the length error, and every shorter size gives the header error.
    for (std::size_t size = 0; size < file.size(); ++size)
        EXPECT_EQ (loadError (file.substr (0, size)),
                   size < 16 ? "Capture manifest header is truncated" : "Capture manifest length is invalid")
            << "file cut at " << size;

    // With length and checksum made to match, every shortened payload reads as truncated.
    for (std::size_t size = 0; size < payload.size(); ++size)
        EXPECT_EQ (loadError (withPayload (file, payload.substr (0, size))), "Capture manifest is truncated")
            << "payload cut at " << size;
}

// A missing file, a folder or a FIFO (which would block a reader forever) at the manifest's
// path cannot be opened.
TEST_F (ManifestFixture, OnlyRegularFilesOpen)
{
    const auto folderPath = folder.path() / "folder.manifest";
    const auto fifoPath = folder.path() / "fifo.manifest";
    fs::create_directories (folderPath);
    // Creates a FIFO with owner-only access at a path ending in ".manifest", so only its file type
    // sets it apart.
    ASSERT_EQ (::mkfifo (fifoPath.c_str(), 0600), 0);

    // All three paths must fail with the same runtime_error text.
    for (const auto& candidate : { folder.path() / "absent.manifest", folderPath, fifoPath })
    {
        try
        {
            ManifestStore::load (candidate);
            ADD_FAILURE() << "loaded " << candidate;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ (e.what(), "Unable to open capture manifest") << candidate;
        }
    }
}

// Random damage of a valid manifest, some with the checksum repaired so that the decoder sees
// it: every case must end in a loaded manifest or a clean error. Run under AddressSanitizer
// this also shows that no damaged file is read out of bounds.
TEST_F (ManifestFixture, RandomMutationsEndInALoadOrACleanError)
{
    auto manifest = makeManifest();
    // A third segment with seed 5 and ordinal 9 keeps the ordinals increasing and the paths
    // distinct.
    manifest.segments.push_back (makeSegment (5, 9));
    const auto file = savedImage (manifest);
    const auto payload = file.substr (16);

    // A fixed seed makes every run apply the same 12000 mutations, so a failure can be reproduced.
    std::mt19937 random (20261212);
    // Draws uniformly from [0, bound). bound must be at least 1, which holds because case 3 always
    // keeps at least one byte.
    const auto pick = [&random] (std::size_t bound) { return std::uniform_int_distribution<std::size_t> (0, bound - 1) (random); };

    int loaded = 0;
    for (int round = 0; round < 12000; ++round)
    {
        auto bytes = payload;
        // One to four edits per round, each of five kinds: overwrite a byte, flip one bit, write a
        // random 32-bit value, cut the payload to between 1 and its size, or insert 1 to 40 copies
        // of a random byte.
        const auto edits = 1 + pick (4);
        for (std::size_t e = 0; e < edits; ++e)
        {
            switch (pick (5))
            {
                case 0: bytes[pick (bytes.size())] = static_cast<char> (pick (256)); break;
                case 1: bytes[pick (bytes.size())] ^= static_cast<char> (1 << pick (8)); break;
                case 2:
                    if (bytes.size() >= 4)
                        putU32 (bytes, pick (bytes.size() - 3), static_cast<std::uint32_t> (random()));
                    break;
                case 3: bytes.resize (pick (bytes.size()) + 1); break;
                default: bytes.insert (pick (bytes.size()), std::string (pick (40) + 1, static_cast<char> (pick (256)))); break;
            }
        }

        auto damaged = withPayload (file, bytes);
        // In about one round in eight, one more bit flips anywhere in the file after the header
        // was rebuilt, so the header or the checksum is damaged too.
        if (pick (8) == 0)
            damaged[pick (damaged.size())] ^= static_cast<char> (1 << pick (8));

        writeFile (path, damaged);
        try
        {
            // Only the two exception types the store uses are caught, so any other exception or a
            // crash fails the test.
            ManifestStore::load (path);
            ++loaded;
        }
        catch (const std::runtime_error&) {}
        catch (const std::invalid_argument&) {}
    }

    // At least one mutated payload must still load, which shows that the decoder accepts more than
    // the exact saved bytes.
    EXPECT_GT (loaded, 0);
}

//==============================================================================
TEST_F (ManifestFixture, FailedSaveLeavesThePreviousManifest)
{
    // A name that leaves no room for the temporary file's ending makes its creation fail, even for root.
    const auto previous = makeManifest();
    const auto image = savedImage (previous);
    // The valid previous file is moved to a name too long to leave room for the store's temporary
    // file.
    const auto longName = path.parent_path() / (std::string (240, 'm') + ".manifest");
    fs::rename (path, longName);
    path = longName;

    // An invalid manifest is refused with invalid_argument before the file is touched.
    auto invalid = previous;
    invalid.segments.front().spans.clear();
    EXPECT_THROW (ManifestStore::saveAtomically (path, invalid), std::invalid_argument);

    auto next = previous;
    next.segments.pop_back();

    try
    {
        // This manifest is valid, so the save gets as far as opening the temporary file and fails
        // there.
        ManifestStore::saveAtomically (path, next);
        ADD_FAILURE() << "saved through a temporary name that cannot exist";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ (std::string (e.what()), "Unable to open temporary manifest: " + path.string() + ": File name too long");
    }

    // Both failed saves leave the old bytes in place, and they still load.
    EXPECT_EQ (readFile (path), image);
    EXPECT_EQ (ManifestStore::load (path), previous);
}

TEST_F (ManifestFixture, RenameOntoAFolderFailsAndRemovesTheTemporaryFile)
{
    // A folder at the manifest's path makes the final rename fail after the temporary file has
    // been written.
    fs::create_directories (path);

    try
    {
        ManifestStore::saveAtomically (path, makeManifest());
        ADD_FAILURE() << "renamed a manifest onto a folder";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ (std::string (e.what()), "Manifest atomic rename failed: Is a directory");
    }

    // Only the folder remains in the parent, which shows the temporary file was removed after the
    // rename failed.
    EXPECT_EQ (namesIn (path.parent_path()), std::vector<std::string> { path.filename().string() });
    EXPECT_TRUE (fs::is_directory (path));
}

} // namespace
} // namespace tolv::studio::test
