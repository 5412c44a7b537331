/*
 * Turns the capture service snapshot, the cloud sync's status text and a song's timing into the
 * title, detail line and dot colour of the main window's status rows, plus a tempo label. The
 * bridge row walks a fixed ladder of checks and returns at the first one that matches. The cloud
 * row is sorted by case-insensitive keyword matches on the sync service's free text, and its
 * detail is then lightly reworded. No state is kept between calls.
 */
#include "StudioStatusText.h"

#include "Palette.h"

#include <cmath>
#include <initializer_list>

namespace
{

// Substring match ignoring case, so the partial word "remov" below catches both "removing" and
// "removed".
bool containsAny (const juce::String& text, std::initializer_list<const char*> words)
{
    for (const auto* word : words)
        if (text.containsIgnoreCase (word))
            return true;
    return false;
}

// The failure words are tested before any progress word, so a status such as "Upload rejected"
// reads as a problem rather than as updating.
bool reportsFailure (const juce::String& status)
{
    return containsAny (status, { "rejected", "invalid", "unavailable" });
}

juce::String cloudTitle (bool connected, const juce::String& status)
{
    if (connected)
    {
        if (reportsFailure (status))
            return "Problem";
        if (containsAny (status, { "upload", "syncing", "refresh", "remov", "sending", "pending", "checking" }))
            return "Updating";
        return "Current";
    }

    // "verifying" is tested before the failure words, so a disconnected status holding both reads
    // as "Connecting".
    if (status.containsIgnoreCase ("verifying"))
        return "Connecting";
    return reportsFailure (status) ? "Problem" : "Disconnected";
}

} // namespace

// The first check that matches wins: setup, then service errors, full storage, song problems (only
// the first one is shown), pause, active capture, connected bridges, and a bridge held elsewhere.
// For example, a paused service with capturingCount 2 shows "Paused" because the pause check comes
// earlier.
StatusRow bridgeStatusRow (bool hasLibrary, bool paused, const juce::String& captureProblem,
                           const tolv::studio::CaptureServiceSnapshot& snapshot)
{
    // A library that failed to start says why rather than asking for a setup already done.
    if (! hasLibrary && captureProblem.isNotEmpty())
        return { "Problem", captureProblem, Palette::warn };
    // A paused service without a library keeps the calmer pause colour instead of the warning.
    if (! hasLibrary)
        return { "Setup needed", "Select the folder where DRAVLIN should keep your mixes.",
                 paused ? Palette::latestEditColour : Palette::warn };
    if (! snapshot.errorMessage.empty())
        return { "Problem", juce::String (snapshot.errorMessage), Palette::warn };
    if (snapshot.storageFull)
        return { "Problem", juce::String (snapshot.pauseReason), Palette::warn };
    if (! snapshot.songProblems.empty())
        return { "Problem", juce::String (snapshot.songProblems.front().message), Palette::warn };
    if (paused)
        return { "Paused", "Resume to capture DAW playback.", Palette::latestEditColour };
    if (snapshot.capturingCount > 0)
        return { "Capturing", juce::String (snapshot.currentSongLabel), Palette::good };
    if (snapshot.connectedBridgeCount > 0)
        return { "Connected", "Ready for DAW playback", Palette::good };
    // The Bridge is open, only not for this studio: asking the user to open it would mislead.
    if (! snapshot.heldElsewhere.empty())
        return { "Another studio", juce::String (snapshot.heldElsewhere.front()), Palette::latestEditColour };
    return { "Disconnected", "Open VORN DRAVLIN Bridge in your DAW", Palette::warn };
}

StatusRow cloudStatusRow (bool connected, const juce::String& syncStatus)
{
    StatusRow row;
    row.title = cloudTitle (connected, syncStatus);

    // The colour is chosen apart from the title but follows it: a disconnected "verifying" status
    // gets the pause colour to match "Connecting".
    if (! connected)
        row.colour = syncStatus.containsIgnoreCase ("verifying") ? Palette::latestEditColour : Palette::warn;
    else if (reportsFailure (syncStatus))
        row.colour = Palette::warn;
    else
        row.colour = row.title == "Updating" ? Palette::latestEditColour : Palette::good;

    // This is an exact, case-sensitive comparison, so any other wording falls through to the
    // reworded status text.
    if (! connected && syncStatus == "Not connected")
        row.detail = "Connect ORBALIN to sync your library";
    else
        row.detail = syncStatus.replace ("Synced / ", juce::CharPointer_UTF8 ("Synced \xe2\x80\x94 "))
                         .replace ("Uploading / ", juce::CharPointer_UTF8 ("Uploading \xe2\x80\x94 "))
                         .replace ("Connected / ", juce::CharPointer_UTF8 ("Connected \xe2\x80\x94 "))
                         .replace ("ORBALIN unavailable / ", juce::CharPointer_UTF8 ("Network unavailable \xe2\x80\x94 "));
    return row;
}

juce::String tempoText (const tolv::studio::TimingMetadata& timing)
{
    // Rejects NaN, infinity, zero and negative tempos alike.
    if (! (std::isfinite (timing.bpm) && timing.bpm > 0.0))
        return juce::CharPointer_UTF8 ("BPM \xe2\x80\x94");

    // The value is formatted with two decimals and then trailing zeros are trimmed: 120.0 gives
    // "120" and 128.5 gives "128.5". The '.' test keeps a text without a point from losing zeros
    // that belong to its integer part.
    auto text = juce::String (timing.bpm, 2);
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    return text + " BPM";
}
