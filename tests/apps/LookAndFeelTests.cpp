// The window's look-and-feel drawn into images, and the embedded brand logo.

#include "StudioComponent.h"
#include "TOLVBrandData.h"
#include "WindowTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace
{

using namespace tolv::app::test;
using LookAndFeel = StudioComponent::TOLVLookAndFeel;

// Each test draws a component alone into an image and checks pixels at known points, so the
// expected coordinates below are in the component's own pixels.
class LookAndFeelTest : public ::testing::Test
{
protected:
    /** A button as the main window sets it up, drawn alone at this size. */
    juce::Image drawButton (const juce::String& text, int width, int height,
                            const std::function<void (juce::TextButton&)>& setUp = {})
    {
        // The button gets the same default colours as the main window's buttons; a test changes
        // them only through setUp.
        juce::TextButton button (text);
        button.setLookAndFeel (&lookAndFeel);
        button.setColour (juce::TextButton::textColourOffId, Palette::buttonText);
        button.setColour (juce::TextButton::buttonOnColourId, Palette::border.withAlpha (0.9f));
        button.setBounds (0, 0, width, height);
        // setUp runs after the defaults and the bounds, so it can override either one: the play
        // test, for example, replaces textColourOffId.
        if (setUp)
            setUp (button);
        // A scale of 1.0 with clipping to the bounds gives an image exactly width by height, one
        // image pixel per component pixel.
        auto image = button.createComponentSnapshot (button.getLocalBounds(), true, 1.0f);
        // Detaches the fixture's look-and-feel before the image is returned and the button goes
        // out of scope.
        button.setLookAndFeel (nullptr);
        return image;
    }

    // Declared before lookAndFeel, so JUCE is set up before the look-and-feel is built and shut
    // down only after it is destroyed, because members are destroyed in reverse order.
    const juce::ScopedJuceInitialiser_GUI juce;
    LookAndFeel lookAndFeel;
};

TEST_F (LookAndFeelTest, TransportIconsHaveNoBackgroundAndTakeTheirColour)
{
    // A 36 by 28 button has its centre at (18, 14), and every point checked below is an offset
    // from that centre.
    const auto play = drawButton ("PLAY", 36, 28, [] (auto& b) { b.setColour (juce::TextButton::textColourOffId, Palette::good); });
    EXPECT_TRUE (pixelIs (play, 18 - 3, 14, Palette::good)) << "inside the triangle";
    EXPECT_TRUE (pixelIs (play, 18 + 4, 14 - 5, juce::Colours::transparentBlack)) << "beside the triangle's tip";
    EXPECT_TRUE (pixelIs (play, 1, 1, juce::Colours::transparentBlack)) << "no background";

    const auto stop = drawButton ("STOP", 36, 28, [] (auto& b) { b.setColour (juce::TextButton::textColourOffId, Palette::warn); });
    EXPECT_TRUE (pixelIs (stop, 18 + 4, 14 + 4, Palette::warn)) << "the square's corner region";
    EXPECT_TRUE (pixelIs (stop, 18 + 7, 14, juce::Colours::transparentBlack));

    // No colour is set here, so the disabled icon must take textDisabled and not the default
    // buttonText.
    const auto disabled = drawButton ("PLAY", 36, 28, [] (auto& b) { b.setEnabled (false); });
    EXPECT_TRUE (pixelIs (disabled, 18 - 3, 14, Palette::textDisabled));
    EXPECT_TRUE (pixelIs (disabled, 1, 1, juce::Colours::transparentBlack));
}

TEST_F (LookAndFeelTest, AlertAndDeleteVersionDrawOnlyTheirIcon)
{
    // Both texts in both states give four images, and each one is checked the same way.
    for (const auto* text : { "ALERT", "DELETE VERSION" })
    {
        SCOPED_TRACE (text);
        for (const bool enabled : { true, false })
        {
            // Even when disabled, the button's off colour is still masterColour, so a grey icon
            // shows that the disabled state wins.
            const auto colour = enabled ? Palette::masterColour : Palette::textDisabled;
            const auto image = drawButton (text, 24, 27, [&] (auto& b) {
                b.setColour (juce::TextButton::textColourOffId, Palette::masterColour);
                b.setEnabled (enabled);
            });

            // Every pixel is either empty or the icon's colour at some coverage.
            const auto strays = countPixels (image, [&] (juce::Colour c) {
                // A stray is a pixel over alpha 40 whose opaque colour is more than 8 away from
                // the icon colour; faint antialiased edges at alpha 40 or below are ignored.
                return c.getAlpha() > 40 && ! near (c.withAlpha (1.0f), colour, 8);
            });
            EXPECT_EQ (strays, 0) << "enabled " << enabled;
            EXPECT_GT (countPixels (image, [&] (juce::Colour c) { return c.getAlpha() > 128; }), 6) << "the icon is drawn";
            EXPECT_TRUE (pixelIs (image, 1, 1, juce::Colours::transparentBlack));
        }
    }
}

TEST_F (LookAndFeelTest, TextButtonsHaveTheirBackgroundAndOutline)
{
    const auto image = drawButton ("REFRESH", 106, 30);
    // The resting fill is buttonFill at 28% alpha, checked at (3, 3), just inside the corner.
    EXPECT_TRUE (pixelIs (image, 3, 3, Palette::buttonFill.withAlpha (0.28f), 2)) << "resting fill";
    EXPECT_GT (countOpaque (image, Palette::buttonText, 8), 0) << "the text";

    const auto disabled = drawButton ("REFRESH", 106, 30, [] (auto& b) { b.setEnabled (false); });
    // When disabled, both the fill and the text change: no pixel keeps the enabled text colour.
    EXPECT_TRUE (pixelIs (disabled, 3, 3, Palette::buttonFillDisabled));
    EXPECT_EQ (countOpaque (disabled, Palette::buttonText, 8), 0);
    EXPECT_GT (countOpaque (disabled, Palette::textDisabled, 8), 0);

    // The storage-full pause button shows "!" as text on the normal background.
    const auto full = drawButton ("!", 32, 27, [] (auto& b) { b.setColour (juce::TextButton::buttonOnColourId, Palette::warn); });
    // The warn on-colour set above does not tint the fill while the button is not toggled.
    EXPECT_TRUE (pixelIs (full, 3, 3, Palette::buttonFill.withAlpha (0.28f), 2));
    // Counts the pixels that are more than half opaque and have red above 0x80, which together
    // make a light glyph.
    const auto glyph = countPixels (full, [] (juce::Colour c) { return c.getAlpha() > 0x80 && c.getRed() > 0x80; });
    EXPECT_GT (glyph, 3) << "a narrow glyph in the light text colour";
}

TEST_F (LookAndFeelTest, ALongTextShowsWholeInsideItsButton)
{
    // "CONNECT ORBALIN" is wider than its 96-pixel button in bold 11: it is squeezed, not cut.
    const auto image = drawButton ("CONNECT ORBALIN", 96, 30);
    juce::Image::BitmapData pixels (image, juce::Image::BitmapData::readOnly);
    // A text pixel is one whose red channel is above 0x50.
    const auto isText = [&] (int x, int y) { return pixels.getPixelColour (x, y).getRed() > 0x50; };

    // The box starts inverted, with right at -1, so right stays -1 when no pixel is text, which
    // the assertion below relies on.
    int left = image.getWidth(), right = -1, top = image.getHeight(), bottom = -1;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (isText (x, y))
            {
                left = std::min (left, x);
                right = std::max (right, x);
                top = std::min (top, y);
                bottom = std::max (bottom, y);
            }

    ASSERT_GE (right, 0) << "no text drawn";
    // Allows one pixel of antialiasing past the side inset on the left.
    EXPECT_GE (left, ButtonText::sideInset - 1);
    EXPECT_LE (right, 96 - ButtonText::sideInset);
    // The text must cover more than 80 of the 96 columns, so it is squeezed to fit rather than
    // drawn at a small size.
    EXPECT_GT (right - left, 80) << "the text spans the button";

    // The last letter is the N, whose stem is as tall as the text; an ellipsis would end in dots
    // on the base line.
    int stem = 0;
    // Two columns are checked because a one-pixel stem can fall across the last two columns when
    // antialiased.
    for (int y = top; y <= bottom; ++y)
        stem += (isText (right, y) || isText (right - 1, y)) ? 1 : 0;
    // For example, text in rows 11 to 18 is 8 rows tall, so the end needs at least 6 rows of
    // stroke.
    EXPECT_GE (stem, (bottom - top + 1) * 3 / 4) << "the text ends in a full-height stroke, not in dots";
}

TEST_F (LookAndFeelTest, PauseAndResumeIconsIgnoreTheEnabledState)
{
    // Both bars sit around the centre (16, 13) of the 32 by 27 button, one 4 pixels left of it and
    // one 3 pixels right of it.
    const auto pause = drawButton ("PAUSE", 32, 27, [] (auto& b) { b.setEnabled (false); });
    EXPECT_TRUE (pixelIs (pause, 16 - 4, 13, Palette::buttonText)) << "left bar, in the off text colour";
    EXPECT_TRUE (pixelIs (pause, 16 + 3, 13, Palette::buttonText)) << "right bar";
    EXPECT_TRUE (pixelIs (pause, 3, 3, Palette::buttonFillDisabled)) << "the background still shows the state";

    const auto resume = drawButton ("RESUME", 32, 27);
    EXPECT_TRUE (pixelIs (resume, 16, 13, Palette::buttonText));
}

TEST_F (LookAndFeelTest, ToggledTakeButtonUsesItsOnColour)
{
    // While toggled on, the text takes textColourOnId only; the next drawing sets the same on
    // colour without the toggle.
    const auto on = drawButton ("Latest Full Mix", 112, 28, [] (auto& b) {
        b.setColour (juce::TextButton::textColourOnId, Palette::fullMixColour);
        b.setToggleState (true, juce::dontSendNotification);
    });
    EXPECT_GT (countOpaque (on, Palette::fullMixColour, 8), 0);
    EXPECT_EQ (countOpaque (on, Palette::buttonText, 8), 0);

    const auto off = drawButton ("Latest Full Mix", 112, 28, [] (auto& b) {
        b.setColour (juce::TextButton::textColourOnId, Palette::fullMixColour);
    });
    EXPECT_EQ (countOpaque (off, Palette::fullMixColour, 8), 0);
    EXPECT_GT (countOpaque (off, Palette::buttonText, 8), 0);
}

TEST_F (LookAndFeelTest, TimelineShowsACursorOnlyWhenAsked)
{
    juce::Slider timeline;
    timeline.setLookAndFeel (&lookAndFeel);
    timeline.setSliderStyle (juce::Slider::LinearHorizontal);
    timeline.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
    timeline.setRange (0.0, 1.0, 0.0);
    timeline.setColour (juce::Slider::thumbColourId, Palette::latestEditColour);
    // With a range of 0 to 1 and a value of 0.5, the cursor falls at x = 50 of 100, and the line's
    // middle row is 68 / 2 = 34.
    timeline.setBounds (0, 0, 100, 68);
    timeline.setValue (0.5, juce::dontSendNotification);

    // With the property unset, not even a track is drawn: every pixel is fully transparent.
    const auto hidden = timeline.createComponentSnapshot (timeline.getLocalBounds(), true, 1.0f);
    EXPECT_EQ (countPixels (hidden, [] (juce::Colour c) { return c.getAlpha() > 0; }), 0) << "no property: nothing";

    timeline.getProperties().set ("showPlaybackCursor", false);
    const auto off = timeline.createComponentSnapshot (timeline.getLocalBounds(), true, 1.0f);
    EXPECT_EQ (countPixels (off, [] (juce::Colour c) { return c.getAlpha() > 0; }), 0);

    timeline.getProperties().set ("showPlaybackCursor", true);
    const auto shown = timeline.createComponentSnapshot (timeline.getLocalBounds(), true, 1.0f);
    EXPECT_TRUE (pixelIs (shown, 50, 34, Palette::latestEditColour)) << "the line at half the width";
    EXPECT_TRUE (pixelIs (shown, 50, 5, Palette::latestEditColour)) << "the head";
    EXPECT_TRUE (pixelIs (shown, 40, 34, juce::Colours::transparentBlack));
    // The head is checked at row 5, but row 1 above it stays empty.
    EXPECT_TRUE (pixelIs (shown, 50, 1, juce::Colours::transparentBlack)) << "3 pixels clear at the top";
    timeline.setLookAndFeel (nullptr);
}

//==============================================================================
TEST (BrandData, NamedResourceLookUpComparesOnlyTheNameHash)
{
    constexpr auto logoSize = TOLVBrandData::vorn_dravlin_logo_pngSize;
    // The logo is longer than the 8-byte file signature checked in the next test.
    static_assert (logoSize > 8);

    struct Case
    {
        const char* name;
        bool found;
    };
    // "wPrn..." differs from the logo's name in two letters whose hash contributions cancel.
    const Case cases[] { { "vorn_dravlin_logo_png", true }, { "wPrn_dravlin_logo_png", true }, { nullptr, false },
                         { "", false }, { "vorn_dravlin_logo.png", false }, { "vorn_dravlin_logo_pn", false } };

    for (const auto& c : cases)
    {
        // SCOPED_TRACE gets a printable label, because the null case has no string.
        SCOPED_TRACE (c.name == nullptr ? "null" : c.name);
        // Starting at -1 makes a lookup that leaves size untouched fail both the 0 and the
        // logoSize checks.
        int size = -1;
        const auto* data = TOLVBrandData::getNamedResource (c.name, size);
        // A hit, including the name whose hash collides, returns the one logo pointer; a miss
        // returns null with size 0.
        EXPECT_EQ (data, c.found ? TOLVBrandData::vorn_dravlin_logo_png : nullptr);
        EXPECT_EQ (size, c.found ? logoSize : 0);
    }

    ASSERT_EQ (TOLVBrandData::namedResourceListSize, 1);
    EXPECT_STREQ (TOLVBrandData::namedResourceList[0], "vorn_dravlin_logo_png");
    EXPECT_STREQ (TOLVBrandData::originalFilenames[0], "vorn_dravlin_logo.png");
    EXPECT_STREQ (TOLVBrandData::getNamedResourceOriginalFilename ("vorn_dravlin_logo_png"), "vorn_dravlin_logo.png");
    EXPECT_EQ (TOLVBrandData::getNamedResourceOriginalFilename ("wPrn_dravlin_logo_png"), nullptr) << "compared as a string";
}

TEST (BrandData, LogoIsAWhiteMarkOnTransparentAtItsSize)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    // Read as unsigned bytes, so a byte such as 0x89 compares as a value from 0 to 255.
    const auto* bytes = reinterpret_cast<const unsigned char*> (TOLVBrandData::vorn_dravlin_logo_png);
    ASSERT_EQ (std::memcmp (bytes, "\x89PNG\r\n\x1a\n", 8), 0);
    // In the PNG layout, the 8-byte signature and the IHDR length, type, width and height (4 bytes
    // each) put the bit depth at offset 24 and the colour type at offset 25.
    EXPECT_EQ (bytes[25], 6) << "colour type: RGBA";
    EXPECT_EQ (bytes[24], 8) << "8 bits per channel";

    const auto logo = juce::ImageFileFormat::loadFrom (TOLVBrandData::vorn_dravlin_logo_png,
                                                       static_cast<std::size_t> (TOLVBrandData::vorn_dravlin_logo_pngSize));
    ASSERT_TRUE (logo.isValid());
    EXPECT_EQ (logo.getWidth(), 1131);
    EXPECT_EQ (logo.getHeight(), 1172);
    EXPECT_TRUE (logo.hasAlphaChannel());

    EXPECT_EQ (logo.getPixelAt (5, 5).getAlpha(), 0) << "transparent corner";
    // With integer division the centre is (565, 586).
    EXPECT_TRUE (pixelIs (logo, 1131 / 2, 1172 / 2, juce::Colours::white)) << "the middle bar";
    // Any visible pixel with a channel below 250 counts as coloured, so almost-white antialiased
    // edges still pass.
    const auto coloured = countPixels (logo, [] (juce::Colour c) {
        return c.getAlpha() > 0 && (c.getRed() < 250 || c.getGreen() < 250 || c.getBlue() < 250);
    });
    EXPECT_EQ (coloured, 0) << "white only";
}

} // namespace
