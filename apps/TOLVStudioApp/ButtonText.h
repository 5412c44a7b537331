#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

/**
    How the studio's windows write a button's text: on one line, centred, clear of the button's
    sides, and always whole. A text too wide for its font is squeezed horizontally down to
    minimumScale; one that is too wide even then is written in a smaller font.
*/
struct ButtonText
{
    /** The narrowest a text is squeezed before its font gets smaller. */
    static constexpr float minimumScale = 0.85f;

    /** The space kept clear between the text and each side of its button. */
    static constexpr int sideInset = 4;

    /** The preferred font, or the largest font below it, in half-pixel steps, in which the text
        fits a button of this width once squeezed to minimumScale. */
    static juce::Font fit (const juce::String& text, int buttonWidth, const juce::Font& preferred);

    /** Writes the text in the font, centred in a button's bounds. */
    static void draw (juce::Graphics&, const juce::String& text, juce::Rectangle<int> bounds, const juce::Font& font);
};
