// What the main window paints on a real display while it refreshes 4 times a second: nothing
// while nothing changes, the region of a change and no other, and the playing take's cursor on
// every frame only while it plays.

#include "StudioDialogFixture.h"
#include "TakeTestSupport.h"

#include <algorithm>
#include <map>
#include <set>

namespace
{

using namespace tolv::app::test;
using Take = StudioComponent::Take;

/** The regions of the window's own painting, a pixel inside their borders. */
const std::map<std::string, juce::Rectangle<int>> regions {
    { "header", { 0, 0, 780, 97 } },          { "status", { 29, 165, 722, 68 } },
    { "master row", { 41, 313, 698, 82 } },   { "full mix row", { 41, 397, 698, 82 } },
    { "latest edit row", { 41, 481, 698, 82 } }, { "bottom panel", { 29, 633, 722, 182 } },
};

/** A spot in the margin that no refresh paints: its repaint marks where the screen caught up. */
const juce::Rectangle<int> marker { 6, 700, 1, 1 };

/** Lies over the whole window, transparent to the mouse, and notes which regions every paint
    touched. A paint of the whole window is counted apart: the display server asks for one
    whenever it has lost the window's picture (late after the window first showed, on a loaded
    machine), which no refresh decides. */
class PaintRecorder final : public juce::Component
{
public:
    PaintRecorder() { setInterceptsMouseClicks (false, false); }

    void paint (juce::Graphics& g) override
    {
        markerPainted = markerPainted || g.clipRegionIntersects (marker);
        if (g.getClipBounds().contains (getLocalBounds()))
        {
            ++wholePaints;
            return;
        }

        for (const auto& [name, area] : regions)
            if (g.clipRegionIntersects (area))
                touched.insert (name);
    }

    std::set<std::string> touched;
    bool markerPainted = false;
    int wholePaints = 0;
};

class WindowPaintTest : public StudioDialogTest
{
protected:
    void showWithRecorder()
    {
        show();
        component->addAndMakeVisible (recorder);
        recorder.setBounds (component->getLocalBounds());
        ASSERT_TRUE (pumpMessagesUntil ([&] { return recorder.wholePaints > 0 || recorder.touched.count ("header") == 1; }))
            << "the window was never painted";
        paintedSinceLastLook();
    }

    /** The regions painted since the last look, once every repaint asked for so far is on the
        screen: the marker, repainted last, is painted with them or after them. */
    std::set<std::string> paintedSinceLastLook()
    {
        recorder.markerPainted = false;
        component->repaint (marker);
        EXPECT_TRUE (pumpMessagesUntil ([&] { return recorder.markerPainted; })) << "the window stopped painting";
        return std::exchange (recorder.touched, {});
    }

    void ticks (int count)
    {
        for (int i = 0; i < count; ++i)
            StudioComponentTestAccess::tick (*component);
    }

    /** Refreshes one at a time, each on the screen before the next: a refresh that repainted the
        whole window would show as one whole paint for each. What they painted besides. */
    std::set<std::string> paintedByTicks (int count)
    {
        const auto wholeBefore = recorder.wholePaints;
        std::set<std::string> painted;
        for (int i = 0; i < count; ++i)
        {
            ticks (1);
            painted.merge (paintedSinceLastLook());
        }
        EXPECT_LE (recorder.wholePaints - wholeBefore, 1) << "refreshes repaint the whole window";
        return painted;
    }

    /** A song with all three takes (or none yet), chosen in the window. */
    void showSongWithTakes (bool withTakes = true)
    {
        const auto song = makeSong ("Harbour Lights", 0x21);
        if (withTakes)
        {
            writeTake (tolv::studio::latestFullMixPath (song), 3.0);
            writeTake (tolv::studio::latestEditsPath (song), 3.0);
            writeWave (song / "Master" / "00-TOLV Master.wav", 0.5, 0.1f);
        }
        showWithRecorder();
        StudioComponentTestAccess::useVirtualOutput (*component, playbackRate, playbackBlock, tap);
        refresh();
        ASSERT_EQ (component->selectedSongDirectory(), song);
        settle();
    }

    /** Waits until every waveform is read whole, then until a look finds nothing painted: the
        waveforms read on a thread of their own, each block of theirs repaints every timeline,
        and a loaded display may ask late for the window's first drawing. Before the last
        block is read, a look may find nothing only because the reading thread was slow. */
    void settle()
    {
        ASSERT_TRUE (pumpMessagesUntil ([&] { return waveformsRead(); })) << "the waveforms were never read whole";

        bool quiet = false;
        for (int look = 0; look < 100 && ! quiet; ++look)
        {
            dispatchPending();
            quiet = paintedSinceLastLook().empty();
        }
        ASSERT_TRUE (quiet) << "the window kept painting";
    }

    /** Whether every take's waveform is read whole. A thumbnail tells its listeners of a block
        under the lock that isFullyLoaded takes, so the news of the last block is on its way
        once this holds. */
    bool waveformsRead() const
    {
        return std::all_of (StudioComponent::allTakes.begin(), StudioComponent::allTakes.end(), [this] (Take take) {
            const auto& thumbnail = component->takeState (take).thumbnail;
            return thumbnail == nullptr || thumbnail->isFullyLoaded();
        });
    }

    /** Runs the messages already posted (a waveform's news that it changed, for one). */
    static void dispatchPending()
    {
        while (juce::dispatchNextMessageOnSystemQueue (true)) {}
    }

    PaintRecorder recorder;
    std::shared_ptr<RecordingTap> tap = std::make_shared<RecordingTap> (static_cast<std::size_t> (playbackRate * 20));
};

TEST_F (WindowPaintTest, RefreshesThatFindNothingNewPaintNothing)
{
    showSongWithTakes();
    EXPECT_EQ (paintedByTicks (12), std::set<std::string> {});
    EXPECT_FALSE (StudioComponentTestAccess::followsEveryFrame (*component)) << "nothing plays";
}

TEST_F (WindowPaintTest, RefreshesOfASongWithoutTakesPaintNothing)
{
    showSongWithTakes (false);
    EXPECT_EQ (paintedByTicks (12), std::set<std::string> {});
}

TEST_F (WindowPaintTest, AChangeRepaintsItsOwnRegionsAndNoOther)
{
    showSongWithTakes();
    ASSERT_EQ (toggledTake(), static_cast<int> (Take::fullMix));

    struct Case
    {
        const char* change;
        std::function<void()> make;
        std::set<std::string> painted;
    };
    const Case cases[] {
        { "another take chosen", [&] { component->selectTake (Take::latestEdit); }, { "full mix row", "latest edit row" } },
        { "capture paused (with its activity)", [&] { state->setPaused (true); }, { "status", "bottom panel" } },
        // The choice moves to the master; a thumbnail that changes repaints every waveform, and
        // RESET LATEST EDITS in the bottom panel is disabled.
        { "the chosen take's file gone", [&] { fs::remove (component->pathForTake (Take::latestEdit)); },
          { "master row", "full mix row", "latest edit row", "bottom panel" } },
    };

    for (const auto& c : cases)
    {
        const auto wholeBefore = recorder.wholePaints;
        c.make();
        ticks (2);
        dispatchPending();
        const auto painted = paintedSinceLastLook();

        // A whole paint the display server asked for meanwhile takes in the regions the change
        // repainted too; then only the regions painted apart from it can be judged.
        if (recorder.wholePaints == wholeBefore)
            EXPECT_EQ (painted, c.painted) << c.change;
        else
            EXPECT_TRUE (std::includes (c.painted.begin(), c.painted.end(), painted.begin(), painted.end())) << c.change;
        settle();
    }
}

TEST_F (WindowPaintTest, APlayingTakesCursorMovesOnEveryFrameUntilPlaybackStops)
{
    showSongWithTakes();

    button ("playButton").triggerClick();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return StudioComponentTestAccess::transportPlaying (*component); }));
    EXPECT_TRUE (StudioComponentTestAccess::followsEveryFrame (*component));

    // Between two looks no timer tick of the window's own: the frames alone move the cursor.
    const auto& timeline = component->takeTimeline (Take::fullMix);
    for (int frame = 0; frame < 3; ++frame)
    {
        const auto before = timeline.getValue();
        ASSERT_TRUE (pumpMessagesUntil ([&] { return timeline.getValue() > before && recorder.touched.count ("full mix row") == 1; }))
            << "the cursor stood still";
        recorder.touched.clear();
    }

    button ("stopButton").triggerClick();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! StudioComponentTestAccess::transportPlaying (*component); }));
    EXPECT_FALSE (StudioComponentTestAccess::followsEveryFrame (*component)) << "nothing plays any more";
    settle();
    EXPECT_EQ (paintedByTicks (8), std::set<std::string> {});
}

TEST_F (WindowPaintTest, AHiddenWindowIsPolledOnlyWhileATakePlaysAndShowsWhatHappenedMeanwhile)
{
    showSongWithTakes();
    ASSERT_TRUE (StudioComponentTestAccess::polls (*component));

    component->setVisible (false);
    EXPECT_FALSE (StudioComponentTestAccess::polls (*component)) << "hidden and nothing plays";

    // What happens while it is hidden is there as soon as it shows: pausing capture, here.
    state->setPaused (true);
    component->setVisible (true);
    EXPECT_TRUE (StudioComponentTestAccess::polls (*component));
    EXPECT_EQ (button ("pauseButton").getTooltip(), "Resume capture");

    // Hidden while a take plays, it notices the end of the take (the loop turned off), and then rests.
    button ("loopButton").triggerClick();
    button ("playButton").triggerClick();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return StudioComponentTestAccess::transportPlaying (*component); }));
    component->setVisible (false);
    EXPECT_TRUE (StudioComponentTestAccess::polls (*component)) << "a take plays";
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! StudioComponentTestAccess::polls (*component); }, std::chrono::seconds (10)))
        << "the hidden window was polled on after its take ended";
    EXPECT_FALSE (StudioComponentTestAccess::transportPlaying (*component));
}

} // namespace
