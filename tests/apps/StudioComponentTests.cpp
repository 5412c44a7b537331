// The main window's component on fixture libraries, without a display: the texts, enabled
// states and tooltips the refresh sets, the selection rules and the status colours it paints.

#include "MessagePump.h"
#include "SongManagerPanel.h"
#include "StudioWindowFixture.h"
#include "UpdatePromptComponent.h"
#include "WindowTestSupport.h"

#include <fstream>
#include <map>

namespace
{

using namespace tolv::app::test;
using Take = StudioComponent::Take;
namespace fs = std::filesystem;

/** The enabled state of the window's controls, by component id. */
struct Enabled
{
    // A component ID, looked up among the window component's direct children by expectEnabled.
    const char* id;
    bool enabled;
};

/** The first text button with this text below the root, or nullptr. */
juce::TextButton* textButtonIn (juce::Component& root, const juce::String& text)
{
    // Depth-first: each child is tested before its own children are searched, so a match in an
    // earlier subtree wins over a later sibling. Returns nullptr when nothing below root matches.
    for (auto* child : root.getChildren())
    {
        if (auto* found = dynamic_cast<juce::TextButton*> (child); found != nullptr && found->getButtonText() == text)
            return found;
        if (auto* found = textButtonIn (*child, text))
            return found;
    }
    return nullptr;
}

// Built on StudioWindowTest, whose open, refresh, component, state, library and helpers all of the
// tests below use.
class StudioComponentTest : public StudioWindowTest
{
protected:
    // The id is streamed with each failure, so a wrong state names the control that has it.
    void expectEnabled (std::initializer_list<Enabled> controls) const
    {
        for (const auto& control : controls)
            EXPECT_EQ (component->findChildWithID (control.id)->isEnabled(), control.enabled) << control.id;
    }

    /** The colour a dot of this colour at this alpha leaves on a panel. */
    static juce::Colour onPanel (juce::Colour colour, float alpha)
    {
        return Palette::panel.overlaidWith (colour.withAlpha (alpha));
    }
};

TEST_F (StudioComponentTest, FirstRunWithoutLibraryAsksForOne)
{
    open (false);

    EXPECT_EQ (label().getText(), "No location selected");
    EXPECT_EQ (label().getTooltip(), "");
    EXPECT_EQ (button ("libraryButton").getButtonText(), "CHOOSE");
    EXPECT_EQ (button ("pauseButton").getButtonText(), "PAUSE");
    EXPECT_EQ (button ("pauseButton").getTooltip(), "Pause capture");
    EXPECT_EQ (button ("connectButton").getButtonText(), "CONNECT ORBALIN");
    EXPECT_EQ (component->statusTitle(), "Setup needed");
    EXPECT_EQ (component->statusColour(), Palette::warn);
    EXPECT_EQ (component->zibStatusTitle(), "Disconnected");
    EXPECT_EQ (component->zibStatusDetail(), "Connect ORBALIN to sync your library");
    EXPECT_EQ (songChoice().getNumItems(), 0);
    EXPECT_TRUE (component->selectedSongDirectory().empty());
    EXPECT_EQ (component->bpmText(), juce::String (juce::CharPointer_UTF8 ("BPM \xe2\x80\x94")));
    // With no take file at all, the toggled take is Latest Edit, not Master.
    EXPECT_EQ (toggledTake(), static_cast<int> (Take::latestEdit)) << "no take file: the selection falls to Latest Edit";

    // With no library, only choosing a library, refreshing, checking for updates, the song list
    // and connecting are enabled. Every control that acts on a song or on capture stays off.
    expectEnabled ({ { "libraryButton", true }, { "refreshButton", true }, { "checkUpdatesButton", true }, { "songChoice", true },
                     { "connectButton", true }, { "addMasterButton", false }, { "pauseButton", false }, { "resetEditsButton", false },
                     { "songManagerButton", false }, { "playButton", false }, { "stopButton", false }, { "rewindButton", false },
                     { "forwardButton", false }, { "loopButton", false }, { "revealButton", false }, { "alertButton", false },
                     { "takeButton0", false }, { "takeButton1", false }, { "takeButton2", false }, { "deleteButton0", false },
                     { "deleteButton1", false }, { "deleteButton2", false }, { "timeline0", false } });

    const auto image = snapshotImage();
    EXPECT_TRUE (pixelIs (image, 51, 180, onPanel (Palette::warn, 0.95f), 4)) << "bridge dot";
    EXPECT_TRUE (pixelIs (image, 51, 215, onPanel (Palette::warn, 0.95f), 4)) << "cloud dot";
    EXPECT_TRUE (pixelIs (image, 59, 78, Palette::accent)) << "the logo disc below the mark";
    EXPECT_TRUE (pixelIs (image, 59, 51, juce::Colours::white, 24)) << "the mark's middle bar";
    EXPECT_TRUE (pixelIs (image, 5, 845, Palette::background));
}

TEST_F (StudioComponentTest, PausedWithoutLibraryShowsSetupInThePausedColour)
{
    open (false);
    // The refresh runs right after setPaused, so the assertions below see the paused state.
    state->setPaused (true);
    component->refresh();

    EXPECT_EQ (component->statusTitle(), "Setup needed");
    // The title stays the same, but paused turns it from warn to latestEditColour. The pause
    // button shows RESUME while it is still disabled.
    EXPECT_EQ (component->statusColour(), Palette::latestEditColour);
    EXPECT_EQ (button ("pauseButton").getButtonText(), "RESUME");
    EXPECT_EQ (button ("pauseButton").getTooltip(), "Resume capture");
    EXPECT_FALSE (button ("pauseButton").isEnabled());
}

TEST_F (StudioComponentTest, MasterOnlySongSelectsTheMasterAndWaitsForMixes)
{
    const auto song = makeSong ("Demo", 0x11);
    writeWave (song / "Master" / "Demo master.wav", 2.5, 0.5f);
    // A tempo of 97.25 is shown with both decimals, as "97.25 BPM".
    tolv::studio::saveTimingMetadata (song, { 97.25, 4, 4 });
    open();
    refresh();

    EXPECT_EQ (label().getText(), juce::String (library.string()));
    EXPECT_EQ (label().getTooltip(), juce::String (library.string()));
    EXPECT_EQ (button ("libraryButton").getButtonText(), "CHANGE");
    EXPECT_EQ (component->selectedSongDirectory(), song);
    EXPECT_EQ (component->selectedSongTitle(), "Demo");
    EXPECT_EQ (songChoice().getText(), "Demo");
    EXPECT_EQ (component->bpmText(), "97.25 BPM");
    EXPECT_EQ (toggledTake(), static_cast<int> (Take::master));
    EXPECT_EQ (component->takeTimeText (Take::master), "0:00 / 0:02");
    EXPECT_EQ (component->statusTitle(), "Disconnected");

    // Only the Master file exists, so only its take button, timeline and delete button are
    // enabled. The transport works on it, but stop stays off until playback starts.
    expectEnabled ({ { "addMasterButton", true }, { "pauseButton", true }, { "songManagerButton", true }, { "playButton", true },
                     { "rewindButton", true }, { "forwardButton", true }, { "loopButton", true }, { "revealButton", true },
                     { "stopButton", false }, { "alertButton", false }, { "resetEditsButton", false },
                     { "takeButton0", true }, { "takeButton1", false }, { "takeButton2", false }, { "timeline0", true },
                     { "timeline1", false }, { "deleteButton0", true }, { "deleteButton1", false }, { "deleteButton2", false } });

    // These text colours are set even on disabled buttons: the alert button follows Master, and
    // Full Mix's delete button keeps its own colour.
    EXPECT_EQ (button ("alertButton").findColour (juce::TextButton::textColourOffId), Palette::masterColour);
    EXPECT_EQ (button ("deleteButton1").findColour (juce::TextButton::textColourOffId), Palette::fullMixColour);
    EXPECT_EQ (button ("deleteButton0").getTooltip(), "Permanently delete the Master version");

    // The selected row has its take's tint and a strip at its left edge.
    const auto image = snapshotImage();
    // Tint is Master at 7% on the panel. The strip is Master at 90% drawn over that tint, which is
    // why the expected strip colour starts from tint.
    const auto tint = onPanel (Palette::masterColour, 0.07f);
    EXPECT_TRUE (pixelIs (image, 40, 350, tint.overlaidWith (Palette::masterColour.withAlpha (0.9f)), 3)) << "strip";
    EXPECT_TRUE (pixelIs (image, 45, 316, tint, 3)) << "row tint";
    EXPECT_TRUE (pixelIs (image, 45, 400, Palette::panel, 3)) << "the Full Mix row is not selected";
}

// Each case chooses a take with one set of files, then changes the files. The choice is kept while
// its file exists; otherwise it falls to Master, then Full Mix, then Latest Edit. For example,
// "mfe" with Master chosen, then "fe": Master is gone, so Full Mix is toggled.
TEST_F (StudioComponentTest, TakeChoiceFallsBackInTheOrderMasterFullMixLatestEdit)
{
    struct Case
    {
        const char* files;       // m: master, f: full mix, e: latest edit
        Take chosenFirst;        // the user's choice before the files change
        const char* filesAfter;
        Take expected;
    };

    const Case cases[] {
        { "mfe", Take::fullMix, "mfe", Take::fullMix },
        { "mfe", Take::latestEdit, "mfe", Take::latestEdit },
        { "fe", Take::fullMix, "e", Take::latestEdit },
        { "mfe", Take::latestEdit, "mf", Take::master },
        { "fe", Take::latestEdit, "f", Take::fullMix },
        { "mfe", Take::master, "fe", Take::fullMix },
        { "e", Take::latestEdit, "", Take::latestEdit },
    };

    const auto song = makeSong ("Choice", 0x22);
    const auto master = song / "Master" / "Choice.wav";
    open();

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.files) + " -> " + c.filesAfter);
        // Removes the files whose letters are absent and writes the missing ones. Files already
        // present are left untouched, then the window refreshes.
        const auto place = [&] (const std::string& files) {
            for (const auto& [letter, file] : { std::pair { 'm', master }, std::pair { 'f', tolv::studio::latestFullMixPath (song) },
                                                std::pair { 'e', tolv::studio::latestEditsPath (song) } })
            {
                if (files.find (letter) == std::string::npos)
                    fs::remove (file);
                else if (! fs::exists (file))
                    writeWave (file, 0.5, 0.25f);
            }
            refresh();
        };

        // The file set is placed before selectTake, so the chosen take exists when it is chosen.
        // The check right after the choice confirms that before the files change.
        place (c.files);
        component->selectTake (c.chosenFirst);
        EXPECT_EQ (toggledTake(), static_cast<int> (c.chosenFirst));
        place (c.filesAfter);
        EXPECT_EQ (toggledTake(), static_cast<int> (c.expected));
    }
}

TEST_F (StudioComponentTest, LiveSongIsFollowedOnceThenTheUsersChoiceStands)
{
    const auto other = makeSong ("Another", 0x33);
    open();
    startPlayer ("Live", songHex, "sleep 600000");
    // waitFor takes a predicate over the state's snapshot; the window is checked only once the
    // player's song is seen.
    ASSERT_TRUE (waitFor ([] (const auto& s) { return s.liveSongDirectories.size() == 1; }));
    component->refresh(); // before the state's own re-listing has seen the new song folder

    const auto live = state->snapshot().liveSongDirectories.front();
    EXPECT_EQ (component->selectedSongDirectory(), live) << "one open song is followed";
    EXPECT_EQ (component->statusTitle(), "Connected");
    EXPECT_EQ (component->statusDetail(), "Ready for DAW playback");
    EXPECT_EQ (component->statusColour(), Palette::good);
    EXPECT_EQ (songChoice().getNumItems(), 2);

    // The user's choice stands while the same song stays open.
    songChoice().setSelectedItemIndex (0, juce::sendNotificationSync); // "Another" sorts first
    // Following the open song happens once. Two refreshes in a row must both leave the user's
    // choice in place.
    for (int i = 0; i < 2; ++i)
    {
        refresh();
        EXPECT_EQ (component->selectedSongDirectory(), other);
    }
    ASSERT_EQ (songChoice().getText(), "Another");

    // A second open song: nothing is followed, the choice still stands.
    startPlayer ("Second", "fedcba9876543210fedcba9876543210", "sleep 600000");
    ASSERT_TRUE (waitFor ([] (const auto& s) { return s.liveSongDirectories.size() == 2; }));
    refresh();
    EXPECT_EQ (component->selectedSongDirectory(), other);

    // Back to one open song: it is followed again, once.
    players.pop_back();
    ASSERT_TRUE (waitFor ([] (const auto& s) { return s.liveSongDirectories.size() == 1; }));
    refresh();
    EXPECT_EQ (component->selectedSongDirectory(), live);

    // The newest activity has the accent dot, the older ones the muted one.
    ASSERT_GE (state->activities().size(), 2u);
    const auto image = snapshotImage();
    EXPECT_TRUE (pixelIs (image, 52, 689, onPanel (Palette::accent, 0.85f), 4));
    EXPECT_TRUE (pixelIs (image, 52, 716, Palette::textMuted, 4));
}

TEST_F (StudioComponentTest, CapturingSongIsShownAndProtected)
{
    const auto other = makeSong ("Another", 0x44);
    writeWave (tolv::studio::latestFullMixPath (other), 0.5, 0.25f);
    writeWave (tolv::studio::latestEditsPath (other), 0.5, 0.25f);
    open();
    startPlayer ("Night", songHex, "play 0 4800000 7");
    // Waits until exactly one capture is running. Only then are the selection and the Capturing
    // status set.
    ASSERT_TRUE (waitFor ([] (const auto& s) { return s.capturingCount == 1; }));
    refresh();

    const auto snapshot = state->snapshot();
    EXPECT_EQ (component->selectedSongDirectory(), snapshot.currentSongDirectory);
    EXPECT_EQ (component->statusTitle(), "Capturing");
    EXPECT_EQ (component->statusDetail(), juce::String (snapshot.currentSongLabel));
    EXPECT_EQ (component->statusColour(), Palette::good);
    // The BPM shown is the capturing song's, not one saved with the song in the library.
    EXPECT_EQ (component->bpmText(), "240 BPM");

    // Choosing the song with both mixes: its versions cannot be deleted or reset while capturing.
    songChoice().setSelectedItemIndex (0, juce::sendNotificationSync);
    refresh();
    ASSERT_EQ (component->selectedSongDirectory(), other);
    // The other song has Full Mix and Latest Edit, so its takes can be chosen and played. Deleting
    // and resetting stay off while any capture runs.
    expectEnabled ({ { "takeButton1", true }, { "deleteButton1", false }, { "deleteButton2", false }, { "resetEditsButton", false },
                     { "playButton", true } });

    const auto image = snapshotImage();
    EXPECT_TRUE (pixelIs (image, 51, 180, onPanel (Palette::good, 0.95f), 4)) << "bridge dot";
}

// A second studio of the user, while the first captures the song that the DAW plays: the bridge
// row says so instead of asking for a Bridge that is open, and both it and the activity list show
// the whole reason, on two lines.
TEST_F (StudioComponentTest, ASongThatAnotherStudioCapturesIsSaidWholeInTheBridgeRowAndTheActivityList)
{
    const auto otherLibrary = folder.path() / "Other Library";
    fs::create_directories (otherLibrary);
    const auto otherLog = folder.path() / "other studio.log";
    // A second studio process runs with its own library and writes its output to otherLog. The
    // wait below up to 20 seconds for its line saying it holds the Night bridge.
    tolv::studio::test::ChildProgram otherStudio ({ TOLV_CAPTURE_STUDIO_HOST, otherLibrary.string() }, otherLog);
    startPlayer ("Night", songHex, "sleep 600000");
    ASSERT_TRUE (tolv::studio::test::waitUntil ([&] {
        return tolv::studio::test::readFile (otherLog).find ("Bridge connected / Night (240517)\n") != std::string::npos;
    }, std::chrono::seconds (20))) << "the other studio holds the song's ring";

    open();
    // The exact text expected in the snapshot, in the bridge row's detail and in the newest
    // activity.
    const std::string why = "Night (240517) is captured by another DRAVLIN studio running for you: its passes go to that "
                            "studio's library, not to this one";
    ASSERT_TRUE (waitFor ([] (const auto& s) { return ! s.heldElsewhere.empty(); }));
    refresh();
    EXPECT_EQ (state->snapshot().heldElsewhere, std::vector<std::string> { why });
    EXPECT_EQ (component->statusTitle(), "Another studio");
    EXPECT_EQ (component->statusDetail().toStdString(), why);
    EXPECT_EQ (component->statusColour(), Palette::latestEditColour);
    ASSERT_FALSE (state->activities().empty());
    EXPECT_EQ (state->activities().front().title, "Bridge held by another studio");
    EXPECT_EQ (state->activities().front().detail, why);

    // Both details take two lines, above and below where one line sits: in the bridge row (a
    // line centred at 180) and in the newest entry of the activity list (centred at 689).
    const auto image = snapshotImage();
    // Writes the snapshot as a PNG under the current folder's screenshots folder. Any older file
    // is deleted first; nothing below reads it back.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots/held-by-another-studio.png");
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat().writeImageToStream (image, out);
    // Counts the pixels in the rectangle from (left, top), width wide and down to bottom, that are
    // close to the muted text colour but not to the panel. That picks out the detail's text rather
    // than the background.
    const auto textIn = [&image] (int left, int top, int width, int bottom) {
        return countPixels (image.getClippedImage ({ left, top, width, bottom - top }),
                            [] (juce::Colour c) { return near (c, Palette::textMuted, 60) && ! near (c, Palette::panel, 12); });
    };
    EXPECT_GT (textIn (298, 169, 382, 175), 150) << "the bridge row's first line";
    EXPECT_GT (textIn (298, 185, 382, 191), 150) << "the bridge row's second line";
    // Counts every pixel that differs from the panel in a band 405 wide from column 315, between
    // top and bottom.
    const auto inkIn = [&image] (int top, int bottom) {
        return countPixels (image.getClippedImage ({ 315, top, 405, bottom - top }), [] (juce::Colour c) { return ! near (c, Palette::panel, 12); });
    };
    EXPECT_GT (inkIn (680, 684), 300) << "the activity's first line";
    EXPECT_LT (inkIn (689, 690), 40) << "apart from the second, where one line would lie";
    EXPECT_GT (inkIn (692, 697), 300) << "the activity's second line";
    EXPECT_TRUE (pixelIs (image, 51, 180, onPanel (Palette::latestEditColour, 0.95f), 4)) << "bridge dot";
}

TEST_F (StudioComponentTest, FullStorageDisablesPauseAndResetAndSaysWhy)
{
    // A sparse file in a song counts at its full size: the library is over its 25 GiB budget.
    const auto song = makeSong ("Full", 0x55);
    writeWave (tolv::studio::latestFullMixPath (song), 0.5, 0.25f);
    writeWave (tolv::studio::latestEditsPath (song), 0.5, 0.25f);
    {
        std::ofstream filler (song / "filler.bin", std::ios::binary);
    }
    // 26 << 30 bytes is 26 GiB, above the 25 GiB budget, while the file stays sparse on disk.
    fs::resize_file (song / "filler.bin", std::uintmax_t { 26 } << 30);
    open();
    ASSERT_TRUE (waitFor ([] (const auto& s) { return s.storageFull; }));
    refresh();

    EXPECT_EQ (button ("pauseButton").getButtonText(), "!");
    EXPECT_EQ (button ("pauseButton").getTooltip(), "Capture paused because storage is full");
    EXPECT_EQ (component->statusTitle(), "Problem");
    EXPECT_EQ (component->statusDetail(), juce::String (juce::CharPointer_UTF8 ("Storage budget reached \xe2\x80\x94 capture paused")));
    EXPECT_EQ (component->statusColour(), Palette::warn);
    // Pause and reset are off while the storage is full. Deleting a version and adding a master
    // stay on, as ways to free the budget.
    expectEnabled ({ { "pauseButton", false }, { "resetEditsButton", false }, { "deleteButton1", true }, { "addMasterButton", true } });
}

TEST_F (StudioComponentTest, AMissingLibraryIsSaidInTheBridgeRowOnTwoLinesUntilItIsBack)
{
    open();
    // The component is dropped before the state it shows. The folder is then removed, so the new
    // state finds it missing from the start.
    component.reset();
    state.reset();
    fs::remove_all (library);
    open (false);

    EXPECT_EQ (label().getText().toStdString(), library.string()) << "the choice is kept";
    EXPECT_EQ (component->statusTitle(), "Problem");
    EXPECT_EQ (component->statusDetail().toStdString(),
               "The library folder " + library.string() + " is not available. DRAVLIN starts capturing as soon as it is "
               "back; connect its drive or choose another folder. (No such file or directory)");
    EXPECT_EQ (component->statusColour(), Palette::warn);

    // The detail takes two lines of the row, above and below where one line sits (rows 176 to 184),
    // and the cloud row's one line stays where it was.
    const auto image = snapshotImage();
    // Same colour test as the held-by-another-studio case, over the full width of the status rows'
    // text from column 298.
    const auto textIn = [&image] (int top, int bottom)
    {
        return countPixels (image.getClippedImage ({ 298, top, 382, bottom - top }),
                            [] (juce::Colour c) { return near (c, Palette::textMuted, 60) && ! near (c, Palette::panel, 12); });
    };
    EXPECT_GT (textIn (169, 175), 150) << "first line";
    EXPECT_GT (textIn (185, 191), 150) << "second line";
    EXPECT_GT (textIn (210, 220), 150) << "the cloud row's line";
    // No text above or below the cloud row's line, so its single line stays centred.
    EXPECT_EQ (textIn (200, 210) + textIn (220, 233), 0) << "the cloud row's line, centred on its row";

    // REFRESH finds the folder again.
    fs::create_directories (library);
    button ("refreshButton").triggerClick();
    // Clicking REFRESH works through the message loop, so messages are pumped until the state has
    // found the library again.
    ASSERT_TRUE (tolv::app::test::pumpMessagesUntil ([this] { return state->hasLibrary(); }));
    component->refresh();
    EXPECT_EQ (component->statusTitle(), "Disconnected");
}

TEST_F (StudioComponentTest, ALibraryThatGoesWhileTheStudioRunsIsSaidOnceInPlainWordsAndClearsWhenItIsBack)
{
    makeSong ("Night", 0x11);
    open();
    // Waits until the worker is running and has measured storage once, so the library disappears
    // during operation rather than before startup.
    ASSERT_TRUE (waitFor ([] (const auto& s) { return s.running && s.storage.availableBytes != 0; }));

    const auto aside = folder.path() / "Moved away";
    fs::rename (library, aside);
    const auto gone = "The library folder " + library.string() + " is not available. DRAVLIN starts capturing as soon as "
                      "it is back; connect its drive or choose another folder. (No such file or directory)";
    ASSERT_TRUE (waitFor ([&] (const auto& s) { return s.errorMessage == gone; })) << state->snapshot().errorMessage;
    refresh();
    EXPECT_EQ (component->statusTitle(), "Problem");
    EXPECT_EQ (component->statusDetail().toStdString(), gone);
    EXPECT_EQ (component->statusColour(), Palette::warn);

    // Longer than the worker's storage period: a problem it would repeat, it has.
    std::this_thread::sleep_for (std::chrono::milliseconds (2500));
    // Collects every Problem activity as "title / detail", so a repeated report shows up as a
    // second entry.
    const auto problems = [this]
    {
        std::vector<std::string> titles;
        for (const auto& activity : state->activities())
            if (activity.kind == tolv::studio::ActivityKind::Problem)
                titles.push_back (activity.title + " / " + activity.detail);
        return titles;
    };
    // After 2.5 seconds the missing library is listed once, not once per check.
    EXPECT_EQ (problems(), std::vector<std::string> { "Library not available / " + gone });

    // Back in its place: the row clears without a restart, a REFRESH or a pass.
    fs::rename (aside, library);
    ASSERT_TRUE (waitFor ([] (const auto& s) { return s.errorMessage.empty(); })) << state->snapshot().errorMessage;
    refresh();
    EXPECT_EQ (component->statusTitle(), "Disconnected");
    // Recovery clears the status row but adds no Problem entry, and the one before stays.
    EXPECT_EQ (problems().size(), 1u);
}

TEST_F (StudioComponentTest, EveryButtonTextShowsWholeInItsFont)
{
    makeSong ("Song", 0x66);
    open();
    refresh();

    // Every text a button of the window can carry, by button; the others draw icons.
    const std::map<juce::String, juce::StringArray> texts {
        { "libraryButton", { "CHANGE", "CHOOSE" } },
        { "pauseButton", { "!" } },
        { "resetEditsButton", { "RESET LATEST EDITS" } },
        { "connectButton", { "CONNECT ORBALIN", "ORBALIN CONNECTED" } },
        { "addMasterButton", { "ADD MASTER" } },
        { "refreshButton", { "REFRESH" } },
        { "checkUpdatesButton", { "CHECK UPDATES", "CHECKING...", "UPDATE AVAILABLE", "UP TO DATE", "NO RELEASE YET", "COULDN'T CHECK" } },
        { "takeButton0", { "Master" } },
        { "takeButton1", { "Latest Full Mix" } },
        { "takeButton2", { "Latest Edit" } },
        { "songManagerButton", { "SONG MANAGER" } },
        { "revealButton", { "SHOW IN FOLDER" } },
    };
    // Buttons whose current text is one of these are skipped, as the comment above says they draw
    // icons.
    const juce::StringArray icons { "PAUSE", "PLAY", "STOP", "-5s", "+5s", "LOOP", "ALERT", "DELETE VERSION" };

    // Only the component's direct children are checked. Every other text button must be listed in
    // texts, and each of its texts is set and measured in turn.
    for (auto* child : component->getChildren())
    {
        auto* textButton = dynamic_cast<juce::TextButton*> (child);
        if (textButton == nullptr || icons.contains (textButton->getButtonText()))
            continue;
        const auto id = textButton->getComponentID();
        // A new text button with no entry in texts fails here, rather than going unchecked.
        ASSERT_TRUE (texts.count (id) == 1) << "no texts listed for " << id;
        for (const auto& text : texts.at (id))
        {
            textButton->setButtonText (text);
            EXPECT_TRUE (textShowsWhole (*textButton)) << id;
        }
    }

    // The song manager's buttons, with as many songs ticked as anyone would.
    SongManagerPanel manager (*state, {});
    auto* saveName = textButtonIn (manager, "SAVE NAME");
    ASSERT_NE (saveName, nullptr);
    EXPECT_TRUE (textShowsWhole (*saveName));
    for (const auto* id : { "close", "deleteSelected" })
    {
        auto& managerButton = *dynamic_cast<juce::TextButton*> (manager.findChildWithID (id));
        EXPECT_TRUE (textShowsWhole (managerButton)) << id;
    }
    auto& deleteSelected = *dynamic_cast<juce::TextButton*> (manager.findChildWithID ("deleteSelected"));
    // A five-digit count stands for the longest label the delete button is expected to carry.
    deleteSelected.setButtonText ("DELETE SELECTED (10000)");
    EXPECT_TRUE (textShowsWhole (deleteSelected));
    // The look-and-feel gives an 11-point font for a button 32 high, the same font as the window's
    // buttons.
    EXPECT_EQ (deleteSelected.getLookAndFeel().getTextButtonFont (deleteSelected, 32).getHeight(), 11.0f) << "the window's font";

    // The update prompt's, in the window's look-and-feel.
    StudioComponent::TOLVLookAndFeel windowLook;
    // Built with windowLook, so the prompt's buttons are measured in the window's fonts. The
    // version and link arguments only fill the prompt.
    UpdatePromptComponent prompt (windowLook, {}, "0.1.0", 18, { "0.2.0", 19, "https://example.com/d", "https://example.com/n", "" });
    for (const auto* text : { "DOWNLOAD UPDATE", "RELEASE NOTES", "LATER" })
    {
        auto* promptButton = textButtonIn (prompt, text);
        ASSERT_NE (promptButton, nullptr) << text;
        EXPECT_TRUE (textShowsWhole (*promptButton));
    }
}

} // namespace
