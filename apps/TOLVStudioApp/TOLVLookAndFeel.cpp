/*
 * Styles the studio window. Transport and action buttons are drawn as vector icons chosen by their
 * exact button text. Other text buttons, combo boxes and sliders are reduced to thin outlined
 * shapes in the palette colours. Alert windows are handed to a shared alert look-and-feel. The
 * button text works as the key: isIconOnly and drawButtonText must agree on the same literals, and
 * a text that neither knows falls back to fitted plain text. A timeline slider draws nothing
 * except a playback cursor, and only when its component property asks for one.
 */
#include "StudioComponent.h"

#include "AlertBoxLookAndFeel.h"
#include "ButtonText.h"
#include "DesktopOpener.h"

namespace
{

using LookAndFeel = StudioComponent::TOLVLookAndFeel;

/** Texts the look-and-feel draws as an icon alone, without the button's background. */
bool isIconOnly (const juce::String& text)
{
    // Keep this list in step with drawButtonText. A text listed here gets no background, so it
    // needs an icon branch there. PAUSE and RESUME are left out on purpose: their icons sit on the
    // normal button background.
    return text == "PLAY" || text == "STOP" || text == "-5s" || text == "+5s" || text == "LOOP" || text == "ALERT"
        || text == "DELETE VERSION";
}

// The offsets are taken from the centre c, so each icon keeps its size in points and stays centred
// whatever the button's size.
juce::Path triangle (juce::Point<float> c, float x1, float y1, float x2, float y2, float x3, float y3)
{
    juce::Path path;
    path.addTriangle (c.x + x1, c.y + y1, c.x + x2, c.y + y2, c.x + x3, c.y + y3);
    return path;
}

void strokeRounded (juce::Graphics& g, const juce::Path& path, float width)
{
    g.strokePath (path, juce::PathStrokeType (width, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

// Draws two mirrored open curves with a filled arrowhead at one end of each, about 16 points
// across around c.
void drawLoopIcon (juce::Graphics& g, juce::Point<float> c)
{
    juce::Path upper;
    upper.startNewSubPath (c.x - 3.0f, c.y + 6.0f);
    upper.cubicTo (c.x - 8.0f, c.y + 6.0f, c.x - 8.0f, c.y - 5.0f, c.x - 2.0f, c.y - 5.0f);
    upper.lineTo (c.x + 4.0f, c.y - 5.0f);
    strokeRounded (g, upper, 1.6f);

    juce::Path lower;
    lower.startNewSubPath (c.x + 3.0f, c.y - 6.0f);
    lower.cubicTo (c.x + 8.0f, c.y - 6.0f, c.x + 8.0f, c.y + 5.0f, c.x + 2.0f, c.y + 5.0f);
    lower.lineTo (c.x - 4.0f, c.y + 5.0f);
    strokeRounded (g, lower, 1.6f);

    g.fillPath (triangle (c, 2.0f, -8.0f, 7.0f, -5.0f, 2.0f, -2.0f));
    g.fillPath (triangle (c, -2.0f, 8.0f, -7.0f, 5.0f, -2.0f, 2.0f));
}

void drawAlertIcon (juce::Graphics& g, juce::Point<float> c)
{
    juce::Path speaker;
    speaker.startNewSubPath (c.x - 5.6f, c.y - 1.3f);
    speaker.lineTo (c.x - 3.4f, c.y - 1.3f);
    speaker.lineTo (c.x + 2.2f, c.y - 3.8f);
    speaker.lineTo (c.x + 2.2f, c.y + 3.8f);
    speaker.lineTo (c.x - 3.4f, c.y + 1.3f);
    speaker.lineTo (c.x - 5.6f, c.y + 1.3f);
    speaker.closeSubPath();
    speaker.startNewSubPath (c.x - 3.4f, c.y + 1.3f);
    speaker.lineTo (c.x - 2.4f, c.y + 4.4f);
    strokeRounded (g, speaker, 1.15f);

    juce::Path wave;
    wave.startNewSubPath (c.x + 4.5f, c.y - 2.1f);
    wave.cubicTo (c.x + 6.3f, c.y - 0.7f, c.x + 6.3f, c.y + 0.7f, c.x + 4.5f, c.y + 2.1f);
    strokeRounded (g, wave, 1.15f);
}

// The bin is laid out in an 11 by 13 box centred in bounds. For example, a 30 by 30 button gives a
// left of 9.5 and a top of 8.5.
void drawBinIcon (juce::Graphics& g, juce::Rectangle<float> bounds)
{
    const auto left = bounds.getX() + (bounds.getWidth() - 11.0f) / 2.0f;
    const auto top = bounds.getY() + (bounds.getHeight() - 13.0f) / 2.0f;
    const auto cx = bounds.getCentreX();

    juce::Path bin;
    bin.startNewSubPath (left + 1.8f, top + 3.4f);
    bin.lineTo (left + 9.2f, top + 3.4f);
    bin.startNewSubPath (left + 3.0f, top + 4.8f);
    bin.lineTo (left + 3.7f, top + 12.2f);
    bin.lineTo (left + 7.3f, top + 12.2f);
    bin.lineTo (left + 8.0f, top + 4.8f);
    bin.startNewSubPath (left + 3.7f, top + 1.6f);
    bin.lineTo (left + 7.3f, top + 1.6f);
    bin.startNewSubPath (cx - 1.4f, top + 0.4f);
    bin.lineTo (cx + 1.4f, top + 0.4f);
    strokeRounded (g, bin, 1.15f);
}

} // namespace

LookAndFeel::TOLVLookAndFeel()
{
    setColour (juce::PopupMenu::backgroundColourId, Palette::panel);
    setColour (juce::PopupMenu::textColourId, Palette::text);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, juce::Colour::fromString ("ff26343d"));
    setColour (juce::PopupMenu::highlightedTextColourId, Palette::textBright);
}

LookAndFeel::~TOLVLookAndFeel() = default;

// The colour JUCE passes in is ignored; the fill always comes from the palette.
void LookAndFeel::drawButtonBackground (juce::Graphics& g, juce::Button& button, const juce::Colour&,
                                        bool highlighted, bool down)
{
    if (isIconOnly (button.getButtonText()))
        return;

    juce::Colour fill = Palette::buttonFillDisabled;
    if (button.isEnabled())
        fill = down ? Palette::buttonFill.brighter (0.08f) : highlighted ? Palette::buttonFill : Palette::buttonFill.withAlpha (0.28f);

    const auto bounds = button.getLocalBounds().toFloat();
    // The rectangle is inset by half a pixel so the thin outline lands on pixel centres. The max()
    // calls keep a button narrower than one pixel from producing a negative width.
    const juce::Rectangle<float> area (bounds.getX() + 0.5f, bounds.getY() + 0.5f,
                                       std::max (bounds.getWidth() - 1.0f, 0.0f), std::max (bounds.getHeight() - 1.0f, 0.0f));
    g.setColour (fill);
    g.fillRect (area);

    if (highlighted)
    {
        g.setColour (Palette::accent.withAlpha (0.78f));
        g.drawRect (area, 1.1f);
    }
    else
    {
        // When not highlighted, the outline uses buttonOnColourId rather than a toggled-on fill,
        // which is how callers colour a single button's border.
        g.setColour (button.findColour (juce::TextButton::buttonOnColourId));
        g.drawRect (area, 0.7f);
    }
}

void LookAndFeel::drawButtonText (juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const auto text = button.getButtonText();
    const auto offColour = button.findColour (juce::TextButton::textColourOffId);
    // A disabled button always uses the disabled text colour, whatever its toggle state.
    auto colour = Palette::textDisabled;
    if (button.isEnabled())
        colour = button.getToggleState() ? button.findColour (juce::TextButton::textColourOnId) : offColour;

    const auto bounds = button.getLocalBounds().toFloat();
    const auto c = bounds.getCentre();
    g.setColour (colour);

    if (text == "PLAY")
        g.fillPath (triangle (c, -5.0f, -7.0f, 5.0f, 0.0f, -5.0f, 7.0f));
    else if (text == "STOP")
        g.fillRoundedRectangle (c.x - 5.5f, c.y - 5.5f, 11.0f, 11.0f, 1.5f);
    else if (text == "+5s")
    {
        // Two right-pointing triangles side by side; the "-5s" branch mirrors them.
        g.fillPath (triangle (c, -7.5f, -6.0f, -0.5f, 0.0f, -7.5f, 6.0f));
        g.fillPath (triangle (c, 0.5f, -6.0f, 7.5f, 0.0f, 0.5f, 6.0f));
    }
    else if (text == "-5s")
    {
        g.fillPath (triangle (c, -0.5f, -6.0f, -7.5f, 0.0f, -0.5f, 6.0f));
        g.fillPath (triangle (c, 7.5f, -6.0f, 0.5f, 0.0f, 7.5f, 6.0f));
    }
    else if (text == "LOOP")
        drawLoopIcon (g, c);
    else if (text == "ALERT")
        drawAlertIcon (g, c);
    else if (text == "DELETE VERSION")
        drawBinIcon (g, bounds);
    else if (text == "PAUSE")
    {
        // PAUSE and RESUME override the colour set above with the off colour, even when disabled
        // or toggled on.
        g.setColour (offColour);
        g.fillRect (c.x - 5.0f, c.y - 6.5f, 3.0f, 13.0f);
        g.fillRect (c.x + 2.0f, c.y - 6.5f, 3.0f, 13.0f);
    }
    else if (text == "RESUME")
    {
        g.setColour (offColour);
        g.fillPath (triangle (c, -4.0f, -7.0f, 7.0f, 0.0f, -4.0f, 7.0f));
    }
    else
    {
        // Any text without an icon branch is drawn as fitted text in the font chosen below.
        ButtonText::draw (g, text, button.getLocalBounds(), getTextButtonFont (button, button.getHeight()));
    }
}

juce::Font LookAndFeel::getTextButtonFont (juce::TextButton& button, int)
{
    const auto text = button.getButtonText();
    // The reveal button's text and any text containing "UPDATE" start from 9.5 points instead of
    // 11, then get fitted to the button's width.
    const bool small = text == tolv::app::revealButtonText || text.contains ("UPDATE");
    return ButtonText::fit (text, button.getWidth(), juce::Font (small ? 9.5f : 11.0f, juce::Font::bold));
}

juce::AlertWindow* LookAndFeel::createAlertWindow (const juce::String& title, const juce::String& message,
                                                  const juce::String& button1, const juce::String& button2,
                                                  const juce::String& button3, juce::MessageBoxIconType icon, int numButtons,
                                                  juce::Component* associatedComponent)
{
    // Delegating here gives alert windows opened through this look-and-feel the same styling as
    // the shared alert boxes.
    return AlertBoxLookAndFeel::shared().createAlertWindow (title, message, button1, button2, button3, icon, numButtons,
                                                            associatedComponent);
}

// Draws no box outline. It adds a tint while focused or hovered, a one-pixel underline along the
// bottom, and a chevron near the right edge.
void LookAndFeel::drawComboBox (juce::Graphics& g, int width, int height, bool, int, int, int, int, juce::ComboBox& box)
{
    const auto w = static_cast<float> (width);
    const auto h = static_cast<float> (height);

    if (box.hasKeyboardFocus (true) || box.isMouseOver (true))
    {
        g.setColour (Palette::buttonFill.withAlpha (0.48f));
        g.fillRect (0.0f, 0.0f, w, h);
    }

    g.setColour (box.findColour (juce::ComboBox::outlineColourId));
    g.fillRect (0.0f, h - 1.0f, w, 1.0f);

    // The chevron spans from x0 - 7 to x0. For a 120-wide box that is 103 to 110, four pixels tall
    // around the middle.
    const auto x0 = w - 10.0f;
    const auto cy = h / 2.0f;
    juce::Path chevron;
    chevron.startNewSubPath (x0 - 7.0f, cy - 2.0f);
    chevron.lineTo (x0 - 3.5f, cy + 2.0f);
    chevron.lineTo (x0, cy - 2.0f);
    g.setColour (box.findColour (juce::ComboBox::arrowColourId));
    g.strokePath (chevron, juce::PathStrokeType (1.2f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

void LookAndFeel::drawLinearSlider (juce::Graphics& g, int, int y, int, int height, float sliderPos, float, float,
                                    juce::Slider::SliderStyle, juce::Slider& slider)
{
    // The timelines are invisible seek surfaces over the waveform the window draws; only a
    // playing take shows its cursor.
    if (! static_cast<bool> (slider.getProperties().getWithDefault ("showPlaybackCursor", false)))
        return;

    // The cursor line is inset by 3 pixels at top and bottom. An 8-pixel-wide triangle head hangs
    // from its top, down to top + 8.
    const auto top = static_cast<float> (y);
    const auto p = sliderPos;
    g.setColour (slider.findColour (juce::Slider::thumbColourId));
    g.drawVerticalLine (juce::roundToInt (p), top + 3.0f, top + static_cast<float> (height) - 3.0f);

    juce::Path head;
    head.addTriangle (p - 4.0f, top + 3.0f, p + 4.0f, top + 3.0f, p, top + 8.0f);
    g.fillPath (head);
}

int LookAndFeel::getSliderThumbRadius (juce::Slider&)
{
    // With a zero radius, the slider keeps no inset for a thumb, so its positions span the full
    // width and line up with the waveform drawn beneath.
    return 0;
}
