#pragma once

#include "CaptureService.h"

#include <juce_graphics/juce_graphics.h>

/** One status row of the main window: its title, detail and dot colour. */
struct StatusRow
{
    juce::String title;
    juce::String detail;
    juce::Colour colour;

    bool operator== (const StatusRow&) const = default;
};

/** The capture bridge's row: why nothing is captured, what is, a song whose mixes stay behind
    its passes, or a song that another studio of the user captures. captureProblem is why capture could not start for the saved library (empty when it
    started or none is set). */
StatusRow bridgeStatusRow (bool hasLibrary, bool paused, const juce::String& captureProblem,
                           const tolv::studio::CaptureServiceSnapshot& snapshot);

/** The cloud sync's row, from the sync service's status text. */
StatusRow cloudStatusRow (bool connected, const juce::String& syncStatus);

/** The tempo of a song's timing file, as "120 BPM", or "BPM —" without a usable tempo. */
juce::String tempoText (const tolv::studio::TimingMetadata& timing);
