#include "ButtonText.h"

namespace
{

// A text that does not fit even at this size has no place on a button; it is squeezed then.
constexpr float smallestHeight = 7.0f;

} // namespace

juce::Font ButtonText::fit (const juce::String& text, int buttonWidth, const juce::Font& preferred)
{
    const auto available = static_cast<float> (buttonWidth - 2 * sideInset);
    auto font = preferred;
    while (font.getHeight() > smallestHeight && font.getStringWidthFloat (text) * minimumScale >= available)
        font.setHeight (std::max (smallestHeight, font.getHeight() - 0.5f));
    return font;
}

void ButtonText::draw (juce::Graphics& g, const juce::String& text, juce::Rectangle<int> bounds, const juce::Font& font)
{
    g.setFont (font);
    g.drawFittedText (text, bounds.reduced (sideInset, 0), juce::Justification::centred, 1, minimumScale);
}
