// The desktop calls of the studio with real windows on a display server of the test's own.

#include "DesktopSession.h"
#include "StudioIntegration.h"
#include "UnreadDisplayEvents.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>

namespace juce
{
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
}

namespace
{
using namespace std::chrono_literals;

bool pumpUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s)
{
    for (const auto end = std::chrono::steady_clock::now() + timeout; ! condition();)
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        if (! juce::dispatchNextMessageOnSystemQueue (true))
            std::this_thread::sleep_for (5ms);
    }
    return true;
}

/** The texts of every item shown in a pop-up menu on the desktop, as assistive technology reads them. */
juce::StringArray shownMenuTexts()
{
    juce::StringArray texts;
    std::function<void (juce::Component&)> collect = [&] (juce::Component& component)
    {
        if (auto* handler = component.getAccessibilityHandler();
            handler != nullptr && handler->getRole() == juce::AccessibilityRole::menuItem)
            texts.add (handler->getTitle());

        for (auto* child : component.getChildren())
            collect (*child);
    };

    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        collect (*juce::Desktop::getInstance().getComponent (i));

    return texts;
}

class DesktopCalls : public ::testing::Test
{
protected:
    // The framework handles the display server's errors only in a standalone application, which
    // the studio is; without its handlers the first harmless error would end the test program.
    DesktopCalls() { juce::JUCEApplicationBase::createInstance = [] () -> juce::JUCEApplicationBase* { return nullptr; }; }

    juce::ScopedJuceInitialiser_GUI framework;
};

TEST_F (DesktopCalls, StatusMenuShowsItsThreeItemsAndADismissalReportsZero)
{
    for (const bool paused : { false, true })
    {
        int chosen = -1;
        tolv::app::showStatusItemMenu (paused, [&] (int tag) { chosen = tag; });
        ASSERT_TRUE (pumpUntil ([] { return shownMenuTexts().size() == 3; })) << shownMenuTexts().joinIntoString ("|");

        const juce::StringArray expected { "Open VORN DRAVLIN", paused ? "Resume Capture" : "Pause Capture", "Quit VORN DRAVLIN" };
        EXPECT_EQ (shownMenuTexts(), expected);

        juce::PopupMenu::dismissAllActiveMenus();
        EXPECT_TRUE (pumpUntil ([&] { return chosen == 0; })) << chosen;
    }
}

/** The screen centre of the shown menu item with this text. */
juce::Point<int> shownMenuItemCentre (const juce::String& text)
{
    std::function<juce::Component* (juce::Component&)> find = [&] (juce::Component& component) -> juce::Component*
    {
        if (auto* handler = component.getAccessibilityHandler();
            handler != nullptr && handler->getRole() == juce::AccessibilityRole::menuItem && handler->getTitle() == text)
            return &component;

        for (auto* child : component.getChildren())
            if (auto* found = find (*child))
                return found;

        return nullptr;
    };

    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* item = find (*juce::Desktop::getInstance().getComponent (i)))
            return item->getScreenBounds().getCentre();

    return {};
}

// The status menu opens on a button release; a user's click on an item may follow within a
// fraction of a second, and the framework's menus ignore a release that soon after opening.
TEST_F (DesktopCalls, AQuickClickOnAStatusMenuItemChoosesIt)
{
    // The menu closes at once while the program is not the active one, as the studio is with its
    // window open.
    juce::DocumentWindow window ("VORN DRAVLIN", juce::Colours::black, juce::DocumentWindow::closeButton, true);
    window.setBounds (400, 300, 200, 100);
    window.setVisible (true);
    window.toFront (true);
    ASSERT_TRUE (pumpUntil ([] { return juce::Process::isForegroundProcess(); }));

    for (const auto& [text, tag] : { std::pair<juce::String, int> { "Pause Capture", 2 }, { "Quit VORN DRAVLIN", 3 } })
    {
        int chosen = -1;
        const auto opened = std::chrono::steady_clock::now();
        tolv::app::showStatusItemMenu (false, [&] (int item) { chosen = item; });
        ASSERT_TRUE (pumpUntil ([] { return shownMenuTexts().size() == 3; })) << shownMenuTexts().joinIntoString ("|");

        // The display gets the whole click before the menu handles any of it, as from a quick hand.
        const auto centre = shownMenuItemCentre (text);
        const auto click = "xdotool search --sync --onlyvisible --name '^menu$' >/dev/null && xdotool mousemove "
                         + std::to_string (centre.x) + " " + std::to_string (centre.y) + " click 1";
        ASSERT_EQ (std::system (click.c_str()), 0);
        const auto clicked = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - opened);

        EXPECT_TRUE (pumpUntil ([&] { return chosen != -1; }, 5s)) << "the click " << clicked.count() << " ms after the menu opened was lost";
        EXPECT_EQ (chosen, tag) << text;
        EXPECT_TRUE (pumpUntil ([] { return shownMenuTexts().isEmpty(); })) << "the menu closes";
    }
}

// The framework takes a move of a window with a title bar for the user dragging it, and closes an
// open menu; a window manager moves a window it has just shown while it places it. The status menu
// stays open through the move, and the window learns where it is once the menu has closed.
TEST_F (DesktopCalls, TheStatusMenuStaysOpenWhileTheWindowIsMovedAndTheWindowLearnsItsPlaceAfter)
{
    // The framework puts a window back where it thinks it is at its first drawing: a drawn window
    // is what the user has.
    struct Content : juce::Component
    {
        void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); ++paints; }
        int paints = 0;
    } content;
    juce::DocumentWindow window ("VORN DRAVLIN", juce::Colours::black, juce::DocumentWindow::closeButton, true);
    window.setUsingNativeTitleBar (true);
    window.setContentNonOwned (&content, false);
    window.setBounds (400, 300, 200, 100);
    window.setVisible (true);
    window.toFront (true);
    ASSERT_TRUE (pumpUntil ([&] { return juce::Process::isForegroundProcess() && content.paints > 0; }));

    // As in the studio: the window's news may wait unread where the framework's questions left it.
    tolv::app::DisplayEventDelivery delivery;
    ASSERT_EQ (std::system ("xdotool mousemove 900 700"), 0);   // the menu opens there, away from the window
    int chosen = -1;
    tolv::app::showStatusItemMenu (false, [&] (int item) { chosen = item; });
    ASSERT_TRUE (pumpUntil ([] { return shownMenuTexts().size() == 3; })) << shownMenuTexts().joinIntoString ("|");

    // The move, then the pointer onto the window where it lies both before and after the move:
    // the program reads them in that order, and the pointer is not on the menu meanwhile.
    const auto handle = std::to_string (reinterpret_cast<std::uintptr_t> (window.getWindowHandle()));
    ASSERT_EQ (std::system (("xdotool windowmove " + handle + " 450 320 mousemove 500 350").c_str()), 0);
    ASSERT_TRUE (pumpUntil ([&] { return content.isMouseOver() || chosen != -1; }));
    EXPECT_EQ (chosen, -1) << "the menu closed as the window moved";

    const auto centre = shownMenuItemCentre ("Pause Capture");
    ASSERT_EQ (std::system (("xdotool mousemove " + std::to_string (centre.x) + " " + std::to_string (centre.y) + " click 1").c_str()), 0);
    EXPECT_TRUE (pumpUntil ([&] { return chosen != -1; }, 5s));
    EXPECT_EQ (chosen, 2);
    EXPECT_TRUE (pumpUntil ([&] { return window.getScreenPosition() == juce::Point<int> (450, 320); }))
        << "the window thinks it is at " << window.getScreenPosition().toString();
}

/** A window on the desktop that counts its paints and the clicks it gets. */
struct ClickCounter : juce::Component
{
    ClickCounter()
    {
        setBounds (100, 100, 200, 100);
        addToDesktop (0);
        setVisible (true);
    }

    void paint (juce::Graphics& g) override { g.fillAll (juce::Colours::black); ++paints; }
    void mouseDown (const juce::MouseEvent&) override { ++clicks; }
    int paints = 0, clicks = 0;
};

// The framework's own questions to the display server (its focus checks, for one) read the
// events that arrived meanwhile into the connection's queue, where nothing looks for them.
TEST_F (DesktopCalls, AClickWaitingUnreadInTheDisplayQueueIsDelivered)
{
    ClickCounter window;
    ASSERT_TRUE (pumpUntil ([&] { return window.paints > 0; }));

    // A question to the server reads what it has to say about the drawing into the queue too, so
    // that nothing new arrives to bring the click in by chance.
    EXPECT_FALSE (window.getPeer()->isMinimised());
    tolv::app::DisplayEventDelivery delivery;
    tolv::app::test::putUnreadClick (window, { 100, 50 });
    EXPECT_TRUE (pumpUntil ([&] { return window.clicks == 1; }, 2s)) << "the click was never delivered";
}

// Nothing can wait unread without a window, and every window wakes the program at each display
// refresh anyway: the delivery wakes it on its own only for a moment, so that the studio in the
// background, with nothing but its status icon, is not woken 50 times a second for nothing.
TEST_F (DesktopCalls, EventDeliveryRidesTheRefreshesOfTheProgramsWindowsAndWakesNothingOfItsOwn)
{
    tolv::app::DisplayEventDelivery delivery;
    EXPECT_TRUE (pumpUntil ([&] { return ! delivery.wakesOnItsOwn(); })) << "no window, yet it keeps waking the program";
    EXPECT_EQ (delivery.refreshesLookedAt(), 0);

    // The status menu, opened while there is no window, is found at the wake its opening gives.
    int chosen = -1;
    delivery.wake();
    tolv::app::showStatusItemMenu (false, [&] (int tag) { chosen = tag; });
    ASSERT_TRUE (pumpUntil ([&] { return delivery.refreshesLookedAt() > 0 && ! delivery.wakesOnItsOwn(); }))
        << "the status menu's refreshes go unused";

    // A window made meanwhile is found at the menu's next refresh; once the menu has closed, the
    // window's own refreshes deliver its clicks.
    const auto beforeWindow = delivery.refreshesLookedAt();
    ClickCounter window;
    ASSERT_TRUE (pumpUntil ([&] { return delivery.refreshesLookedAt() > beforeWindow && window.paints > 0; }));
    juce::PopupMenu::dismissAllActiveMenus();
    ASSERT_TRUE (pumpUntil ([&] { return chosen == 0; })) << "the menu closes unchosen";
    tolv::app::test::putUnreadClick (window, { 100, 50 });
    EXPECT_TRUE (pumpUntil ([&] { return window.clicks == 1; }, 2s)) << "the click was never delivered";
    EXPECT_FALSE (delivery.wakesOnItsOwn());

    window.setVisible (false);
    const auto seen = delivery.refreshesLookedAt();
    ASSERT_TRUE (pumpUntil ([&] { return delivery.refreshesLookedAt() > seen + 10; }));
    EXPECT_FALSE (delivery.wakesOnItsOwn()) << "the window is hidden";
}

TEST_F (DesktopCalls, BringingForwardShowsTheStudioWindowAndNoOther)
{
    juce::DocumentWindow studio ("VORN DRAVLIN", juce::Colours::black, juce::DocumentWindow::closeButton, true);
    juce::DocumentWindow other ("Other", juce::Colours::black, juce::DocumentWindow::closeButton, true);
    studio.setBounds (10, 10, 200, 100);
    other.setBounds (300, 10, 200, 100);

    tolv::app::bringStudioWindowToFront();
    EXPECT_TRUE (studio.isVisible());
    EXPECT_FALSE (other.isVisible());
    EXPECT_TRUE (pumpUntil ([&] { return studio.isOnDesktop() && studio.getPeer() != nullptr; }));

    studio.setVisible (false);
    tolv::app::bringStudioWindowToFront();
    EXPECT_TRUE (studio.isVisible()) << "a hidden window comes back";
}

TEST_F (DesktopCalls, TheReopenHandlerRunsWhenTheStudioBecomesActiveAndNotAfterItsRemoval)
{
    // Without a window manager the display keeps the focus where it was when a window goes away,
    // so only a process that has had no focused window yet can become active here (CTest runs
    // every case in a process of its own).
    if (juce::Process::isForegroundProcess())
        GTEST_SKIP() << "an earlier test of this process left it active";

    tolv::app::removeReopenHandler();   // never installed: nothing happens

    int calls = 0;
    tolv::app::installReopenHandler ([&] { ++calls; });

    juce::DocumentWindow window ("VORN DRAVLIN", juce::Colours::black, juce::DocumentWindow::closeButton, true);
    window.setBounds (10, 10, 200, 100);
    window.setVisible (true);
    window.toFront (true);
    EXPECT_TRUE (pumpUntil ([&] { return calls == 1; })) << "activation was not noticed";

    tolv::app::removeReopenHandler();
    juce::DocumentWindow second ("Second", juce::Colours::black, juce::DocumentWindow::closeButton, true);
    second.setBounds (300, 10, 200, 100);
    second.setVisible (true);
    second.toFront (true);
    EXPECT_TRUE (pumpUntil ([&] { return second.isShowing() && second.getPeer() != nullptr; }));
    EXPECT_EQ (calls, 1);
}

} // namespace
