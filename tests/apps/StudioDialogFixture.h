#pragma once

// The main window's component shown on a display of the test's own (Xvfb through with-xvfb.sh),
// over a studio of the test's own, so that its dialogs open as users meet them.

#include "AlertBoxLookAndFeel.h"
#include "DesktopSession.h"
#include "ScreenTestSupport.h"
#include "StudioWindowFixture.h"
#include "WindowTestSupport.h"

namespace tolv::app::test
{

class StudioDialogTest : public StudioWindowTest
{
protected:
    void SetUp() override
    {
        const std::string display = std::getenv ("DISPLAY") != nullptr ? std::getenv ("DISPLAY") : "";
        StudioWindowTest::SetUp();
        ASSERT_TRUE (! display.empty() && display != ":0") << "run through with-xvfb.sh";
        ::setenv ("DISPLAY", display.c_str(), 1);
    }

    void TearDown() override
    {
        // Dialogs a failed test left open go before the window they are attached to.
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessagesUntil ([] { return findWindow<juce::AlertWindow>() == nullptr && findWindow<juce::DialogWindow>() == nullptr; },
                           std::chrono::seconds (5));
        displayEvents.reset();
        StudioWindowTest::TearDown();
    }

    /** Opens the window's component on the desktop at (100, 40). */
    StudioComponent& show (bool withLibrary = true)
    {
        auto& window = open (withLibrary);
        window.setTopLeftPosition (100, 40);
        putOnDesktop (window);
        displayEvents = std::make_unique<DisplayEventDelivery>();
        return window;
    }

    /** Shows the window and gives it the focus, as the user's click would: JUCE dismisses a
        pop-up menu of a process that has no focused window at its first look (a race with the
        test on a loaded machine). */
    static void putOnDesktop (juce::Component& window)
    {
        window.addToDesktop (0);
        window.setVisible (true);
        EXPECT_TRUE (pumpMessagesUntil ([&window] {
            auto* peer = window.getPeer();
            if (peer != nullptr && ! peer->isFocused())
                peer->grabFocus();
            return peer != nullptr && peer->isFocused() && juce::Process::isForegroundProcess();
        })) << "the window never took the focus";
    }

    /** Clicks the window's button and waits for the message box of this title. */
    juce::AlertWindow* pressFor (const juce::String& buttonId, const juce::String& alertTitle)
    {
        button (buttonId).triggerClick();
        return waitForAlert (alertTitle);
    }

    /** Answers the open file chooser with this file once it is shown; returns its title, or an
        empty text when no chooser appeared. */
    juce::String chooseFile (const fs::path& file)
    {
        juce::FileChooserDialogBox* box = nullptr;
        pumpMessagesUntil ([&] { return (box = findWindow<juce::FileChooserDialogBox>()) != nullptr && box->isShowing(); },
                           std::chrono::seconds (10));
        if (box == nullptr)
            return {};

        const auto title = box->getName();
        findInside<juce::FileBrowserComponent> (*box)->setFileName (juce::String (file.string()));
        juce::Component::SafePointer<juce::Component> shown (box);
        buttonIn (*box, "Open")->triggerClick();
        pumpMessagesUntil ([&] { return shown == nullptr; }, std::chrono::seconds (10));
        return title;
    }

    /** Screenshots the message box once it is drawn, keeps the shot in the build folder, and checks
        that it shows whole: its buttons' texts, and its icon beside the title (the icon's colour
        inside its shape, and nowhere else in the box's icon column or above the title). */
    static void expectDrawnWhole (juce::AlertWindow& box, const juce::String& shotName)
    {
        for (auto* child : box.getChildren())
        {
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
            {
                EXPECT_TRUE (textShowsWhole (*button));
            }
        }

        const auto background = box.findColour (juce::AlertWindow::backgroundColourId);
        const auto warning = box.getAlertType() == juce::MessageBoxIconType::WarningIcon;
        const auto icon = background.overlaidWith (warning ? juce::Colour (0x66ff2a00) : juce::Colour (0xff00b0b9).withAlpha (0.4f));
        const auto origin = box.getScreenPosition();
        const auto area = AlertBoxLookAndFeel::iconArea() + origin;

        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots/message-box-" + shotName + ".png");
        file.getParentDirectory().createDirectory();
        juce::Image screen;
        ASSERT_TRUE (pumpMessagesUntil ([&] {
            screen = screenshot (file);
            return screen.isValid() && near (screen.getPixelAt (origin.x + box.getWidth() - 10, origin.y + 10), background);
        })) << "the box is drawn";

        // Inside the triangle's lower left, or the circle's left, clear of the sign.
        const auto inside = warning ? juce::Point<int> (area.getX() + 12, area.getBottom() - 4)
                                    : juce::Point<int> (area.getX() + 8, area.getCentreY());
        EXPECT_TRUE (pixelIs (screen, inside.x, inside.y, icon, 6)) << "the icon drawn whole in its place";

        const auto iconPixels = [&] (juce::Rectangle<int> region) { return countOpaque (screen.getClippedImage (region), icon, 4); };
        EXPECT_EQ (iconPixels ({ origin.x + 2, origin.y + 2, box.getWidth() - 4, area.getY() - origin.y - 2 }), 0)
            << "nothing of the icon above the title";
        EXPECT_EQ (iconPixels ({ origin.x + 2, area.getBottom() + 2, 80, box.getHeight() - (area.getBottom() - origin.y) - 4 }), 0)
            << "nothing of the icon below it";
    }

    /** Whether a file chooser is open once every pending message has been handled. */
    static bool chooserIsOpen()
    {
        for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
        {
        }
        return findWindow<juce::FileChooserDialogBox>() != nullptr;
    }

    std::unique_ptr<DisplayEventDelivery> displayEvents;
};

} // namespace tolv::app::test
