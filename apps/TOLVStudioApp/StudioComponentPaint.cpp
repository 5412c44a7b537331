// What the main window paints itself: the header, the panels, the status rows, the take rows
// and the bottom panel. The controls draw through the window's look-and-feel.

#include "StudioComponent.h"

namespace
{

// This value is appended to the version text as it stands, after the application's version.
constexpr int buildNumber = 18;

using Just = juce::Justification;

// Text that does not fit is cut short with an ellipsis, because drawText is called with
// useEllipses set to true. fittedText handles the cases that need every word.
void text (juce::Graphics& g, const juce::String& content, juce::Colour colour, float height, bool bold,
           juce::Rectangle<int> area, Just justification = Just::centredLeft)
{
    g.setColour (colour);
    g.setFont (juce::Font (height, bold ? juce::Font::bold : juce::Font::plain));
    g.drawText (content, area, justification, true);
}

/** Text squeezed onto as many lines as it may take when it is too long for its area. */
void fittedText (juce::Graphics& g, const juce::String& content, juce::Colour colour, float height,
                 juce::Rectangle<int> area, Just justification = Just::centredLeft, int lines = 1)
{
    // drawFittedText may wrap the text onto up to `lines` lines and squeeze it horizontally before
    // it shortens anything.
    g.setColour (colour);
    g.setFont (juce::Font (height, juce::Font::plain));
    g.drawFittedText (content, area, justification, lines);
}

// x and y are the top-left corner of the dot's square, not its centre. A size-8 dot at y + 12 is
// centred on y + 16.
void dot (juce::Graphics& g, juce::Colour colour, float x, float y, float size)
{
    g.setColour (colour);
    g.fillEllipse (x, y, size, size);
}

void horizontalRule (juce::Graphics& g, juce::Colour colour, float y, float left, float right)
{
    g.setColour (colour);
    // The y position is truncated to a whole pixel, so 199.0f draws on row 199.
    g.drawHorizontalLine (static_cast<int> (y), left, right);
}

juce::String versionLine()
{
    auto* application = juce::JUCEApplicationBase::getInstance();
    // When there is no application instance, the line falls back to "0.1.0" rather than failing.
    const auto version = application != nullptr ? application->getApplicationVersion() : juce::String ("0.1.0");
    return "v" + version + juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 build ")) + juce::String (buildNumber);
}

// Each entry gives one row label and its text for each of the two takes. The bottom panel shows
// whichever column matches the take button under the mouse.
struct Explanation
{
    const char* label;
    const char* fullMix;
    const char* latestEdit;
};

constexpr Explanation explanations[] {
    { "WHAT IT IS", "The strongest single uninterrupted playback pass.",
      "The newest accepted audio for each part of the song." },
    { "HOW IT UPDATES", "A later pass replaces it only when it covers more of the timeline.",
      "Each accepted pass replaces only the bars it reaches; the rest stays intact." },
    { "ORBALIN DEFAULT", "Master first. Otherwise, greater timeline coverage wins; a tie favours Full Mix.",
      "Master first. Otherwise, greater timeline coverage wins; a tie favours Full Mix." },
};

} // namespace

void StudioComponent::paint (juce::Graphics& g)
{
    g.fillAll (Palette::background);
    paintHeader (g);

    // This panel spans 164 to 234 in height. The rule at 199 splits it into two rows, one starting
    // at 164 and one at 199, each 35 pixels tall.
    drawPanel (g, { 28.0f, 164.0f, 724.0f, 70.0f }, juce::Colours::transparentBlack);
    horizontalRule (g, Palette::border.withAlpha (0.72f), 199.0f, 40.0f, 740.0f);
    paintStatusRow (g, 164, "BRIDGE", statusTitle(), statusDetail(), statusColour());
    paintStatusRow (g, 199, "ORBALIN SYNC", zibStatusTitle(), zibStatusDetail(), zibStatusColour());

    drawPanel (g, { 28.0f, 246.0f, 724.0f, 374.0f }, juce::Colours::transparentBlack);
    text (g, "SONG", Palette::text, 11.0f, true, { 48, 261, 70, 18 });
    text (g, tempo, Palette::textMuted, 10.0f, true, { 466, 284, 42, 18 }, Just::centredRight);

    // Each take row is 84 pixels tall and placed by the take's numeric value. The take with value
    // 1 starts at 312 + 84 = 396.
    for (auto take : allTakes)
        paintTakeRow (g, take, { 40, 312 + 84 * static_cast<int> (take), 700, 84 }, timelines[index (take)]);

    paintBottomPanel (g);
    text (g, versionLine(), Palette::textMuted.withAlpha (0.66f), 8.5f, false, { 600, 824, 132, 14 }, Just::centredRight);
}

void StudioComponent::paintHeader (juce::Graphics& g)
{
    // The header band changes only with the cloud pictures, so it is drawn once into an image
    // and blitted: its gradients over the full width would otherwise be a fifth of every paint.
    if (! headerBand.isValid() || headerBand.getWidth() != getWidth() || headerProfile != profileImage || headerCover != coverImage)
    {
        // The band is 98 pixels tall, the height that drawHeaderBand fills. The width is at least
        // 1, because an image cannot have zero width while the window is still unsized.
        headerBand = juce::Image (juce::Image::RGB, std::max (getWidth(), 1), 98, false);
        juce::Graphics band (headerBand);
        band.fillAll (Palette::background);
        drawHeaderBand (band);
        // The pictures the band was drawn with are kept, so the check above can see when either
        // one changes.
        headerProfile = profileImage;
        headerCover = coverImage;
    }

    g.setOpacity (1.0f);
    g.drawImageAt (headerBand, 0, 0);
    text (g, "LOCATION", Palette::textMuted, 10.5f, true, { 28, 104, 100, 18 });
}

void StudioComponent::drawHeaderBand (juce::Graphics& g) const
{
    const auto width = static_cast<float> (getWidth());

    if (profileImage.isValid())
    {
        g.setOpacity (0.17f);
        // The profile picture covers the left 190 pixels, or the whole width if the window is
        // narrower. The cover starts at x 120, so the two overlap between 120 and 190.
        g.drawImage (profileImage, { 0.0f, 0.0f, std::min (width, 190.0f), 98.0f }, juce::RectanglePlacement::fillDestination);
    }
    if (coverImage.isValid())
    {
        g.setOpacity (0.2f);
        g.drawImage (coverImage, { 120.0f, 0.0f, width - 120.0f, 98.0f }, juce::RectanglePlacement::fillDestination);
    }
    g.setOpacity (1.0f);

    // This gradient darkens the band from 42% background at the left edge to 92% at the right.
    g.setGradientFill (juce::ColourGradient (Palette::background.withAlpha (0.42f), 0.0f, 0.0f,
                                             Palette::background.withAlpha (0.92f), width, 0.0f, false));
    g.fillRect (0.0f, 0.0f, width, 98.0f);
    // This vertical fade is clear above y 42 and fully background at y 98, which blends the band
    // into the page below. Rows 38 to 42 take the clear end of the gradient.
    g.setGradientFill (juce::ColourGradient (Palette::background.withAlpha (0.0f), 0.0f, 42.0f,
                                             Palette::background, 0.0f, 98.0f, false));
    g.fillRect (0.0f, 38.0f, width, 60.0f);

    g.setColour (Palette::accent);
    // The circle spans 28 to 90 and the logo box spans 35 to 83. Both are centred on (59, 51), so
    // the logo sits in the middle of the circle.
    g.fillEllipse (28.0f, 20.0f, 62.0f, 62.0f);
    if (logo.isValid())
    {
        // Fitted and centred in 35, 27, 48 x 48, scaled down with the best filter.
        const auto area = juce::RectanglePlacement (juce::RectanglePlacement::centred)
                              .appliedTo (logo.getBounds().toFloat(), { 35.0f, 27.0f, 48.0f, 48.0f });
        // The logo is rescaled to the exact size it will be drawn at, so drawImage does not scale
        // it again with the default filter.
        g.drawImage (logo.rescaled (juce::roundToInt (area.getWidth()), juce::roundToInt (area.getHeight()),
                                    juce::Graphics::highResamplingQuality),
                     area);
    }

    text (g, "VORN AUDIO", Palette::brandPink, 11.0f, true, { 106, 18, 260, 18 });
    text (g, "DRAVLIN STUDIO", Palette::text, 29.0f, true, { 104, 37, 360, 38 });
    text (g, "Your latest mix, already waiting.", Palette::textMuted, 12.5f, false, { 107, 72, 360, 22 });
}

void StudioComponent::paintStatusRow (juce::Graphics& g, int y, const juce::String& label, const juce::String& title,
                                      const juce::String& detail, juce::Colour colour)
{
    // The dot is centred on y + 16, the same middle as the 22-pixel text boxes that start at y +
    // 5.
    dot (g, colour.withAlpha (0.95f), 47.0f, static_cast<float> (y + 12), 8.0f);
    text (g, label, Palette::textMuted, 9.5f, true, { 68, y + 5, 78, 22 });
    text (g, title, Palette::textBright, 12.0f, true, { 151, y + 5, 150, 22 });
    // A problem says what happened, what to do and why: it may take a second line, centred on
    // the row as a single line is.
    fittedText (g, detail, Palette::textMuted, 10.5f, { 298, y + 1, 382, 30 }, Just::centredLeft, 2);
}

void StudioComponent::paintTakeRow (juce::Graphics& g, Take take, juce::Rectangle<int> row, const juce::Slider& timeline)
{
    const auto colour = waveformColour (take);
    // Only the selected take gets the faint tint and the 2-pixel bar at its left edge.
    if (take == selectedTake)
    {
        g.setColour (colour.withAlpha (0.07f));
        g.fillRect (row);
        g.setColour (colour.withAlpha (0.9f));
        g.fillRect (row.withWidth (2));
    }

    horizontalRule (g, Palette::border.withAlpha (0.72f), static_cast<float> (row.getBottom()),
                    static_cast<float> (row.getX()), static_cast<float> (row.getRight()));
    drawWaveform (g, take, timeline.getBounds());

    // The time text appears only once the take's file exists. Until then the row says it is
    // waiting for audio.
    text (g, takeFileExists[index (take)] ? takeTimeText (take) : juce::String ("Waiting for audio"), Palette::textMuted, 9.5f, false,
          { row.getX() + 8, row.getBottom() - 18, 112, 15 });
}

void StudioComponent::paintBottomPanel (juce::Graphics& g)
{
    drawPanel (g, { 28.0f, 632.0f, 724.0f, 184.0f }, juce::Colours::transparentBlack);

    const bool overFullMix = takeButtons[index (Take::fullMix)].isMouseOver (true);
    // overLatestEdit is checked only when the mouse is not over the full mix button, so at most
    // one of the two is true.
    const bool overLatestEdit = ! overFullMix && takeButtons[index (Take::latestEdit)].isMouseOver (true);
    text (g, overFullMix ? "LATEST FULL MIX" : overLatestEdit ? "LATEST EDIT" : "LATEST ACTIVITY",
          Palette::textBright, 13.0f, true, { 48, 644, 240, 22 });
    horizontalRule (g, Palette::border, 672.0f, 48.0f, 732.0f);

    if (overFullMix || overLatestEdit)
    {
        const auto colour = waveformColour (overFullMix ? Take::fullMix : Take::latestEdit);
        int y = 678;
        // The rows sit at y 678, 705 and 732, each 27 pixels apart.
        for (const auto& row : explanations)
        {
            dot (g, colour.withAlpha (0.9f), 49.0f, static_cast<float> (y + 9), 6.0f);
            text (g, row.label, Palette::textBright, 12.0f, true, { 66, y, 105, 22 });
            const auto value = juce::String (overFullMix ? row.fullMix : row.latestEdit);
            // Only the second row, at 678 + 27 = 705, is fitted. Its text is long enough that
            // drawText would cut it short with an ellipsis.
            if (y == 705)
                fittedText (g, value, Palette::text, 11.5f, { 174, y, 538, 22 });
            else
                text (g, value, Palette::text, 11.5f, false, { 174, y, 538, 22 });
            y += 27;
        }
        return;
    }

    if (activities.empty())
    {
        text (g, "Activity will appear when a Bridge connects.", Palette::textMuted, 12.0f, false, { 48, 680, 650, 24 });
        return;
    }

    // At most four activities are listed, from y 678 to 759. The first one gets the accent dot.
    for (std::size_t i = 0; i < std::min<std::size_t> (activities.size(), 4); ++i)
    {
        const auto y = 678 + 27 * static_cast<int> (i);
        dot (g, i == 0 ? Palette::accent.withAlpha (0.85f) : Palette::textMuted, 49.0f, static_cast<float> (y + 8), 6.0f);
        text (g, juce::String::fromUTF8 (activities[i].title.c_str()), Palette::textBright, 12.0f, true, { 66, y, 250, 22 });
        // A long detail takes a second line, centred on the row as a single line is.
        fittedText (g, juce::String::fromUTF8 (activities[i].detail.c_str()), Palette::textMuted, 11.5f,
                    { 315, y - 2, 405, 26 }, Just::centredRight, 2);
    }
}

void StudioComponent::drawPanel (juce::Graphics& g, juce::Rectangle<float> area, juce::Colour stripe) const
{
    g.setColour (Palette::panel);
    g.fillRect (area);
    g.setColour (Palette::border);
    g.drawRect (area, 1.0f);

    if (! stripe.isTransparent())
    {
        g.setColour (stripe.withAlpha (0.9f));
        // The stripe is at most 2 pixels wide, so it never spills past a narrower area. The panels
        // in paint pass a transparent colour, so they draw no stripe.
        g.fillRect (area.withWidth (std::min (area.getWidth(), 2.0f)));
    }
}
