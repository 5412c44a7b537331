// A take's file, reloaded only when it changed, and the waveform and bar markers drawn from it.

#include "StudioWindowFixture.h"
#include "WindowTestSupport.h"

#include <thread>

namespace
{

using namespace tolv::app::test;
using Take = StudioComponent::Take;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TakeWaveformTest : public StudioWindowTest
{
protected:
    void SetUp() override
    {
        StudioWindowTest::SetUp();
        open (false);
    }

    /** Loads the file into the take and waits until its waveform summary is complete. */
    void load (Take take, const fs::path& file)
    {
        component->refreshTakeMetadata (take, file);
        auto& thumbnail = *component->takeState (take).thumbnail;
        ASSERT_TRUE (tolv::studio::test::waitUntil ([&] { return thumbnail.isFullyLoaded(); }, 10s));
    }

    fs::path file (const std::string& name) const { return folder.path() / name; }

    static constexpr int width = 528;
    static constexpr int height = 68 - 8;
};

TEST_F (TakeWaveformTest, ReloadsOnlyWhenPathModificationTimeOrSizeChanges)
{
    const auto first = file ("first.wav");
    writeWave (first, 2.0, 0.5f);
    load (Take::fullMix, first);
    auto& take = component->takeState (Take::fullMix);
    EXPECT_DOUBLE_EQ (take.lengthSeconds, 2.0);
    take.positionSeconds = 1.5;

    // Rewritten with the same time and size: the take keeps what it loaded.
    const auto time = fs::last_write_time (first);
    writeWave (first, 2.0, 0.25f);
    fs::last_write_time (first, time);
    component->refreshTakeMetadata (Take::fullMix, first);
    EXPECT_DOUBLE_EQ (take.lengthSeconds, 2.0);
    EXPECT_DOUBLE_EQ (take.positionSeconds, 1.5);

    // Another size within the same tick of the clock (a copy that ended just after the window
    // read it): reloaded, the position clamped to the new length.
    writeWave (first, 1.0, 0.5f);
    fs::last_write_time (first, time);
    load (Take::fullMix, first);
    EXPECT_DOUBLE_EQ (take.lengthSeconds, 1.0);
    EXPECT_DOUBLE_EQ (take.thumbnail->getTotalLength(), 1.0) << "the waveform is the finished file's";
    EXPECT_DOUBLE_EQ (take.positionSeconds, 1.0);
    EXPECT_EQ (component->takeTimeText (Take::fullMix), "0:01 / 0:01");

    // A new time: reloaded.
    writeWave (first, 4.0, 0.5f);
    fs::last_write_time (first, time + 1s);
    component->refreshTakeMetadata (Take::fullMix, first);
    EXPECT_DOUBLE_EQ (take.lengthSeconds, 4.0);

    // Another path with the same time: reloaded.
    const auto second = file ("second.wav");
    writeWave (second, 3.0, 0.5f);
    fs::last_write_time (second, time + 1s);
    component->refreshTakeMetadata (Take::fullMix, second);
    EXPECT_EQ (take.path, second);
    EXPECT_DOUBLE_EQ (take.lengthSeconds, 3.0);
    EXPECT_DOUBLE_EQ (take.positionSeconds, 1.0) << "the position belongs to the take, not the file";

    // A file that cannot be decoded leaves the take as it was; a missing one clears it.
    const auto broken = file ("broken.wav");
    tolv::studio::test::writeFile (broken, "RIFF but not a wave");
    component->refreshTakeMetadata (Take::fullMix, broken);
    EXPECT_EQ (take.path, second);
    component->refreshTakeMetadata (Take::fullMix, file ("missing.wav"));
    EXPECT_TRUE (take.path.empty());
    EXPECT_DOUBLE_EQ (take.lengthSeconds, 0.0);
    EXPECT_DOUBLE_EQ (take.positionSeconds, 0.0);
}

TEST_F (TakeWaveformTest, TimeTextsAreWholeMinutesAndSeconds)
{
    const std::pair<double, const char*> cases[] { { 65.9, "1:05" }, { -3.0, "0:00" }, { 723.0, "12:03" }, { 0.99, "0:00" },
                                                   { 3600.0, "60:00" } };
    auto& take = component->takeState (Take::master);
    for (const auto& [seconds, text] : cases)
    {
        take.positionSeconds = seconds;
        take.lengthSeconds = 5.0;
        EXPECT_EQ (component->takeTimeText (Take::master), juce::String (text) + " / 0:05") << seconds;
    }
}

TEST_F (TakeWaveformTest, SilentFileDrawsTwoPixelBarsAndFullScaleFillsTheRow)
{
    struct Case
    {
        float value;
        int top;    // first row of column 0's bar
        int bottom; // last row
    };

    // Full scale: gain 0.88 / 1, bar height 2 x (30 - 2) x 0.88 = 49.28 around row 30.
    const Case cases[] { { 0.0f, 29, 30 }, { 1.0f, 6, 53 }, { 0.25f, 6, 53 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value);
        const auto wave = file ("wave-" + std::to_string (c.value) + ".wav");
        writeWave (wave, 4.0, c.value);
        load (Take::latestEdit, wave);
        component->rebuildWaveformImage (Take::latestEdit, { 170, 318, width, 68 });

        const auto& take = component->takeState (Take::latestEdit);
        ASSERT_EQ (take.fullImage.getWidth(), width);
        ASSERT_EQ (take.fullImage.getHeight(), height);
        EXPECT_FALSE (take.imagesDirty);

        for (const int column : { 0, 1, 4, 400 })
        {
            EXPECT_TRUE (pixelIs (take.fullImage, column, (c.top + c.bottom) / 2, Palette::latestEditColour)) << column;
            EXPECT_TRUE (pixelIs (take.fullImage, column, c.top, Palette::latestEditColour, 90)) << column;
            EXPECT_EQ (take.fullImage.getPixelAt (column, c.top - 2).getAlpha(), 0) << column;
            EXPECT_EQ (take.fullImage.getPixelAt (column, c.bottom + 2).getAlpha(), 0) << column;
        }
        EXPECT_EQ (take.fullImage.getPixelAt (2, 30).getAlpha(), 0) << "bars are 2 wide, every 4 columns";
        EXPECT_EQ (take.dimImage.getPixelAt (0, 30).getAlpha(), juce::roundToInt (0.34f * 255.0f));
    }
}

TEST_F (TakeWaveformTest, PlayedPartIsDrawnInFullColourAndBarBoxesFlipNearTheRightEdge)
{
    const auto wave = file ("mix.wav");
    writeWave (wave, 4.0, 1.0f);
    load (Take::fullMix, wave);
    auto& take = component->takeState (Take::fullMix);
    take.positionSeconds = 1.0; // a quarter: 132 of 528 columns played
    take.stitches = { { 0.0, 1 }, { 0.5, 9 }, { 0.99, 17 } };
    take.imagesDirty = true;

    const auto image = drawn (width, 68, [&] (juce::Graphics& g) {
        g.setColour (Palette::border.withAlpha (0.72f)); // as the row's line leaves it
        component->drawWaveform (g, Take::fullMix, { 0, 0, width, 68 });
    });

    EXPECT_TRUE (pixelIs (image, 128, 34, Palette::fullMixColour)) << "played";
    EXPECT_TRUE (pixelIs (image, 136, 34, Palette::fullMixColour.withAlpha (0.34f), 2)) << "not played yet";

    // Marker at 0.5: its dashes at x 264 and its box to the right, from x 265.
    EXPECT_GT (image.getPixelAt (264, 7).getAlpha(), 100) << "dash, above the bars";
    EXPECT_EQ (image.getPixelAt (264, 4).getAlpha(), 0) << "above the first dash";
    EXPECT_TRUE (pixelIs (image, 300, 6, Palette::panel.withAlpha (0.92f), 3)) << "box right of the line";
    // Marker at 0.99 (x 522.7): 522.7 + 44 is beyond the edge, so the box lies left of the line.
    EXPECT_TRUE (pixelIs (image, 485, 6, Palette::panel.withAlpha (0.92f), 3)) << "box left of the line";
    EXPECT_EQ (image.getPixelAt (526, 6).getAlpha(), 0) << "nothing right of the last line";
    EXPECT_GT (countPixels (image.getClippedImage ({ 265, 5, 42, 13 }), [] (juce::Colour c) {
                   return c.getGreen() > 0x90 && c.getAlpha() > 200;
               }), 5) << "the text BAR 9 in the take's colour";
}

} // namespace
