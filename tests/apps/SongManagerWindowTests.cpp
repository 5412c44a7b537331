// The song manager as users meet it: opened from the window's SONG MANAGER button on a display of
// the test's own, clicked and typed into through xdotool, the screen read back with ImageMagick
// and kept in the build folder; songs open in a DAW come from bridge stand-ins.

#include "Palette.h"
#include "SongManagerPanel.h"
#include "StudioDialogFixture.h"
#include "TakeTestSupport.h"
#include "UserFolders.h"
#include "WindowTestSupport.h"

namespace
{

using namespace tolv::app::test;
using tolv::studio::test::readFile;
namespace fs = std::filesystem;

// Adds the steps that open the manager and find its controls by component ID. dialog holds the
// manager's window between calls, so control() and the row helpers need openManager() first.
class SongManagerWindowTest : public StudioDialogTest
{
protected:
    /** Clicks SONG MANAGER and waits until the manager is on screen. */
    SongManagerPanel* openManager()
    {
        refresh();
        button ("songManagerButton").triggerClick();
        // dialog is assigned inside the predicate, so it holds whatever window was found at the
        // last poll.
        pumpMessagesUntil ([&] { return (dialog = findWindow<juce::DialogWindow>()) != nullptr && dialog->isShowing(); });
        // Gives null when no dialog turned up or its content is not a SongManagerPanel; the tests
        // catch that with ASSERT_NE.
        return dialog == nullptr ? nullptr : dynamic_cast<SongManagerPanel*> (dialog->getContentComponent());
    }

    template <typename ComponentType>
    ComponentType& control (const juce::String& id) const
    {
        // Searches the dialog's whole component tree for the first component of this type with a
        // matching ID. Throwing instead of returning null turns a row that does not exist into an
        // error in the test.
        auto* found = findInside<ComponentType> (*dialog, [&] (ComponentType& c) { return c.getComponentID() == id; });
        if (found == nullptr)
            throw std::logic_error ("no control " + id.toStdString());
        return *found;
    }

    // Row controls carry IDs made of a prefix and the zero-based row number, so row 2's tick is
    // select2 and its name field is name2.
    juce::ToggleButton& tick (int row) const { return control<juce::ToggleButton> ("select" + juce::String (row)); }
    juce::TextEditor& nameField (int row) const { return control<juce::TextEditor> ("name" + juce::String (row)); }
    juce::Label& openLabel (int row) const { return control<juce::Label> ("open" + juce::String (row)); }
    juce::Button& deleteSelected() const { return control<juce::Button> ("deleteSelected"); }

    /** Clicks the control's centre with the pointer and waits until the click has arrived. */
    void click (juce::Component& target, const std::function<bool()>& arrived)
    {
        // ASSERT_TRUE inside a helper returns only from the helper, not from the test that called
        // it.
        ASSERT_TRUE (clickAt (target.getScreenBounds().getCentre()));
        ASSERT_TRUE (pumpMessagesUntil (arrived));
    }

    juce::Image shot (const juce::String& name)
    {
        // Shots go to a screenshots folder under the working directory, named song-manager-
        // followed by the given name and .png.
        const auto folderForShots = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots");
        folderForShots.createDirectory();
        return screenshot (folderForShots.getChildFile ("song-manager-" + name + ".png"));
    }

    // Set by openManager(); the row helpers dereference it.
    juce::DialogWindow* dialog = nullptr;
};

/** Counts the blocks with sound the device renders, and those among them rendered once the song
    folder was gone. The device is closed before playback counts as stopped, so a block that is
    counted has ended before the stop returned. */
class SongFolderWatchingTap final : public tolv::app::VirtualAudioTap
{
public:
    explicit SongFolderWatchingTap (fs::path songFolder) : folder (std::move (songFolder)) {}

    void blockRendered (const float* const* channels, int, int numSamples) override
    {
        // A block counts only if some sample on the first channel is not zero.
        if (std::all_of (channels[0], channels[0] + numSamples, [] (float sample) { return sample == 0.0f; }))
            return;
        // With the error_code overload, exists() does not throw from the render callback; an error
        // reads as the folder being gone.
        std::error_code error;
        if (! fs::exists (folder, error))
            soundingWithoutFolder.fetch_add (1);
        sounding.fetch_add (1);
    }

    const fs::path folder;
    // Atomic so the test can read the counts while blocks are still being counted.
    std::atomic<long> sounding { 0 }, soundingWithoutFolder { 0 };
};

TEST_F (SongManagerWindowTest, ASongOpenInTheDawCannotBeTickedAndSelectAllSkipsIt)
{
    makeSong ("Alpha", 0x11);
    makeSong ("Beta", 0x22);
    show();
    startPlayer ("Live", songHex, "sleep 600000");
    // Waiting until the studio lists exactly one live song makes sure that song already counts as
    // open when the manager builds its rows.
    ASSERT_TRUE (waitFor ([] (const auto& s) { return s.liveSongDirectories.size() == 1; }));
    auto* panel = openManager();
    ASSERT_NE (panel, nullptr);

    // Listed by name: Alpha, Beta, Live.
    EXPECT_EQ (dialog->getName(), "DRAVLIN Song Manager");
    EXPECT_EQ (nameField (2).getText(), "Live");
    EXPECT_FALSE (tick (2).isEnabled());
    EXPECT_EQ (tick (2).getTooltip(), "Close this song in your DAW before deleting it");
    EXPECT_EQ (openLabel (2).getText(), "OPEN IN DAW");
    for (int row : { 0, 1 })
    {
        EXPECT_TRUE (tick (row).isEnabled());
        EXPECT_EQ (tick (row).getTooltip(), "Select for deletion");
        EXPECT_EQ (openLabel (row).getText(), "");
    }
    EXPECT_FALSE (deleteSelected().isEnabled());

    // SELECT ALL ticks only the enabled rows, so the button counts 2 of the 3 songs.
    click (control<juce::ToggleButton> ("selectAll"), [&] { return deleteSelected().isEnabled(); });
    EXPECT_TRUE (tick (0).getToggleState());
    EXPECT_TRUE (tick (1).getToggleState());
    EXPECT_FALSE (tick (2).getToggleState());
    EXPECT_EQ (deleteSelected().getButtonText(), "DELETE SELECTED (2)");

    // The screen as the user sees it, checked once by eye; these probes guard it.
    const auto origin = panel->getScreenPosition();
    juce::Image screen;
    // Screenshots are retaken until the pixel 600 px right and 30 px down from the panel has the
    // background colour, that is, until the panel has been painted.
    ASSERT_TRUE (pumpMessagesUntil ([&] {
        screen = shot ("live-song");
        return screen.isValid() && near (screen.getPixelAt (origin.x + 600, origin.y + 30), Palette::background);
    }));
    // The two rules sit 77 px below the panel's top and 67 px above its bottom.
    EXPECT_TRUE (pixelIs (screen, origin.x + 400, origin.y + 77, Palette::border));              // the upper rule
    EXPECT_TRUE (pixelIs (screen, origin.x + 400, origin.y + panel->getHeight() - 67, Palette::border));
    // Probes 9 px right and 14 px down from SELECT ALL's top-left, where the accent ink of its box
    // is expected; the row boxes are probed one pixel lower, at 15.
    const auto selectAllBox = control<juce::ToggleButton> ("selectAll").getScreenPosition() + juce::Point<int> (9, 7 + 3 + 4);
    EXPECT_TRUE (pixelIs (screen, selectAllBox.x, selectAllBox.y, Palette::accent)) << "SELECT ALL drawn as the rows' boxes";
    for (int row : { 0, 1 })
    {
        const auto box = tick (row).getScreenPosition() + juce::Point<int> (9, 8 + 3 + 4);
        EXPECT_TRUE (pixelIs (screen, box.x, box.y, Palette::accent)) << "the tick of row " << row;
    }
    const auto liveBox = tick (2).getScreenPosition() + juce::Point<int> (9, 8 + 3 + 4);
    // The disabled box of the open song must show no accent ink at the same spot.
    EXPECT_FALSE (near (screen.getPixelAt (liveBox.x, liveBox.y), Palette::accent));
    // A point 8 px in from the field's right edge and 17 px down.
    const auto field = nameField (0).getScreenPosition() + juce::Point<int> (nameField (0).getWidth() - 8, 17);
    EXPECT_TRUE (pixelIs (screen, field.x, field.y, Palette::panel));
    EXPECT_GT (countOpaque (screen.getClippedImage (control<juce::Label> ("open2").getScreenBounds()), Palette::latestEditColour, 40), 10)
        << "OPEN IN DAW in the Latest Edit colour";
}

TEST_F (SongManagerWindowTest, WhileAnythingIsCapturedNoSongCanBeTicked)
{
    makeSong ("Alpha", 0x11);
    show();
    startPlayer ("Night", songHex, "play 0 4800000 7");
    ASSERT_TRUE (waitFor ([] (const auto& s) { return s.capturingCount == 1; }));
    ASSERT_NE (openManager(), nullptr);

    // While capture runs both ticks are disabled.
    EXPECT_FALSE (tick (0).isEnabled());
    EXPECT_FALSE (tick (1).isEnabled());
    // The tooltip stays the ordinary one, unlike the tooltip on a song open in the DAW.
    EXPECT_EQ (tick (0).getTooltip(), "Select for deletion");
}

TEST_F (SongManagerWindowTest, ReturnInANameFieldRenamesTheSongFolderAndTheCatalog)
{
    const auto song = makeSong ("Alpha", 0x11);
    show();
    ASSERT_NE (openManager(), nullptr);

    click (nameField (0), [&] { return nameField (0).hasKeyboardFocus (true); });
    // ctrl+a selects the old name, so the typed text replaces it.
    ASSERT_EQ (runWhilePumping ({ "xdotool", "key", "ctrl+a", "type", "Sunrise" }), 0);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return nameField (0).getText() == "Sunrise"; })) << nameField (0).getText();
    // Return is sent only after the typed text has been seen in the field, so the rename commits
    // the whole new name.
    ASSERT_EQ (runWhilePumping ({ "xdotool", "key", "Return" }), 0);

    // The rename keeps the date part of the folder name and changes only the name before it.
    const auto renamed = library / "Sunrise (240517)";
    ASSERT_TRUE (pumpMessagesUntil ([&] { return fs::is_directory (renamed); }));
    EXPECT_FALSE (fs::exists (song));
    // The catalog's name column is bounded by TABs, so a match on TAB Sunrise TAB is a whole name
    // and not part of one.
    EXPECT_NE (readFile (tolv::app::songIdentityCatalogFile()).find ("\tSunrise\t"), std::string::npos);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return nameField (0).getText() == "Sunrise"; }));
    EXPECT_EQ (component->selectedSongDirectory(), renamed) << "the window picks the renamed song";
}

TEST_F (SongManagerWindowTest, BulkDeletionDeletesWhatItCanAndNamesEachFailure)
{
    const auto alpha = makeSong ("Alpha", 0x11);
    const auto beta = makeSong ("Beta", 0x22);
    const auto gamma = makeSong ("Gamma", 0x33);
    show();
    ASSERT_NE (openManager(), nullptr);

    click (tick (0), [&] { return tick (0).getToggleState(); });
    EXPECT_EQ (deleteSelected().getButtonText(), "DELETE SELECTED (1)");
    click (tick (1), [&] { return tick (1).getToggleState(); });
    EXPECT_EQ (deleteSelected().getButtonText(), "DELETE SELECTED (2)");

    // Beta goes away by hand while the manager is open.
    fs::remove_all (beta);

    deleteSelected().triggerClick();
    auto* confirmation = waitForAlert ("Delete selected songs?");
    ASSERT_NE (confirmation, nullptr);
    // The confirmation counts the songs and then, after a blank line, lists their names one per
    // line.
    EXPECT_EQ (messageOf (*confirmation),
               "This permanently removes 2 songs, all local mixes, and their ORBALIN entries. This cannot be undone.\n\n"
               "Alpha\nBeta");
    ASSERT_TRUE (answerAlert (*confirmation, "Delete permanently"));

    auto* failures = waitForAlert ("Some songs were not deleted");
    ASSERT_NE (failures, nullptr);
    // The failure names the song by its folder, together with the error its deletion gave.
    EXPECT_EQ (messageOf (*failures), "Beta (240517): The selected DRAVLIN song is unavailable");
    ASSERT_TRUE (answerAlert (*failures, "OK"));

    EXPECT_FALSE (fs::exists (alpha));
    EXPECT_FALSE (fs::exists (beta)) << "never recreated";
    EXPECT_TRUE (fs::is_regular_file (gamma / ".tolv-song-id"));
    EXPECT_EQ (nameField (0).getText(), "Gamma") << "the rows are rebuilt";
    EXPECT_FALSE (deleteSelected().isEnabled());
    // The window's own selection moves to the song that remains.
    EXPECT_EQ (component->selectedSongDirectory(), gamma);
}

TEST_F (SongManagerWindowTest, DeletingTheSongThatPlaysStopsItBeforeItsFolderGoes)
{
    const auto alpha = makeSong ("Alpha", 0x11);
    const auto beta = makeSong ("Beta", 0x22);
    // A 3-second full mix gives the transport something to play in Alpha.
    writeTake (tolv::studio::latestFullMixPath (alpha), 3.0);
    const auto tap = std::make_shared<SongFolderWatchingTap> (alpha);
    show();
    // Routes playback to a virtual output whose blocks pass through the tap, so its counts grow as
    // audio renders.
    StudioComponentTestAccess::useVirtualOutput (*component, playbackRate, playbackBlock, tap);
    refresh();
    ASSERT_EQ (component->selectedSongDirectory(), alpha);
    component->selectTake (StudioComponent::Take::fullMix);
    button ("playButton").triggerClick();
    // More than 3 sounding blocks show that playback is under way before the deletion starts.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return tap->sounding > 3; }));

    ASSERT_NE (openManager(), nullptr);
    click (tick (0), [&] { return tick (0).getToggleState(); });
    deleteSelected().triggerClick();
    auto* confirmation = waitForAlert ("Delete selected songs?");
    ASSERT_NE (confirmation, nullptr);
    // The stop has to come after the user confirms, not when the dialog opens.
    EXPECT_TRUE (StudioComponentTestAccess::transportPlaying (*component)) << "the song plays while the user decides";
    ASSERT_TRUE (answerAlert (*confirmation, "Delete permanently"));

    EXPECT_FALSE (fs::exists (alpha));
    EXPECT_EQ (tap->soundingWithoutFolder.load(), 0) << "the song played on after its folder went";
    EXPECT_FALSE (StudioComponentTestAccess::transportPlaying (*component));
    EXPECT_FALSE (StudioComponentTestAccess::hasDevice (*component));
    EXPECT_EQ (nameField (0).getText(), "Beta");
    EXPECT_EQ (component->selectedSongDirectory(), beta);
}

TEST_F (SongManagerWindowTest, OneTickedSongIsSpokenOfInTheSingular)
{
    makeSong ("Alpha", 0x11);
    show();
    ASSERT_NE (openManager(), nullptr);
    click (tick (0), [&] { return tick (0).getToggleState(); });

    deleteSelected().triggerClick();
    auto* confirmation = waitForAlert ("Delete selected songs?");
    ASSERT_NE (confirmation, nullptr);
    expectDrawnWhole (*confirmation, "delete-song");
    EXPECT_EQ (messageOf (*confirmation),
               "This permanently removes 1 song, all local mixes, and their ORBALIN entries. This cannot be undone.\n\nAlpha");
    ASSERT_TRUE (answerAlert (*confirmation, "Cancel"));
    // Cancel leaves the library as it was.
    EXPECT_EQ (tolv::studio::listSongs (library).size(), 1u);
}

TEST_F (SongManagerWindowTest, SongsOfOneNameShowTheirFoldersAndTheConfirmationNamesTheSongs)
{
    // Fresh songs begun in the same minute, two "Untitled" projects of two days, and unique names.
    const std::array<std::uint8_t, 16> ids[] { { 1 }, { 2 }, { 3 }, { 4 }, { 5 }, { 6 }, { 7 } };
    // Three songs of one name and date get the folder suffixes 2 and 3, as the expected rows show.
    for (int i = 0; i < 3; ++i)
        tolv::studio::resolveSongDirectory (library, ids[i], "2612130501", "261213");
    // The same name on two dates gives two folders that differ by date, with no suffix.
    tolv::studio::resolveSongDirectory (library, ids[3], "Untitled", "240101");
    tolv::studio::resolveSongDirectory (library, ids[4], "Untitled", "240302");
    makeSong ("Alpha", 0x11);
    makeSong ("Beta", 0x22);
    show();
    auto* panel = openManager();
    ASSERT_NE (panel, nullptr);

    struct Row
    {
        const char* name;
        const char* folder; // empty: the name is the song's own
    };
    // Rows are sorted by display name and then by folder. Digits sort before capitals, so the
    // songs named by digits come first.
    const Row expected[] { { "2612130501", "2612130501 (261213)" }, { "2612130501", "2612130501 (261213) 2" },
                           { "2612130501", "2612130501 (261213) 3" }, { "Alpha", "" }, { "Beta", "" },
                           { "Untitled", "Untitled (240101)" }, { "Untitled", "Untitled (240302)" } };
    for (int row = 0; row < 7; ++row)
    {
        EXPECT_EQ (nameField (row).getText(), expected[row].name) << row;
        EXPECT_EQ (control<juce::Label> ("folder" + juce::String (row)).getText(), expected[row].folder) << row;
        // The window's song choice tells them apart the same way.
        const auto shown = *expected[row].folder != '\0' ? expected[row].folder : expected[row].name;
        EXPECT_EQ (songChoice().getItemText (row), shown) << row;
    }

    // The screen: the folder under a shared name, nothing under a name of its own, and every
    // name in the middle of its field. Checked once by eye; these probes guard it.
    juce::Image screen;
    const auto origin = panel->getScreenPosition();
    ASSERT_TRUE (pumpMessagesUntil ([&] {
        screen = shot ("shared-names");
        return screen.isValid() && near (screen.getPixelAt (origin.x + 600, origin.y + 30), Palette::background);
    }));
    // Counts the pixels of the given colour inside a control's bounds on the last screenshot.
    const auto inkOf = [&] (const juce::Component& c, juce::Colour colour) {
        return countOpaque (screen.getClippedImage (c.getScreenBounds()), colour, 40);
    };
    EXPECT_GT (inkOf (control<juce::Label> ("folder0"), Palette::textMuted), 20) << "the folder under a shared name";
    EXPECT_EQ (inkOf (control<juce::Label> ("folder3"), Palette::textMuted), 0) << "nothing under a name of its own";
    // Row 0 has a shared name and row 3 a name of its own.
    for (int row : { 0, 3 })
    {
        const auto field = nameField (row).getScreenBounds().reduced (2);
        // top starts at the bottom edge and bottom at the top edge, so any ink found moves both of
        // them; with no ink, top stays at or above bottom and the ASSERT below fails.
        int top = field.getBottom(), bottom = field.getY();
        for (int y = field.getY(); y < field.getBottom(); ++y)
            for (int x = field.getX(); x < field.getRight(); ++x)
                if (near (screen.getPixelAt (x, y), Palette::textBright, 60))
                {
                    top = std::min (top, y);
                    bottom = std::max (bottom, y);
                }
        ASSERT_LT (top, bottom) << "no name drawn in row " << row;
        // Digits and capitals stand on the base line, so the ink's middle is the text's middle.
        EXPECT_NEAR ((top + bottom) / 2.0, field.getCentreY() - 0.5, 2.0) << "row " << row << ": ink " << top << " to " << bottom;
    }

    // Two ticked: both named. All seven: the first four, then how many more.
    click (tick (0), [&] { return tick (0).getToggleState(); });
    // Ticks the first and the last rows, both with shared names.
    click (tick (6), [&] { return tick (6).getToggleState(); });
    deleteSelected().triggerClick();
    auto* confirmation = waitForAlert ("Delete selected songs?");
    ASSERT_NE (confirmation, nullptr);
    // The text after the blank line lists the ticked songs, each by its folder because both names
    // are shared.
    EXPECT_EQ (messageOf (*confirmation).fromFirstOccurrenceOf ("\n\n", false, false), "2612130501 (261213)\nUntitled (240302)");
    ASSERT_TRUE (answerAlert (*confirmation, "Cancel"));

    click (control<juce::ToggleButton> ("selectAll"), [&] { return deleteSelected().getButtonText() == "DELETE SELECTED (7)"; });
    deleteSelected().triggerClick();
    confirmation = waitForAlert ("Delete selected songs?");
    ASSERT_NE (confirmation, nullptr);
    EXPECT_EQ (messageOf (*confirmation).fromFirstOccurrenceOf ("\n\n", false, false),
               "2612130501 (261213)\n2612130501 (261213) 2\n2612130501 (261213) 3\nAlpha\nand 3 more");
    ASSERT_TRUE (answerAlert (*confirmation, "Cancel"));
    // Both confirmations were cancelled, so all 7 songs remain.
    EXPECT_EQ (tolv::studio::listSongs (library).size(), 7u);
}

TEST_F (SongManagerWindowTest, EscapeInANameFieldPutsTheNameBackAndClosesTheManager)
{
    const auto song = makeSong ("Alpha", 0x11);
    show();
    ASSERT_NE (openManager(), nullptr);
    // A SafePointer turns null once the dialog is deleted, which is how the test sees the window
    // close.
    juce::Component::SafePointer<juce::Component> shown (dialog);

    click (nameField (0), [&] { return nameField (0).hasKeyboardFocus (true); });
    ASSERT_EQ (runWhilePumping ({ "xdotool", "key", "ctrl+a", "type", "Half typed" }), 0);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return nameField (0).getText() == "Half typed"; }));
    juce::String nameWhenClosing;
    // Wraps the field's own Escape handler, so the text is read right after that handler runs and
    // before the window is gone.
    nameField (0).onEscapeKey = [previous = nameField (0).onEscapeKey, &nameWhenClosing, field = &nameField (0)] {
        if (previous)
            previous();
        nameWhenClosing = field->getText();
    };
    ASSERT_EQ (runWhilePumping ({ "xdotool", "key", "Escape" }), 0);

    EXPECT_TRUE (pumpMessagesUntil ([&] { return shown == nullptr; })) << "Escape closes the manager from a name field";
    EXPECT_EQ (nameWhenClosing, "Alpha") << "the name being edited is put back";
    EXPECT_TRUE (fs::is_directory (song));
    EXPECT_EQ (tolv::studio::listSongs (library).size(), 1u);
}

TEST_F (SongManagerWindowTest, TheDialogKeepsItsSizeLimitsAndANarrowOneScrollsOnlyDownwards)
{
    // Twelve songs are more rows than the smallest dialog can show at once.
    for (int i = 0; i < 12; ++i)
        makeSong ("Song " + std::to_string (i + 10), static_cast<std::uint8_t> (0x10 + i));
    show();
    auto* panel = openManager();
    ASSERT_NE (panel, nullptr);

    EXPECT_TRUE (dialog->isResizable());
    auto* limits = dialog->getConstrainer();
    ASSERT_NE (limits, nullptr);
    EXPECT_EQ (limits->getMinimumWidth(), 620);
    EXPECT_EQ (limits->getMinimumHeight(), 400);
    EXPECT_EQ (limits->getMaximumWidth(), 980);
    EXPECT_EQ (limits->getMaximumHeight(), 760);

    dialog->setBoundsConstrained (dialog->getBounds().withSize (300, 300));
    EXPECT_EQ (dialog->getWidth(), 620) << "held at the minimum";
    EXPECT_EQ (dialog->getHeight(), 400);
    dialog->setBoundsConstrained (dialog->getBounds().withSize (2000, 2000));
    EXPECT_EQ (dialog->getWidth(), 980) << "held at the maximum";
    EXPECT_EQ (dialog->getHeight(), 760);
    // Back to the minimum size, so the rows no longer fit vertically.
    dialog->setBoundsConstrained (dialog->getBounds().withSize (300, 300));

    auto& viewport = *findInside<juce::Viewport> (*panel);
    // The list is 632 - 12 = 620 px wide, and 54 px per row gives 54 * 12 = 648 px of height.
    EXPECT_EQ (viewport.getViewedComponent()->getWidth(), 632 - 12);
    EXPECT_EQ (viewport.getViewedComponent()->getHeight(), 54 * 12);
    EXPECT_TRUE (viewport.isVerticalScrollBarShown());
    EXPECT_FALSE (viewport.isHorizontalScrollBarShown());
    // Row 11's save button: x = 632 - 140 = 492, y = 12 + 54 * 11 - 3 = 603, size 116 by 34.
    EXPECT_EQ (control<juce::Button> ("save11").getBounds(), juce::Rectangle<int> (632 - 140, 12 + 54 * 11 - 3, 116, 34));
}

TEST_F (SongManagerWindowTest, CloseAndEscapeCloseTheManager)
{
    makeSong ("Alpha", 0x11);
    show();

    // Opens the manager once for each way of closing it, so both ways are tried in one test.
    for (const auto* how : { "close", "Escape" })
    {
        ASSERT_NE (openManager(), nullptr) << how;
        juce::Component::SafePointer<juce::Component> shown (dialog);
        if (std::string (how) == "close")
            click (control<juce::Button> ("close"), [&] { return shown == nullptr; });
        else
        {
            ASSERT_EQ (runWhilePumping ({ "xdotool", "key", "Escape" }), 0);
            EXPECT_TRUE (pumpMessagesUntil ([&] { return shown == nullptr; })) << how;
        }
    }
    // Closing either way leaves the library untouched.
    EXPECT_EQ (tolv::studio::listSongs (library).size(), 1u);
}

} // namespace
