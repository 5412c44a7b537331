#pragma once

// The main window's component shown on a display of the test's own (Xvfb through with-xvfb.sh),
// over a studio of the test's own, so that its dialogs open as users meet them.

#include "DesktopSession.h"
#include "ScreenTestSupport.h"
#include "StudioWindowFixture.h"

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
