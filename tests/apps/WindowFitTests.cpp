// Fitting the main window to a screen's work area: the scale and place of a window that is too
// large, and its content shown smaller.

#include "WindowFit.h"
#include "WindowTestSupport.h"

#include <gtest/gtest.h>

namespace
{

using namespace tolv::app::test;

// One work area and the window's place on it, with whether the fit should leave that place alone.
struct FitCase
{
    const char* name;
    juce::Rectangle<int> workArea;
    juce::Rectangle<int> current; // the window's own area
    bool staysPut;                // it lies inside and keeps its place
};

TEST (WindowFit, TheWindowWithItsFrameLiesInsideTheWorkAreaAtTheLargestScaleThatFits)
{
    // BorderSize takes top, left, bottom and right, so the frame adds 4 pixels across and 32 down,
    // and the menu bar adds 24 on top.
    const juce::BorderSize<int> frame { 30, 2, 2, 2 };
    const juce::BorderSize<int> menuBar { 24, 0, 0, 0 };
    const juce::Point<int> content { 780, 850 };

    // The current height 874 is the 850 of content plus the 24-pixel menu bar. When centred, the
    // outer area 784 x 906 starts at (248, 30) and ends at 936, inside 1024; moved down to y 400
    // it ends at 1276, so that case moves.
    const FitCase cases[] {
        { "large screen, centred", { 0, 0, 1280, 1024 }, { 250, 60, 780, 874 }, true },
        { "large screen, hanging off the bottom", { 0, 0, 1280, 1024 }, { 250, 400, 780, 874 }, false },
        { "1366 x 768", { 0, 0, 1366, 768 }, { 293, -53, 780, 874 }, false },
        { "1366 x 768 below a panel", { 0, 27, 1366, 741 }, { 293, -53, 780, 874 }, false },
        { "1024 x 600", { 0, 0, 1024, 600 }, { 0, 0, 780, 874 }, false },
        { "narrow and tall", { 0, 0, 600, 1200 }, { 0, 0, 780, 874 }, false },
        { "second screen, inside", { 1920, 0, 1280, 1024 }, { 2100, 100, 780, 874 }, true },
        { "exactly the window's height", { 0, 0, 1000, 30 + 24 + 850 + 2 }, { 2, 30, 780, 874 }, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto fit = WindowFit::of (c.workArea, frame, menuBar, content, c.current);
        EXPECT_TRUE (c.workArea.contains (fit.outer)) << fit.outer.toString();

        // The outer size follows from the scale; no larger scale would fit.
        const auto scaled = [&] (float scale) {
            // Only the content scales, not the frame or menu bar. At scale 1 this gives 784 x 906;
            // on "1024 x 600" the height limits the scale to about (600 - 56) / 850 = 0.64.
            return juce::Point<int> (static_cast<int> (780.0f * scale) + 4, static_cast<int> (850.0f * scale) + 30 + 24 + 2);
        };
        EXPECT_EQ (fit.outer.getWidth(), scaled (fit.scale).x);
        EXPECT_EQ (fit.outer.getHeight(), scaled (fit.scale).y);
        EXPECT_LE (fit.scale, 1.0f);
        if (fit.scale < 1.0f)
        {
            // A scale only 0.002 larger must already overflow, so the fit chose the largest scale
            // and not merely one that fits.
            const auto larger = scaled (fit.scale + 0.002f);
            EXPECT_TRUE (larger.x > c.workArea.getWidth() || larger.y > c.workArea.getHeight()) << "scale " << fit.scale;
        }

        EXPECT_EQ (fit.moves, ! c.staysPut);
        // A window that stays keeps its place, so its outer area starts at the frame's left and
        // top before it.
        if (c.staysPut)
            EXPECT_EQ (fit.outer.getPosition(), c.current.getPosition() - juce::Point<int> (2, 30));
        else
            EXPECT_LE ((fit.outer.getCentre() - c.workArea.getCentre()).getDistanceFromOrigin(), 1.0f) << "in the middle";
    }
}

/** A component of the main window's size that paints one square. */
struct Painted final : public juce::Component
{
    Painted() { setSize (780, 850); }
    void paint (juce::Graphics& g) override
    {
        g.fillAll (juce::Colours::black);
        g.setColour (juce::Colours::red);
        g.fillRect (600, 700, 100, 100);
    }
};

TEST (ScaledContent, ShowsItsContentSmallerInItsProportionsAndMapsPointsThrough)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    auto painted = std::make_unique<Painted>();
    auto& content = *painted;
    ScaledContent scaled (std::move (painted));
    EXPECT_EQ (scaled.getBounds(), juce::Rectangle<int> (0, 0, 780, 850)) << "its own size at first";

    // The wrapper halves while the content keeps its layout, so point (100, 100) in the wrapper is
    // (200, 200) in the content.
    scaled.setScale (0.5f);
    EXPECT_EQ (scaled.getBounds(), juce::Rectangle<int> (0, 0, 390, 425));
    EXPECT_EQ (content.getBounds(), juce::Rectangle<int> (0, 0, 780, 850)) << "the content keeps its layout";
    EXPECT_EQ (content.getLocalPoint (&scaled, juce::Point<int> (100, 100)), juce::Point<int> (200, 200));

    const auto image = scaled.createComponentSnapshot (scaled.getLocalBounds(), true, 1.0f);
    // The square covers 600 to 700 across and 700 to 800 down, so at half size it covers 300 to
    // 350 and 350 to 400. The other two points lie 5 pixels outside opposite corners.
    EXPECT_TRUE (pixelIs (image, 325, 375, juce::Colours::red)) << "the square's middle, at half the size";
    EXPECT_TRUE (pixelIs (image, 295, 345, juce::Colours::black)) << "outside it";
    EXPECT_TRUE (pixelIs (image, 355, 405, juce::Colours::black));
}

} // namespace
