// PLAY when the output device is missing or held by another program, as users meet it: the
// window on a display of the test's own names the device's error in a message box, and the next
// PLAY looks for the device again and plays once it is there.

#include "Palette.h"
#include "StudioDialogFixture.h"
#include "TakeTestSupport.h"
#include "WindowTestSupport.h"

namespace
{

using namespace tolv::app::test;
using Take = StudioComponent::Take;

class PlaybackDeviceTest : public StudioDialogTest
{
protected:
    /** The window with a 3-second Latest Full Mix selected, on a virtual output that is offered
        as the availability says. */
    void showWithMix()
    {
        const auto song = makeSong ("Night Drive", 0x31);
        writeTake (tolv::studio::latestFullMixPath (song), 3.0);
        show();
        StudioComponentTestAccess::useVirtualOutput (*component, playbackRate, playbackBlock, tap, availability);
        refresh();
        ASSERT_EQ (component->selectedSongDirectory(), song);
        ASSERT_EQ (toggledTake(), static_cast<int> (Take::fullMix));
    }

    /** PLAY, then the failure's message box: its message, once it is answered. */
    juce::String playFails()
    {
        auto* box = pressFor ("playButton", "Playback could not start");
        if (box == nullptr)
            return "(no message box)";
        const auto message = messageOf (*box);
        EXPECT_FALSE (StudioComponentTestAccess::transportPlaying (*component));
        EXPECT_FALSE (StudioComponentTestAccess::deviceOpen (*component));
        EXPECT_FALSE (button ("stopButton").isEnabled());
        EXPECT_TRUE (answerAlert (*box, "OK"));
        return message;
    }

    /** PLAY plays the take from its start, without a message box; STOP ends it. */
    void playSucceeds()
    {
        tap->clear();
        button ("playButton").triggerClick();
        ASSERT_TRUE (pumpMessagesUntil ([&] { return tap->recordedFrames() > tap->firstSound() + playbackBlock; }));
        EXPECT_TRUE (matchesTakeFrom (*tap, 0, static_cast<std::int64_t> (3.0 * playbackRate)));
        EXPECT_EQ (findWindow<juce::AlertWindow>(), nullptr);
        button ("stopButton").triggerClick();
        ASSERT_TRUE (pumpMessagesUntil ([&] { return ! StudioComponentTestAccess::deviceOpen (*component); }));
    }

    std::shared_ptr<RecordingTap> tap = std::make_shared<RecordingTap> (static_cast<std::size_t> (playbackRate * 20));
    std::shared_ptr<tolv::app::VirtualOutputAvailability> availability = std::make_shared<tolv::app::VirtualOutputAvailability>();
};

TEST_F (PlaybackDeviceTest, PlayWithoutADeviceSaysSoAndPlaysOnceOneIsThere)
{
    availability->present = false;
    showWithMix();

    auto* box = pressFor ("playButton", "Playback could not start");
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (messageOf (*box), "No audio output device was found.\n\nPLAY tries the output device again.");

    // As the user sees it over the window: checked once by eye, guarded by these probes.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots/playback-without-device.png");
    file.getParentDirectory().createDirectory();
    const auto area = box->getScreenBounds();
    juce::Image shot;
    ASSERT_TRUE (pumpMessagesUntil ([&] {
        shot = screenshot (file);
        return shot.isValid() && countOpaque (shot.getClippedImage (area.reduced (20)), juce::Colours::white, 40) > 50;
    })) << "the box is drawn with its text";
    const auto inside = shot.getPixelAt (area.getX() + 6, area.getCentreY());
    EXPECT_FALSE (near (inside, Palette::background, 12)) << "the box stands out from the window: " << describe (inside);
    ASSERT_TRUE (answerAlert (*box, "OK"));
    EXPECT_EQ (tap->renderedBlocks(), 0);

    availability->present = true;
    playSucceeds();
}

TEST_F (PlaybackDeviceTest, PlayOnADeviceAnotherProgramHoldsNamesItsErrorAndTriesAgain)
{
    availability->openError = "Error opening the output: Device or resource busy";
    showWithMix();

    EXPECT_EQ (playFails(), "Error opening the output: Device or resource busy\n\nPLAY tries the output device again.");
    EXPECT_EQ (playFails(), "Error opening the output: Device or resource busy\n\nPLAY tries the output device again.")
        << "every PLAY tries again";

    availability->openError = {};
    playSucceeds();

    // Gone again after a take played: the window says so again.
    availability->present = false;
    EXPECT_EQ (playFails(), "No audio output device was found.\n\nPLAY tries the output device again.");
}

} // namespace
