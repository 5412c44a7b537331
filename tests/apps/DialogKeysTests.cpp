// The keyboard around the window's dialogs as users meet it: the main window in a window of the
// desktop's own (a title bar from the window manager), its real dialogs, buttons clicked with the
// pointer and keys pressed through xdotool. A key pressed by habit never deletes or resets, the
// focus never falls on a destructive button when a dialog closes, and a name field takes the
// typing at once.

#include "StudioDialogFixture.h"

#include <fstream>

namespace
{

using namespace tolv::app::test;
namespace fs = std::filesystem;

/** The window's dialog that is open now, or null (asks the display server nothing). */
juce::AlertWindow* openAlert()
{
    return findWindow<juce::AlertWindow> ([] (juce::AlertWindow& alert) { return alert.isVisible(); });
}

/** Counts the presses of one key that reach the window's top level unused. */
struct KeyCounter final : juce::KeyListener
{
    explicit KeyCounter (int code) : keyCode (code) {}

    bool keyPressed (const juce::KeyPress& key, juce::Component*) override
    {
        if (key.getKeyCode() != keyCode)
            return false;
        ++count;
        return true;
    }

    const int keyCode;
    int count = 0;
};

void writeTakes (const fs::path& song);

class DialogKeysTest : public StudioDialogTest
{
protected:
    void TearDown() override
    {
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessagesUntil ([] { return openAlert() == nullptr && findWindow<juce::DialogWindow>() == nullptr; },
                           std::chrono::seconds (5));
        if (window != nullptr)
            window->removeKeyListener (&marks);
        window.reset();
        StudioDialogTest::TearDown();
    }

    /** The window's component in a desktop window with the window manager's title bar, focused. */
    void showInWindow()
    {
        open();
        window = std::make_unique<juce::DocumentWindow> ("VORN DRAVLIN", Palette::background, juce::DocumentWindow::closeButton, true);
        window->setUsingNativeTitleBar (true);
        window->setContentNonOwned (component.get(), true);
        window->setTopLeftPosition (60, 40);
        window->addKeyListener (&marks);
        window->setVisible (true);
        window->toFront (true);
        displayEvents = std::make_unique<tolv::app::DisplayEventDelivery>();
        ASSERT_TRUE (pumpMessagesUntil ([this] { return isForeground (*window); })) << "the window never took the focus";
        refresh();
    }

    /** The window on a song that a capture pass gave both mixes, so that RESET LATEST EDITS is live. */
    void showWithBothMixes()
    {
        showInWindow();
        startPlayer ("Night", songHex, "play 0 14400 3; stop; sleep 600000");
        ASSERT_TRUE (pumpMessagesUntil ([&] {
            refresh();
            return button ("resetEditsButton").isEnabled();
        })) << "a stored pass gives the song both mixes";
    }

    /** Whether the display server's focus is on the component's own window. */
    bool isForeground (juce::Component& shown)
    {
        return shown.isShowing() && focusedWindow() == std::to_string (reinterpret_cast<std::uintptr_t> (shown.getWindowHandle()));
    }

    /** The display server's focused window, as xdotool names it. */
    std::string focusedWindow() { return tolv::app::test::focusedWindow ((folder.path() / "focus").string()); }

    /** Clicks the component's centre with the pointer, as the user would, once the pointer is
        seen over it: a window just mapped may still move to the place the window manager gives it. */
    static void click (juce::Component& target)
    {
        // Each try moves the pointer, so that the window hears of it again.
        int tries = 0;
        const auto over = [&] {
            const auto centre = target.getScreenBounds().getCentre() + juce::Point<int> (++tries % 2, 0);
            runWhilePumping ({ "xdotool", "mousemove", std::to_string (centre.x), std::to_string (centre.y) });
            return pumpMessagesUntil ([&] { return target.isMouseOver (true); }, std::chrono::milliseconds (500));
        };
        ASSERT_TRUE (pumpMessagesUntil (over)) << "the pointer never reached " << target.getName();
        ASSERT_EQ (runWhilePumping ({ "xdotool", "click", "1" }), 0);
    }

    /** Clicks the component until what the click does is seen. On a loaded virtual display a
        click now and then never reaches a window that the window manager has just mapped or
        raised (seen before any dialog of ours was open too); a click that did nothing is
        clicked again, as the user would. */
    static bool clickUntil (juce::Component& target, const std::function<bool()>& done)
    {
        for (int attempt = 0; attempt < 3 && ! done(); ++attempt)
        {
            click (target);
            if (::testing::Test::HasFatalFailure())
                return false;
            pumpMessagesUntil (done, std::chrono::seconds (5));
        }
        return done();
    }

    /** Clicks the button and waits for the dialog it opens, in front with the focus. */
    juce::AlertWindow* clickForDialog (juce::Component& target)
    {
        juce::AlertWindow* alert = nullptr;
        clickUntil (target, [&] { return (alert = openAlert()) != nullptr; });
        return alert != nullptr && takesTheKeys (*alert) ? alert : nullptr;
    }

    /** Waits until the display server sends the keys to the window. This window manager's focus
        follows the pointer, so the pointer rests on it, as the user's would. */
    bool takesTheKeys (juce::Component& shown)
    {
        const auto centre = shown.getScreenBounds().getCentre();
        runWhilePumping ({ "xdotool", "mousemove", std::to_string (centre.x), std::to_string (centre.y) });
        return pumpMessagesUntil ([&] { return isForeground (shown); });
    }

    /** Presses the key where the display server sends it: to the focused window. */
    static void press (const char* key) { ASSERT_EQ (runWhilePumping ({ "xdotool", "key", key }), 0); }

    bool dialogCloses() { return pumpMessagesUntil ([] { return openAlert() == nullptr; }); }

    /** The focused component's id, for failures. */
    static std::string focusedId()
    {
        auto* focused = juce::Component::getCurrentlyFocusedComponent();
        return focused == nullptr ? "nothing" : (focused->getComponentID().isEmpty() ? focused->getName() : focused->getComponentID()).toStdString();
    }

    /** Waits until the box's button of this text has the focus and the screen shows it
        wearing the ring, then checks that no other button of the box wears one. The screenshot
        stays in the build folder. */
    void expectRingOn (juce::AlertWindow& box, const juce::String& focusedText, const std::string& shotName)
    {
        auto* focused = buttonIn (box, focusedText);
        ASSERT_NE (focused, nullptr);
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots/" + shotName + ".png");
        file.getParentDirectory().createDirectory();
        juce::Image shot;
        const auto ringShown = [&] {
            if (! focused->hasKeyboardFocus (false))
                return false;
            shot = screenshot (file);
            return ringPixels (shot, *focused) > focused->getWidth();
        };
        ASSERT_TRUE (pumpMessagesUntil (ringShown)) << "no ring on \"" << focusedText << "\"; the focus is on " << focusedId();
        for (auto* other : box.getChildren())
        {
            if (auto* button = dynamic_cast<juce::Button*> (other); button != nullptr && button != focused)
            {
                EXPECT_EQ (ringPixels (shot, *button), 0) << "a ring on \"" << button->getButtonText() << "\" too";
            }
        }
    }

    /** Pixels of the ring's colour along the button's edge on the screen. */
    static int ringPixels (const juce::Image& shot, juce::Component& button)
    {
        const auto isRing = [] (juce::Colour c) { return near (c, AlertBoxLookAndFeel::focusRingColour(), 40); };
        const auto bounds = button.getScreenBounds();
        return countPixels (shot.getClippedImage (bounds), isRing) - countPixels (shot.getClippedImage (bounds.reduced (4)), isRing);
    }

    /** Presses Tab once for each of the box's buttons named, each time waiting for the focus on it. */
    void expectTabsGoTo (juce::AlertWindow& box, std::initializer_list<const char*> buttonTexts)
    {
        for (const auto* focused : buttonTexts)
        {
            press ("Tab");
            ASSERT_TRUE (pumpMessagesUntil ([&] { return buttonIn (box, focused)->hasKeyboardFocus (false); }))
                << "Tab took the focus to " << focusedId() << ", not to " << focused;
        }
    }

    /** The window with the song's takes, and the Song Manager over it with the song's box ticked
        by the pointer, the manager taking the keys. */
    void showManagerWithTheSongSelected (const fs::path& song)
    {
        writeTakes (song);
        showInWindow();
        juce::DialogWindow* manager = nullptr;
        ASSERT_TRUE (clickUntil (button ("songManagerButton"), [&] { return (manager = findWindow<juce::DialogWindow>()) != nullptr && manager->isShowing(); }));
        ASSERT_TRUE (takesTheKeys (*manager));
        ASSERT_TRUE (clickUntil (*managerControl ("select0"), [&] { return managerControl ("deleteSelected")->isEnabled(); }));
    }

    static juce::Button* managerControl (const juce::String& id)
    {
        return findInside<juce::Button> (*findWindow<juce::DialogWindow>(), [&] (juce::Button& b) { return b.getComponentID() == id; });
    }

    std::unique_ptr<juce::DocumentWindow> window;
    KeyCounter marks { juce::KeyPress::F9Key };
};

/** Writes the three takes of a song, so that every DELETE VERSION button is live. */
void writeTakes (const fs::path& song)
{
    writeWave (song / "Master" / "00-TOLV Master.wav", 0.5, 0.1f);
    writeWave (tolv::studio::latestFullMixPath (song), 0.5, 0.2f);
    writeWave (tolv::studio::latestEditsPath (song), 0.5, 0.3f);
}

bool isDestructive (const juce::AlertWindow& alert)
{
    return alert.getName() == "Reset Latest Edits?" || alert.getName().startsWith ("Delete");
}

TEST_F (DialogKeysTest, ReturnInAVersionDeletionDeletesNothing)
{
    const auto song = makeSong ("Harbour Lights", 0x21);
    writeTakes (song);
    showInWindow();

    for (const auto* key : { "Return", "KP_Enter", "Escape" })
    {
        auto* confirmation = clickForDialog (button ("deleteButton1"));
        ASSERT_NE (confirmation, nullptr);
        ASSERT_EQ (confirmation->getName(), "Delete Latest Full Mix?");
        press (key);
        ASSERT_TRUE (dialogCloses()) << key;
        EXPECT_TRUE (fs::is_regular_file (tolv::studio::latestFullMixPath (song))) << key;
    }

    // The pointer on "Delete permanently" deletes.
    auto* confirmation = clickForDialog (button ("deleteButton1"));
    ASSERT_NE (confirmation, nullptr);
    click (*buttonIn (*confirmation, "Delete permanently"));
    ASSERT_TRUE (dialogCloses());
    EXPECT_FALSE (fs::exists (tolv::studio::latestFullMixPath (song)));
}

TEST_F (DialogKeysTest, ReturnInASongDeletionDeletesNothing)
{
    const auto song = makeSong ("Harbour Lights", 0x21);
    ASSERT_NO_FATAL_FAILURE (showManagerWithTheSongSelected (song));
    auto* manager = findWindow<juce::DialogWindow>();
    const auto control = [&] (const juce::String& id) { return managerControl (id); };

    auto* confirmation = clickForDialog (*control ("deleteSelected"));
    ASSERT_NE (confirmation, nullptr);
    ASSERT_EQ (confirmation->getName(), "Delete selected songs?");
    // Tab goes round the box's buttons and never leaves it for the manager behind, also once the
    // desktop has handed the focus to the manager's window (as a window manager does when the
    // pointer moves there). The box may take the focus back before xdotool's --sync would ever
    // see it on the manager; xdotool's request has reached the server once xdotool has ended.
    const auto managerHandle = std::to_string (reinterpret_cast<std::uintptr_t> (manager->getWindowHandle()));
    ASSERT_EQ (runWhilePumping ({ "xdotool", "windowfocus", managerHandle }), 0);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return isForeground (*confirmation); }))
        << "the box never took the desktop's focus back from window " << focusedWindow() << " (box " << reinterpret_cast<std::uintptr_t> (confirmation->getWindowHandle()) << ", manager " << managerHandle << "), the focus is on " << focusedId();
    ASSERT_TRUE (pumpMessagesUntil ([&] { return buttonIn (*confirmation, "Cancel")->hasKeyboardFocus (false); }))
        << "the focus went to " << focusedId();
    ASSERT_NO_FATAL_FAILURE (expectTabsGoTo (*confirmation, { "Delete permanently", "Cancel", "Delete permanently", "Cancel" }));
    press ("Return");
    ASSERT_TRUE (dialogCloses());
    EXPECT_TRUE (fs::is_regular_file (song / ".tolv-song-id"));

    confirmation = clickForDialog (*control ("deleteSelected"));
    ASSERT_NE (confirmation, nullptr);
    click (*buttonIn (*confirmation, "Delete permanently"));
    ASSERT_TRUE (dialogCloses());
    EXPECT_FALSE (fs::exists (song));
}

// A box that opens where the pointer is not: a desktop whose focus follows the pointer leaves its
// focus on the manager, where the user goes on moving the pointer. The box takes the keys all the
// same, and Tab never leaves it.
TEST_F (DialogKeysTest, ASongDeletionAwayFromThePointerTakesTheKeys)
{
    const auto song = makeSong ("Harbour Lights", 0x21);
    ASSERT_NO_FATAL_FAILURE (showManagerWithTheSongSelected (song));
    auto& manager = *findWindow<juce::DialogWindow>();
    juce::AlertWindow* confirmation = nullptr;
    ASSERT_TRUE (clickUntil (*managerControl ("deleteSelected"), [&] { return (confirmation = openAlert()) != nullptr && confirmation->isShowing(); }));

    const auto box = confirmation->getScreenBounds();
    const auto beside = manager.getScreenBounds().reduced (10).withTrimmedTop (box.getBottom() - manager.getScreenY());
    ASSERT_FALSE (beside.isEmpty()) << "the manager shows below the box";
    for (const auto& point : { beside.getTopLeft(), beside.getBottomRight() - juce::Point<int> (1, 1) })
    {
        ASSERT_EQ (runWhilePumping ({ "xdotool", "mousemove", std::to_string (point.x), std::to_string (point.y) }), 0);
        ASSERT_TRUE (pumpMessagesUntil ([&] { return isForeground (*confirmation) && buttonIn (*confirmation, "Cancel")->hasKeyboardFocus (false); }))
            << "the focus is on " << focusedId();
    }
    ASSERT_NO_FATAL_FAILURE (expectTabsGoTo (*confirmation, { "Delete permanently", "Cancel" }));
    press ("Return");
    ASSERT_TRUE (dialogCloses());
    EXPECT_TRUE (fs::is_regular_file (song / ".tolv-song-id"));
}

// The focus is always seen: the button that has it wears a ring, Tab moves the ring round the
// box's buttons, and Space or Return press the button that wears it.
TEST_F (DialogKeysTest, TheFocusedButtonWearsARingAndTakesSpaceAndReturn)
{
    const auto song = makeSong ("Harbour Lights", 0x21);
    writeTakes (song);
    const auto master = song / "Master" / "00-TOLV Master.wav";
    const auto fullMix = tolv::studio::latestFullMixPath (song);
    showInWindow();

    struct Step
    {
        const char* opener;
        int tabs;
        const char* key;
        fs::path file;
        bool deleted;
    };
    for (const auto& step : { Step { "deleteButton0", 2, "space", master, false },
                              Step { "deleteButton0", 1, "space", master, true },
                              Step { "deleteButton1", 3, "Return", fullMix, true } })
    {
        SCOPED_TRACE (std::string (step.opener) + ", Tab " + std::to_string (step.tabs) + " times, then " + step.key);
        auto* confirmation = clickForDialog (button (step.opener));
        ASSERT_NE (confirmation, nullptr);
        expectRingOn (*confirmation, "Cancel", "dialog-focus-cancel");
        for (int tab = 1; tab <= step.tabs; ++tab)
        {
            press ("Tab");
            expectRingOn (*confirmation, tab % 2 == 1 ? "Delete permanently" : "Cancel",
                          tab % 2 == 1 ? "dialog-focus-delete" : "dialog-focus-cancel-again");
        }
        press (step.key);
        ASSERT_TRUE (dialogCloses());
        EXPECT_EQ (fs::exists (step.file), ! step.deleted);
    }
}

TEST_F (DialogKeysTest, TheResetQuestionShowsItsFocusAndSpaceCancels)
{
    ASSERT_NO_FATAL_FAILURE (showWithBothMixes());

    auto* question = clickForDialog (button ("resetEditsButton"));
    ASSERT_NE (question, nullptr);
    ASSERT_EQ (question->getName(), "Reset Latest Edits?");
    expectRingOn (*question, "Cancel", "reset-focus-cancel");
    press ("Tab");
    expectRingOn (*question, "Reset", "reset-focus-reset");
    press ("Tab");
    expectRingOn (*question, "Cancel", "reset-focus-cancel-again");
    press ("space");
    ASSERT_TRUE (dialogCloses());
    const auto activities = state->activities();
    EXPECT_TRUE (std::none_of (activities.begin(), activities.end(), [] (const auto& a) { return a.title == "Latest Edits reset"; }));
}

// A dialog opened with the pointer and closed with a key: once the desktop gives the window its
// focus back, Return presses nothing that deletes or resets (it may open the same harmless
// question again, where the focus was).
TEST_F (DialogKeysTest, AfterADialogClosesReturnOpensNoDestructiveConfirmation)
{
    ASSERT_NO_FATAL_FAILURE (showWithBothMixes());
    const auto song = state->snapshot().currentSongDirectory;

    for (const auto* opener : { "resetEditsButton", "deleteButton1", "addMasterButton", "resetEditsButton" })
    {
        auto* dialog = clickForDialog (button (opener));
        ASSERT_NE (dialog, nullptr) << opener;
        press ("Escape");
        ASSERT_TRUE (dialogCloses()) << opener;

        // What a desktop does when a dialog closes: the window below takes the focus.
        const auto handle = std::to_string (reinterpret_cast<std::uintptr_t> (window->getWindowHandle()));
        ASSERT_EQ (runWhilePumping ({ "xdotool", "windowfocus", "--sync", handle }), 0);
        ASSERT_TRUE (pumpMessagesUntil ([this] { return isForeground (*window); }));

        const auto before = marks.count;
        press ("Return");
        press ("F9");
        ASSERT_TRUE (pumpMessagesUntil ([&] { return marks.count > before || openAlert() != nullptr; }));
        // A button pressed by a key clicks itself through a message of its own.
        for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
        if (auto* opened = openAlert())
        {
            EXPECT_FALSE (isDestructive (*opened)) << "after " << opener << ", Return on " << focusedId() << " opened \"" << opened->getName() << "\"";
            juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
            ASSERT_TRUE (dialogCloses());
        }
    }

    EXPECT_TRUE (fs::is_regular_file (tolv::studio::latestFullMixPath (song)));
    const auto activities = state->activities();
    EXPECT_TRUE (std::none_of (activities.begin(), activities.end(), [] (const auto& a) { return a.title == "Latest Edits reset"; }));
}

TEST_F (DialogKeysTest, TheNewSongNameIsTypedStraightIntoItsField)
{
    showInWindow();
    auto* question = clickForDialog (button ("addMasterButton"));
    ASSERT_NE (question, nullptr);
    ASSERT_EQ (question->getName(), "Add master");
    juce::AlertWindow* prompt = nullptr;
    ASSERT_TRUE (clickUntil (*buttonIn (*question, "New song"), [&] { return (prompt = openAlert()) != nullptr && prompt->getName() == "New song"; }));
    ASSERT_TRUE (takesTheKeys (*prompt));
    auto* field = prompt->getTextEditor ("songTitle");
    ASSERT_NE (field, nullptr);
    ASSERT_EQ (runWhilePumping ({ "xdotool", "type", "--delay", "5", "Night Drive" }), 0);
    ASSERT_TRUE (pumpMessagesUntil ([&] { return field->getText() == "Night Drive"; })) << "the field holds \"" << field->getText() << "\", the focus is on " << focusedId();

    // On screen, checked once by eye and guarded here: the typed name shows in the field.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots/new-song-prompt-typed.png");
    file.getParentDirectory().createDirectory();
    // The screen shows the name a paint after the field holds it.
    const auto box = field->getScreenBounds();
    EXPECT_TRUE (pumpMessagesUntil ([&] {
        const auto shot = screenshot (file);
        return shot.isValid() && countPixels (shot.getClippedImage (box.reduced (2)), [] (juce::Colour c) { return c.getBrightness() > 0.8f; }) > 60;
    })) << "the typed name is drawn";
    press ("Escape");
    ASSERT_TRUE (dialogCloses());
    EXPECT_TRUE (tolv::studio::listSongs (library).empty());
}

} // namespace
