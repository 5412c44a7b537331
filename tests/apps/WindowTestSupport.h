#pragma once

// Pixel probes for the window tests: what a component or a graphics context drew into an image,
// and whether a button's text shows whole.

#include "ButtonText.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tolv::app::test
{

/** The colour as "#aarrggbb", for readable failures. */
inline std::string describe (juce::Colour colour)
{
    return "#" + colour.toString().toStdString();
}

/** True when every channel is within the tolerance (alpha included). */
inline bool near (juce::Colour a, juce::Colour b, int tolerance = 3)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance && std::abs (a.getAlpha() - b.getAlpha()) <= tolerance;
}

inline ::testing::AssertionResult pixelIs (const juce::Image& image, int x, int y, juce::Colour expected, int tolerance = 3)
{
    const auto actual = image.getPixelAt (x, y);
    if (near (actual, expected, tolerance))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << describe (actual) << ", expected "
                                         << describe (expected);
}

/** How many pixels of the image satisfy the test. */
inline int countPixels (const juce::Image& image, const std::function<bool (juce::Colour)>& test)
{
    int count = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            count += test (image.getPixelAt (x, y)) ? 1 : 0;
    return count;
}

/** Pixels drawn fully in this colour. */
inline int countOpaque (const juce::Image& image, juce::Colour colour, int tolerance = 3)
{
    return countPixels (image, [&] (juce::Colour c) { return near (c, colour.withAlpha (1.0f), tolerance); });
}

/** Draws with the function into a fresh transparent image of this size. */
inline juce::Image drawn (int width, int height, const std::function<void (juce::Graphics&)>& paint)
{
    juce::Image image (juce::Image::ARGB, width, height, true);
    juce::Graphics g (image);
    paint (g);
    return image;
}

/** Whether the button's text shows whole: measured in the font the button's look-and-feel gives
    it, and squeezed no narrower than the windows allow, it fits between the button's insets, in
    a font of at least the given height. */
inline ::testing::AssertionResult textShowsWhole (juce::TextButton& button, float smallestHeight = 9.0f)
{
    const auto text = button.getButtonText();
    const auto font = button.getLookAndFeel().getTextButtonFont (button, button.getHeight());
    const auto needed = font.getStringWidthFloat (text) * ButtonText::minimumScale;
    const auto room = static_cast<float> (button.getWidth() - 2 * ButtonText::sideInset);
    if (needed < room && font.getHeight() >= smallestHeight)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << text << "\" needs " << needed << " of " << room << " pixels at height "
                                         << font.getHeight();
}

} // namespace tolv::app::test
