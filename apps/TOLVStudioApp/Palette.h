/*
 * Holds the fixed colours that the studio's windows paint with, each a static inline const
 * juce::Colour parsed from ARGB hex text during static initialisation. Because they are inline,
 * every file that includes this header uses the same single object rather than its own copy.
 * Components such as SongManagerPanel read them directly by name for fills, outlines and text, and
 * being const they cannot be reassigned.
 */
#pragma once

#include <juce_graphics/juce_graphics.h>

/**
    The colours of the studio's windows, each parsed once from its ARGB text when the program
    starts and never changed afterwards.
*/
struct Palette
{
    static inline const juce::Colour background         = juce::Colour::fromString ("ff0d1215");
    static inline const juce::Colour panel              = juce::Colour::fromString ("ff141b1f");
    static inline const juce::Colour border             = juce::Colour::fromString ("ff2b363d");
    static inline const juce::Colour textBright         = juce::Colour::fromString ("ffd9e0e4");
    static inline const juce::Colour text               = juce::Colour::fromString ("ffb8c2c8");
    static inline const juce::Colour textMuted          = juce::Colour::fromString ("ff82919a");
    static inline const juce::Colour buttonFill         = juce::Colour::fromString ("ff192228");
    static inline const juce::Colour buttonText         = juce::Colour::fromString ("ffa8b5bc");
    static inline const juce::Colour buttonFillDisabled = juce::Colour::fromString ("ff11181c");
    static inline const juce::Colour textDisabled       = juce::Colour::fromString ("ff52616a");
    /* SongManagerPanel uses accent for tick marks and for a name field's focused outline, and a
       0.28-alpha copy of it for the text selection. */
    static inline const juce::Colour accent             = juce::Colour::fromString ("ff62c8df");
    static inline const juce::Colour brandPink          = juce::Colour::fromString ("fffaacbf");
    static inline const juce::Colour fieldBackground    = juce::Colour::fromString ("ff131a1e");
    static inline const juce::Colour trackBackground    = juce::Colour::fromString ("ff34434c");
    static inline const juce::Colour good               = juce::Colour::fromString ("ff69b995");
    static inline const juce::Colour warn               = juce::Colour::fromString ("ffd18b72");
    static inline const juce::Colour masterColour       = juce::Colour::fromString ("ff8c7bd8");
    /* Parsed from the same text as good, so the two paint alike, though changing one leaves the
       other as it is. */
    static inline const juce::Colour fullMixColour      = juce::Colour::fromString ("ff69b995");
    static inline const juce::Colour latestEditColour   = juce::Colour::fromString ("ffd9bc68");
};
