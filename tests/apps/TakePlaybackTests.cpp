// Playing takes as a user does, through the window's buttons and timelines, on the virtual
// output device: what reaches the device is compared with the take file's own samples.

#include "MessagePump.h"
#include "TakeTestSupport.h"

namespace
{

using namespace tolv::app::test;
using Take = StudioComponent::Take;
namespace fs = std::filesystem;

// The virtual device's rate and block size, taken from the take support, so frames and seconds
// convert the same way in both places.
constexpr double rate = playbackRate;
constexpr int block = playbackBlock;

// The studio window fixture with one song shown, whose output goes through a virtual device into a
// recording tap instead of a sound card.
class TakePlaybackTest : public StudioWindowTest
{
protected:
    /** A song with a Latest Full Mix of the given length, shown in the window on the virtual device. */
    void openWithMix (double seconds)
    {
        // Byte 0x11 fills all 16 bytes of the song id, which keeps this folder apart from the 0x22
        // song that the change test makes.
        song = makeSong ("Song", 0x11);
        writeTake (tolv::studio::latestFullMixPath (song), seconds);
        open();
        // Routes the window's playback to the virtual device at the shared rate and block size,
        // with every rendered frame kept in tap.
        StudioComponentTestAccess::useVirtualOutput (*component, rate, block, tap);
        refresh();
        const auto& listed = state->songs();
        // The song's position in the state's list is its combo box index; the list may hold other
        // songs too, such as the first song in the change test.
        const auto entry = std::find_if (listed.begin(), listed.end(), [&] (const auto& s) { return s.directory == song; });
        ASSERT_NE (entry, listed.end());
        // Synchronous notification, so the window has switched songs before the checks below run.
        songChoice().setSelectedItemIndex (static_cast<int> (entry - listed.begin()), juce::sendNotificationSync);
        ASSERT_EQ (component->selectedSongDirectory(), song);
        // The full mix must be the single toggled take; toggledTake gives -1 for none or for
        // several.
        ASSERT_EQ (toggledTake(), static_cast<int> (Take::fullMix));
    }

    /** A click as a user makes it: delivered by the message loop. */
    void click (const juce::String& id)
    {
        // triggerClick posts the click instead of running it, so the pending messages are
        // dispatched at once and the click has taken effect before the test goes on.
        button (id).triggerClick();
        dispatchPending();
    }

    /** Runs the messages already posted (a click's own, for one). */
    static void dispatchPending()
    {
        // With true, the call returns at once on an empty queue, so only messages already posted
        // run and nothing waits for new ones.
        while (juce::dispatchNextMessageOnSystemQueue (true)) {}
    }

    bool playing() const { return StudioComponentTestAccess::transportPlaying (*component); }
    double position() const { return StudioComponentTestAccess::transportPosition (*component); }
    bool deviceOpen() const { return StudioComponentTestAccess::deviceOpen (*component); }
    const StudioComponent::TakeState& mix() const { return component->takeState (Take::fullMix); }

    /** Lets the message loop run (timers, clicks) until the condition holds. */
    static bool until (const std::function<bool()>& condition) { return pumpMessagesUntil (condition); }

    /** Lets the device render this many more frames with sound. */
    bool renderFrames (std::size_t frames)
    {
        // Counts from the first frame with sound, so silence before playback is not counted; with
        // first sound at frame 4800 and 1000 frames asked for, the target is 5800.
        const auto target = tap->firstSound() + frames;
        // firstSound below recordedFrames means sound has reached the tap; without that check the
        // target could be met by silence alone.
        return until ([&] { return tap->firstSound() < tap->recordedFrames() && tap->recordedFrames() >= target; });
    }

    // Room for 20 seconds of frames at the playback rate.
    std::shared_ptr<RecordingTap> tap = std::make_shared<RecordingTap> (static_cast<std::size_t> (rate * 20));
    fs::path song;
};

TEST_F (TakePlaybackTest, TheDeviceReceivesTheTakesOwnSamplesAndNothingIsAllocatedOnTheWay)
{
    openWithMix (3.0);
    // Nothing plays yet, so STOP starts disabled.
    EXPECT_FALSE (button ("stopButton").isEnabled());

    click ("playButton");
    ASSERT_TRUE (playing());
    EXPECT_TRUE (deviceOpen());
    EXPECT_TRUE (button ("stopButton").isEnabled());
    // The timeline's property that turns its playback cursor on; it must be set only while
    // playing.
    EXPECT_TRUE (static_cast<bool> (component->takeTimeline (Take::fullMix).getProperties()["showPlaybackCursor"]));

    // One second of sound past the first sound, then the recording must equal the 3 s take's
    // samples from its start.
    ASSERT_TRUE (renderFrames (static_cast<std::size_t> (rate)));
    EXPECT_TRUE (matchesTakeFrom (*tap, 0, static_cast<std::int64_t> (3.0 * rate)));

    // Playing again does not start over.
    const auto before = position();
    // PLAY while playing must not rewind, so the position can only stay or advance.
    click ("playButton");
    EXPECT_GE (position(), before);

    click ("stopButton");
    EXPECT_FALSE (deviceOpen());
    EXPECT_FALSE (button ("stopButton").isEnabled());
    EXPECT_FALSE (static_cast<bool> (component->takeTimeline (Take::fullMix).getProperties()["showPlaybackCursor"]));

    // The framework's device manager sizes its scratch buffer once, in the first block it ever
    // renders; from then on no block allocates, whatever the window does meanwhile.
    allocationsWhileRendering = 0;
    // The allocation counter was reset just above, so only allocations made while this second
    // playback renders count. The forward skip, loop toggle and timeline seek below all happen
    // during that rendering.
    click ("playButton");
    ASSERT_TRUE (renderFrames (static_cast<std::size_t> (rate / 4)));
    click ("forwardButton");
    click ("loopButton");
    component->takeTimeline (Take::fullMix).setValue (0.1, juce::sendNotificationSync);
    ASSERT_TRUE (renderFrames (static_cast<std::size_t> (rate / 2)));
    click ("stopButton");
    EXPECT_EQ (allocationsWhileRendering.load(), 0) << "the playback callback allocated";
}

TEST_F (TakePlaybackTest, PlayAfterStopResumesWhereItStopped)
{
    openWithMix (6.0);
    click ("playButton");
    ASSERT_TRUE (until ([&] { return position() > 0.5; }));
    click ("stopButton");
    ASSERT_FALSE (deviceOpen());

    // The take's stored position after the stop, as the window keeps it for the next PLAY.
    const auto stoppedAt = mix().positionSeconds;
    EXPECT_GT (stoppedAt, 0.5);
    // The text is minutes, two-digit seconds, then the length; a stop at 1.7 s reads 0:01 / 0:06.
    // The expected text is built for a stop under 10 s.
    EXPECT_EQ (component->takeTimeText (Take::fullMix), "0:0" + juce::String (static_cast<int> (stoppedAt)) + " / 0:06");
    // The timeline's value is the position as a fraction of the 6 s length.
    EXPECT_NEAR (component->takeTimeline (Take::fullMix).getValue(), stoppedAt / 6.0, 1e-9);

    // Clears the recording, so the comparison starts with the resumed sound.
    tap->clear();
    click ("playButton");
    ASSERT_TRUE (renderFrames (static_cast<std::size_t> (rate / 4)));
    // What plays must be the take from the stop frame on; a stop at 0.6 s starts the comparison
    // 0.6 s of frames into the take.
    EXPECT_TRUE (matchesTakeFrom (*tap, static_cast<std::int64_t> (stoppedAt * rate), static_cast<std::int64_t> (6.0 * rate)));
}

TEST_F (TakePlaybackTest, SkipsMoveByFiveSecondsWithinTheTake)
{
    openWithMix (12.0);

    struct Step
    {
        const char* buttonId;
        double expected;
    };
    // Each skip moves 5 s, clamped to the 12 s take: forward from 10 gives 12, and back from 2
    // gives 0.
    for (const auto& step : { Step { "rewindButton", 0.0 }, Step { "forwardButton", 5.0 }, Step { "forwardButton", 10.0 },
                              Step { "forwardButton", 12.0 }, Step { "rewindButton", 7.0 }, Step { "rewindButton", 2.0 },
                              Step { "rewindButton", 0.0 } })
    {
        click (step.buttonId);
        EXPECT_DOUBLE_EQ (mix().positionSeconds, step.expected) << step.buttonId;
    }
    EXPECT_EQ (component->takeTimeText (Take::fullMix), "0:00 / 0:12");

    // While playing, a skip moves what the device plays.
    click ("playButton");
    // One rendered block shows the device is running before the skip.
    ASSERT_TRUE (renderFrames (block));
    click ("forwardButton");
    // From a position just past 0, forward lands between 5 and 6 s.
    EXPECT_GE (position(), 5.0);
    EXPECT_LT (position(), 6.0);
    ASSERT_TRUE (until ([&] { return position() > 5.5; }));
    click ("rewindButton");
    // From just past 5.5 s, rewind lands below 1 s.
    EXPECT_LT (position(), 1.0);
}

TEST_F (TakePlaybackTest, TheTimelineSeeksTheTakeAndWhatPlays)
{
    openWithMix (12.0);
    auto& timeline = component->takeTimeline (Take::fullMix);

    // 0.25 of a 12 s take is 3 s; a seek with nothing playing must not open the device.
    timeline.setValue (0.25, juce::sendNotificationSync);
    EXPECT_DOUBLE_EQ (mix().positionSeconds, 3.0);
    EXPECT_FALSE (deviceOpen());

    click ("playButton");
    EXPECT_GE (position(), 3.0);
    // 0.75 of 12 s is 9 s; while playing, the seek moves the transport as well.
    timeline.setValue (0.75, juce::sendNotificationSync);
    EXPECT_DOUBLE_EQ (mix().positionSeconds, 9.0);
    EXPECT_GE (position(), 9.0);
    EXPECT_LT (position(), 9.5);

    // The timeline follows the playing take on the window's timer.
    ASSERT_TRUE (until ([&] { return timeline.getValue() > 9.2 / 12.0; }));
    EXPECT_TRUE (playing());
}

TEST_F (TakePlaybackTest, LoopIsOnAtFirstAndCanBeTurnedOffWhilePlaying)
{
    openWithMix (1.0);
    // Loop starts switched on.
    EXPECT_TRUE (button ("loopButton").getToggleState());

    click ("playButton");
    ASSERT_TRUE (StudioComponentTestAccess::looping (*component));
    // 1.5 s rendered from a 1 s take means playback wrapped past the end and kept going.
    ASSERT_TRUE (renderFrames (static_cast<std::size_t> (1.5 * rate))) << "the take went round";
    EXPECT_TRUE (playing());
    EXPECT_TRUE (matchesTakeFrom (*tap, 0, static_cast<std::int64_t> (rate)));

    // Off while it plays: the take ends at its end, stops and rewinds.
    click ("loopButton");
    EXPECT_FALSE (StudioComponentTestAccess::looping (*component));
    // With loop off, the take plays to its end, the device closes, and the position returns to 0.
    ASSERT_TRUE (until ([&] { return ! deviceOpen(); }));
    EXPECT_DOUBLE_EQ (mix().positionSeconds, 0.0);
    EXPECT_EQ (component->takeTimeText (Take::fullMix), "0:00 / 0:01");
    EXPECT_FALSE (button ("stopButton").isEnabled());

    // Toggling with nothing playing only changes the button; the next PLAY uses it.
    click ("loopButton");
    // Toggling while stopped changed only the button's state.
    EXPECT_TRUE (button ("loopButton").getToggleState());
    click ("playButton");
    EXPECT_TRUE (StudioComponentTestAccess::looping (*component));
}

TEST_F (TakePlaybackTest, ATakeRenderedAgainWhileItPlaysIsReloadedOnlyAfterItStops)
{
    openWithMix (3.0);
    click ("playButton");
    ASSERT_TRUE (renderFrames (block));

    // A 5 s take replaces the 3 s file, and its write time is moved 2 s ahead so it clearly
    // differs from the first write's.
    const auto file = tolv::studio::latestFullMixPath (song);
    writeTake (file, 5.0);
    fs::last_write_time (file, fs::last_write_time (file) + std::chrono::seconds (2));
    refresh();
    // The playing take still reports the length of the file it opened.
    EXPECT_DOUBLE_EQ (mix().lengthSeconds, 3.0) << "the playing take keeps its file";
    EXPECT_TRUE (playing());

    click ("stopButton");
    refresh();
    // Once stopped, the next refresh picks up the 5 s file.
    EXPECT_DOUBLE_EQ (mix().lengthSeconds, 5.0);
}

TEST_F (TakePlaybackTest, ChangingWhatIsShownStopsThePlayingTake)
{
    struct Change
    {
        const char* name;
        std::function<void()> apply;
    };
    // Each change runs against a freshly built state and window, so no change inherits what an
    // earlier one did.
    const std::vector<Change> changes {
        { "another take", [this] { takeButton (Take::master).triggerClick(); } },
        { "another song", [this] { songChoice().setSelectedItemIndex (0, juce::sendNotificationSync); } },
        { "the song folder vanished", [this] { fs::remove_all (song); refresh(); } },
        { "a song opened in the DAW, which the window follows", [this] {
              startPlayer ("Live", "fedcba9876543210fedcba9876543210", "sleep 600000");
              ASSERT_TRUE (waitFor ([] (const auto& s) { return s.liveSongDirectories.size() == 1; }));
              refresh();
              EXPECT_EQ (component->selectedSongDirectory(), state->snapshot().liveSongDirectories.front());
              players.clear(); } },
        { "another library", [this] {
              const auto other = folder.path() / "Other";
              fs::create_directories (other);
              // The other library holds no songs, so the shown song goes away.
              state->setLibraryDirectory (juce::File (other.string()));
              refresh(); } },
    };

    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.name);
        // The window goes before the state, because the component was built on a reference to the
        // state.
        component.reset();
        state.reset();
        // A second song to switch to; byte 0x22 keeps its id apart from the song that openWithMix
        // makes.
        const auto first = makeSong ("A first song", 0x22);
        writeTake (tolv::studio::latestFullMixPath (first), 2.0);
        openWithMix (3.0);
        // A master take gives the song a second take to switch to.
        writeTake (song / "Master" / "Song Master.wav", 2.0);
        refresh();
        // Selects the full mix explicitly before playing it, whatever the refresh selected.
        component->selectTake (Take::fullMix);
        ASSERT_EQ (toggledTake(), static_cast<int> (Take::fullMix));

        click ("playButton");
        ASSERT_TRUE (deviceOpen());
        change.apply();
        // Runs any messages the change posted before the device is checked.
        dispatchPending();
        EXPECT_FALSE (deviceOpen());
        EXPECT_FALSE (playing());
    }
}

// The virtual output asks for blocks as a sound card would: never faster than real time.
TEST (VirtualAudioDevice, PacesItsBlocksInRealTime)
{
    ::setenv ("DISPLAY", ":65000", 1); // nothing here needs a display
    const juce::ScopedJuceInitialiser_GUI juce;
    // Room for 48000 frames in the tap.
    auto tap = std::make_shared<RecordingTap> (48000);
    juce::AudioDeviceManager manager;
    // Only the virtual type is registered, so opening the default device opens it.
    manager.addAudioDeviceType (std::make_unique<tolv::app::VirtualAudioDeviceType> (rate, block, tap));
    // An empty error string means the device opened with 0 inputs and 2 outputs.
    ASSERT_EQ (manager.initialiseWithDefaultDevices (0, 2), juce::String());
    auto* device = manager.getCurrentAudioDevice();
    ASSERT_NE (device, nullptr);
    EXPECT_EQ (device->getName(), "Virtual Output");
    EXPECT_EQ (device->getCurrentSampleRate(), rate);
    EXPECT_EQ (device->getCurrentBufferSizeSamples(), block);

    juce::ToneGeneratorAudioSource tone;
    juce::AudioSourcePlayer player;
    player.setSource (&tone);
    const auto start = std::chrono::steady_clock::now();
    manager.addAudioCallback (&player);
    // Pumps messages until 20 blocks have reached the tap.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return tap->renderedBlocks() >= 20; }));
    const auto elapsed = std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    // Twenty blocks need at least 19 block periods of wall time: the first may come at once, and
    // each later block waits one block's duration.
    EXPECT_GE (elapsed, 19 * block / rate) << "faster than real time";
    // The tap records whole blocks only.
    EXPECT_EQ (tap->recordedFrames() % block, 0u);
    EXPECT_NE (tap->firstSound(), tap->recordedFrames()) << "the callback's sound reached the tap";

    manager.removeAudioCallback (&player);
    manager.closeAudioDevice();
    // Closing the device leaves the manager with no current device.
    EXPECT_EQ (manager.getCurrentAudioDevice(), nullptr);
}

} // namespace
