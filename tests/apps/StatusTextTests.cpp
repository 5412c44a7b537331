// The main window's status rows and tempo text as tables of cases.

#include "Palette.h"
#include "StudioStatusText.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace
{

using tolv::studio::CaptureServiceSnapshot;

// Built with CharPointer_UTF8 so JUCE reads the escaped bytes as UTF-8 and not as separate chars.
const juce::String dash = juce::CharPointer_UTF8 ("\xe2\x80\x94");

// Starts from a snapshot with running set, so each case changes only the fields that matter to it.
CaptureServiceSnapshot snapshotWith (const std::function<void (CaptureServiceSnapshot&)>& change)
{
    CaptureServiceSnapshot snapshot;
    snapshot.running = true;
    change (snapshot);
    return snapshot;
}

// Each case sets two conditions at once and states which one decides the row.
TEST (BridgeStatusRow, FirstMatchingConditionDecides)
{
    struct Case
    {
        const char* situation;
        bool hasLibrary;
        bool paused;
        juce::String problem;
        CaptureServiceSnapshot snapshot;
        juce::String title;
        juce::String detail;
        juce::Colour colour;
    };

    const auto capturing = snapshotWith ([] (auto& s) {
        s.capturingCount = 1;
        s.connectedBridgeCount = 1;
        s.currentSongLabel = "Night (240517)";
    });
    const auto full = snapshotWith ([] (auto& s) {
        s.storageFull = true;
        s.capturingCount = 1;
        s.pauseReason = "Low disk space \xe2\x80\x94 capture paused";
    });
    // An error message together with full storage: the error wins.
    const auto failed = snapshotWith ([] (auto& s) {
        s.errorMessage = "Could not open the registry";
        s.storageFull = true;
    });
    // Two damaged songs while capture is paused for storage. The detail gives only the first
    // problem's text, or the pause reason when storage is full.
    const auto damaged = [] (bool storageFull) {
        return snapshotWith ([storageFull] (auto& s) {
            s.songProblems.push_back ({ "/Library/Night (240517)", "Segment damaged", "Night (240517): segments/0a.wav is damaged" });
            s.songProblems.push_back ({ "/Library/Day (240517)", "Segment missing", "Day (240517): segments/0b.wav is missing" });
            s.capturingCount = 1;
            s.currentSongLabel = "Day (240517)";
            s.storageFull = storageFull;
            s.pauseReason = "Storage budget reached \xe2\x80\x94 capture paused";
        });
    };

    const std::string held = "Night (240517) is captured by another DRAVLIN studio running for you: its passes go to that "
                             "studio's library, not to this one";
    // One song held by another studio. A connected bridge here wins over it; with none connected,
    // the first held text is shown whole.
    const auto heldElsewhere = [&held] (int connected) {
        return snapshotWith ([&held, connected] (auto& s) {
            s.heldElsewhere = { held, "Day (240517) is captured by another DRAVLIN studio running for you" };
            s.connectedBridgeCount = static_cast<std::uint64_t> (connected);
        });
    };

    // Without a library, pausing keeps the setup text but takes the pause colour.
    const Case cases[] {
        { "no library", false, false, {}, {}, "Setup needed", "Select the folder where DRAVLIN should keep your mixes.", Palette::warn },
        { "no library, paused", false, true, {}, {}, "Setup needed", "Select the folder where DRAVLIN should keep your mixes.", Palette::latestEditColour },
        { "capture could not start", false, false, "Library folder is not writable", {}, "Problem", "Library folder is not writable", Palette::warn },
        { "service error before storage", true, false, {}, failed, "Problem", "Could not open the registry", Palette::warn },
        { "storage full before paused and capturing", true, true, {}, full, "Problem", juce::CharPointer_UTF8 ("Low disk space \xe2\x80\x94 capture paused"), Palette::warn },
        { "storage full before a damaged song", true, false, {}, damaged (true), "Problem", juce::CharPointer_UTF8 ("Storage budget reached \xe2\x80\x94 capture paused"), Palette::warn },
        { "a damaged song before paused and capturing", true, true, {}, damaged (false), "Problem", "Night (240517): segments/0a.wav is damaged", Palette::warn },
        { "paused before capturing", true, true, {}, capturing, "Paused", "Resume to capture DAW playback.", Palette::latestEditColour },
        { "capturing", true, false, {}, capturing, "Capturing", "Night (240517)", Palette::good },
        { "connected", true, false, {}, snapshotWith ([] (auto& s) { s.connectedBridgeCount = 2; }), "Connected", "Ready for DAW playback", Palette::good },
        { "connected here before held elsewhere", true, false, {}, heldElsewhere (1), "Connected", "Ready for DAW playback", Palette::good },
        { "held elsewhere, the first song said whole", true, false, {}, heldElsewhere (0), "Another studio", juce::String (held), Palette::latestEditColour },
        { "paused before held elsewhere", true, true, {}, heldElsewhere (0), "Paused", "Resume to capture DAW playback.", Palette::latestEditColour },
        { "nothing open", true, false, {}, snapshotWith ([] (auto&) {}), "Disconnected", "Open VORN DRAVLIN Bridge in your DAW", Palette::warn },
    };

    for (const auto& c : cases)
    {
        // Names the situation in any failure, since the cases share one loop.
        SCOPED_TRACE (c.situation);
        const auto row = bridgeStatusRow (c.hasLibrary, c.paused, c.problem, c.snapshot);
        EXPECT_EQ (row.title, c.title);
        EXPECT_EQ (row.detail, c.detail);
        EXPECT_EQ (row.colour, c.colour);
    }
}

TEST (CloudStatusRow, KeywordsChooseTitleAndColourAndDetailsGetDashes)
{
    struct Case
    {
        bool connected;
        const char* status;
        const char* title;
        juce::String detail;
        juce::Colour colour;
    };

    // Lowercase statuses match no keyword. "not connected" stays Disconnected only because it is
    // not connected, and neither lowercase case has its slash replaced. A rejected upload also
    // keeps its slash.
    const Case cases[] {
        { false, "Not connected", "Disconnected", "Connect ORBALIN to sync your library", Palette::warn },
        { false, "Verifying connection key", "Connecting", "Verifying connection key", Palette::latestEditColour },
        { false, "Connection key REJECTED", "Problem", "Connection key REJECTED", Palette::warn },
        { false, "ORBALIN unavailable / will retry", "Problem", juce::CharPointer_UTF8 ("Network unavailable \xe2\x80\x94 will retry"), Palette::warn },
        { false, "not connected", "Disconnected", "not connected", Palette::warn },
        { true, "Synced / 12 songs", "Current", juce::CharPointer_UTF8 ("Synced \xe2\x80\x94 12 songs"), Palette::good },
        { true, "Uploading / Night", "Updating", juce::CharPointer_UTF8 ("Uploading \xe2\x80\x94 Night"), Palette::latestEditColour },
        { true, "Removing deleted songs", "Updating", "Removing deleted songs", Palette::latestEditColour },
        { true, "Checking library", "Updating", "Checking library", Palette::latestEditColour },
        { true, "Connected / Jane", "Current", juce::CharPointer_UTF8 ("Connected \xe2\x80\x94 Jane"), Palette::good },
        { true, "Upload rejected / will retry", "Problem", "Upload rejected / will retry", Palette::warn },
        { true, "uploading / night", "Updating", "uploading / night", Palette::latestEditColour },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.connected ? "connected: " : "not connected: ") + c.status);
        const auto row = cloudStatusRow (c.connected, c.status);
        EXPECT_EQ (row.title, juce::String (c.title));
        EXPECT_EQ (row.detail, c.detail);
        EXPECT_EQ (row.colour, c.colour);
    }
}

TEST (TempoText, TwoDecimalsWithoutTrailingZeros)
{
    struct Case
    {
        double bpm;
        juce::String text;
    };

    // 97.256 rounds to 97.26, and trailing zeros are dropped, so 120.0 gives 120. Zero, negative,
    // infinite and NaN tempos all give BPM followed by dash.
    const Case cases[] { { 120.0, "120 BPM" }, { 119.5, "119.5 BPM" }, { 97.25, "97.25 BPM" }, { 97.256, "97.26 BPM" },
                         { 100.0, "100 BPM" }, { 0.0, "BPM " + dash }, { -120.0, "BPM " + dash },
                         { std::numeric_limits<double>::infinity(), "BPM " + dash },
                         { std::numeric_limits<double>::quiet_NaN(), "BPM " + dash } };

    for (const auto& c : cases)
    {
        tolv::studio::TimingMetadata timing;
        timing.bpm = c.bpm;
        // The metre is held at 4/4, so only bpm varies between cases.
        timing.numerator = 4;
        timing.denominator = 4;
        EXPECT_EQ (tempoText (timing), c.text) << c.bpm;
    }
}

} // namespace
