/*
 * Tests the small state files kept in a song's folder: timing, capture ordinal, render rules,
 * revision manifests and ids. Each file starts with a version token line. The loaders return
 * zeros, 0 or false when the token, the number of values or a value's range is wrong, and the
 * savers write the token back. The revision tests check that the newest manifest is picked by
 * makeNewestRevision even when write times are equal.
 */
#include "CaptureStateFiles.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

// One file's content and the timing it should load as; all zeros mean the content is rejected.
struct TimingCase
{
    const char* content;
    double bpm;
    int numerator;
    int denominator;
};

TEST (CaptureStateFiles, TimingFileReadsOnlyCompleteValidContent)
{
    // A missing final newline is accepted. A zero bpm, a token other than 1, a missing
    // denominator, a zero numerator or an empty file each load as zeros.
    const TimingCase cases[] = {
        { "1\n120 4 4\n", 120.0, 4, 4 },
        { "1\n97.5 6 8", 97.5, 6, 8 },
        { "1\n0 4 4\n", 0.0, 0, 0 },
        { "2\n120 4 4\n", 0.0, 0, 0 },
        { "1\n120 4\n", 0.0, 0, 0 },
        { "1\n120 0 4\n", 0.0, 0, 0 },
        { "", 0.0, 0, 0 },
    };

    for (const auto& c : cases)
    {
        TemporaryFolder folder;
        writeFile (folder.path() / ".tolv-timing", c.content);
        const auto timing = loadTimingMetadata (folder.path());
        EXPECT_EQ (timing.bpm, c.bpm) << c.content;
        EXPECT_EQ (timing.numerator, c.numerator) << c.content;
        EXPECT_EQ (timing.denominator, c.denominator) << c.content;
    }
}

TEST (CaptureStateFiles, TimingIsWrittenWithSeventeenDigitsAndNoTrailingZeros)
{
    TemporaryFolder folder;
    saveTimingMetadata (folder.path(), { 120.0, 4, 4 });
    // 120.0 is written as "120", with no fraction digits.
    EXPECT_EQ (readFile (folder.path() / ".tolv-timing"), "1\n120 4 4\n");

    saveTimingMetadata (folder.path(), { 0.1, 7, 8 });
    // 0.1 needs seventeen significant digits to read back as the same double, as the next check
    // shows.
    EXPECT_EQ (readFile (folder.path() / ".tolv-timing"), "1\n0.10000000000000001 7 8\n");
    EXPECT_EQ (loadTimingMetadata (folder.path()).bpm, 0.1);
    // The save goes through a ".tmp" file, which must not be left behind.
    EXPECT_FALSE (fs::exists (folder.path() / ".tolv-timing.tmp"));
}

TEST (CaptureStateFiles, CaptureOrdinalNeedsItsVersionToken)
{
    // The largest uint64 loads. One past it, a negative value, a wrong token or a missing value
    // each load as 0.
    const std::pair<const char*, std::uint64_t> cases[] = {
        { "1\n17\n", 17 }, { "2\n17\n", 0 }, { "1\n", 0 }, { "1\n18446744073709551615", 18446744073709551615ull },
        { "1\n-1\n", 0 }, { "1\n18446744073709551616\n", 0 },
    };

    for (const auto& [content, ordinal] : cases)
    {
        TemporaryFolder folder;
        writeFile (folder.path() / ".tolv-capture-ordinal", content);
        EXPECT_EQ (loadCaptureOrdinal (folder.path()), ordinal) << content;
    }

    TemporaryFolder folder;
    saveCaptureOrdinal (folder.path(), 42);
    EXPECT_EQ (readFile (folder.path() / ".tolv-capture-ordinal"), "1\n42\n");
}

TEST (CaptureStateFiles, RenderRulesAreCurrentOnlyForTokenThree)
{
    // "2" vouched for mixes whose joins moved the later slices: they are not current.
    const std::pair<const char*, bool> cases[] = {
        { "3\n", true }, { "3", true }, { "3   \n", true }, { "33\n", false }, { "22\n", false }, { "2\n", false }, { "1\n", false }, { "", false },
    };

    for (const auto& [content, current] : cases)
    {
        TemporaryFolder folder;
        writeFile (folder.path() / ".tolv-render-rules", content);
        EXPECT_EQ (renderRulesAreCurrent (folder.path()), current) << content;
    }

    TemporaryFolder folder;
    EXPECT_FALSE (renderRulesAreCurrent (folder.path()));
    markRenderRulesCurrent (folder.path());
    EXPECT_EQ (readFile (folder.path() / ".tolv-render-rules"), "3\n");
    forgetRenderRules (folder.path());
    EXPECT_FALSE (renderRulesAreCurrent (folder.path()));
}

TEST (CaptureStateFiles, ARevisionJustStartedIsTheNewestEvenWithinOneClockTick)
{
    TemporaryFolder folder;
    const auto older = folder.path() / ("revision-" + std::string (32, 'a') + ".manifest");
    const auto newer = folder.path() / ("revision-" + std::string (32, 'b') + ".manifest");
    writeFile (older, "x");
    writeFile (newer, "y");
    // A ".tmp" manifest must not be counted among the revisions.
    writeFile (folder.path() / "revision-c.manifest.tmp", "z");
    // Both manifests get the same write time, so only makeNewestRevision can set the newer one
    // apart.
    const auto sameTime = fs::last_write_time (older) + std::chrono::seconds (5);
    fs::last_write_time (older, sameTime);
    fs::last_write_time (newer, sameTime);

    makeNewestRevision (newer);
    EXPECT_EQ (newestRevisionManifest (folder.path()), newer);
    EXPECT_EQ (newestRevisionManifestQuietly (folder.path()), newer);
    EXPECT_EQ (revisionManifestsNewestFirst (folder.path()), (std::vector<fs::path> { newer, older }));
    // For a missing folder the quiet lookup gives nullopt.
    EXPECT_EQ (newestRevisionManifestQuietly (folder.path() / "missing"), std::nullopt);
}

TEST (CaptureStateFiles, IdsAreRandomNonZeroAndWrittenAsLowercaseHex)
{
    // Each byte becomes two lowercase hex digits, keeping its leading zero.
    EXPECT_EQ (idHex (std::array<std::uint8_t, 3> { 0x00, 0xAB, 0x0F }), "00ab0f");
    const auto id = randomId<16>();
    EXPECT_NE (id, (std::array<std::uint8_t, 16> {}));
    EXPECT_NE (id, randomId<16>());
    EXPECT_EQ (revisionManifestPath ("/s", id), fs::path ("/s") / ("revision-" + idHex (id) + ".manifest"));
}

} // namespace
} // namespace tolv::studio::test
