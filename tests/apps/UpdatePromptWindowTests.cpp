// The update prompt as a user meets it: a real dialog on a display of the test's own (Xvfb),
// keys and clicks through xdotool, the screen read back with ImageMagick.

#include "DesktopSession.h"
#include "Palette.h"
#include "ScreenTestSupport.h"
#include "UpdatePromptComponent.h"
#include "WindowTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <string>

namespace
{
using tolv::app::test::pixelIs;
using tolv::app::test::pumpMessagesUntil;
using tolv::app::test::runWhilePumping;
using tolv::app::test::screenshot;

/** Stands in for the main window: an opaque 780 by 850 window in the window's colour. */
class WindowStandIn : public juce::Component
{
public:
    WindowStandIn()
    {
        setOpaque (true);
        setBounds (200, 40, 780, 850);
        addToDesktop (0);
        setVisible (true);
    }

    static inline const juce::Colour colour { 0xff141718 };

    void paint (juce::Graphics& g) override { g.fillAll (colour); }
};

juce::DialogWindow* openDialog()
{
    for (int i = 0; i < juce::Desktop::getInstance().getNumComponents(); ++i)
        if (auto* dialog = dynamic_cast<juce::DialogWindow*> (juce::Desktop::getInstance().getComponent (i)))
            return dialog;
    return nullptr;
}

TOLVUpdateInfo release()
{
    return { "0.2.0", 19, "https://downloads.example.com/dravlin-0.2.0.dmg", "https://example.com/notes",
             "Faster waveforms and a calmer sync." };
}

class UpdatePromptWindowTest : public testing::Test
{
protected:
    void SetUp() override
    {
        const char* display = std::getenv ("DISPLAY");
        ASSERT_TRUE (display != nullptr && std::string (display) != ":0") << "run through with-xvfb.sh";
    }

    void TearDown() override
    {
        // A prompt a failed test left open goes before the look-and-feel it uses.
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        pumpMessagesUntil ([] { return openDialog() == nullptr; }, std::chrono::seconds (5));
    }

    /** Shows the prompt over the stand-in window and waits until the screen shows it. */
    juce::DialogWindow* showPrompt (juce::Image& shot)
    {
        UpdatePromptComponent::show (window, lookAndFeel, juce::Image(), release());
        auto* dialog = openDialog();
        if (dialog == nullptr)
            return nullptr;

        // The header band in the panel colour is the sign that the prompt has been painted, and
        // the window's own colour beside it that the window behind has been.
        const auto header = dialog->getScreenBounds().getTopLeft() + juce::Point<int> (300, 5);
        const auto behind = window.getScreenPosition() + juce::Point<int> (20, 20);
        // One file per test: the tests of this program run in parallel in one folder.
        const auto* test = testing::UnitTest::GetInstance()->current_test_info();
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String ("update-prompt-window-") + test->name() + ".png");
        pumpMessagesUntil ([&]
        {
            shot = screenshot (file);
            return shot.isValid() && tolv::app::test::near (shot.getPixelAt (header.x, header.y), Palette::panel)
                && tolv::app::test::near (shot.getPixelAt (behind.x, behind.y), WindowStandIn::colour);
        });
        return dialog;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    juce::LookAndFeel_V4 lookAndFeel;
    WindowStandIn window;
    tolv::app::DisplayEventDelivery displayEvents;   // made with a window of the program to follow
};

TEST_F (UpdatePromptWindowTest, ShowsAModalPromptCentredOnTheWindowWithoutTitleBar)
{
    juce::Image shot;
    auto* dialog = showPrompt (shot);
    ASSERT_NE (dialog, nullptr);

    EXPECT_TRUE (dialog->isCurrentlyModal (false));
    EXPECT_TRUE (dialog->isAlwaysOnTop());
    EXPECT_EQ (dialog->getTitleBarHeight(), 0);
    EXPECT_FALSE (dialog->isResizable());
    EXPECT_FALSE (dialog->isUsingNativeTitleBar());
    EXPECT_EQ (dialog->getName(), juce::String());
    auto* prompt = dynamic_cast<UpdatePromptComponent*> (dialog->getContentComponent());
    ASSERT_NE (prompt, nullptr);
    EXPECT_EQ (prompt->getWidth(), 520);
    EXPECT_EQ (prompt->getHeight(), 286);
    EXPECT_EQ (dialog->getScreenBounds().getCentre(), window.getScreenBounds().getCentre());

    ASSERT_TRUE (shot.isValid());
    const auto origin = dialog->getContentComponent()->getScreenBounds().getTopLeft();
    EXPECT_TRUE (pixelIs (shot, origin.x + 300, origin.y + 5, Palette::panel));
    EXPECT_TRUE (pixelIs (shot, origin.x + 1, origin.y + 150, Palette::accent));
    EXPECT_TRUE (pixelIs (shot, origin.x + 41, origin.y + 36, Palette::accent)); // the disc, no logo given
    EXPECT_TRUE (pixelIs (shot, origin.x + 300, origin.y + 225, Palette::background));
    EXPECT_TRUE (pixelIs (shot, origin.x + 457, origin.y + 278, Palette::background)); // below LATER
    EXPECT_TRUE (pixelIs (shot, window.getScreenX() + 20, window.getScreenY() + 20, WindowStandIn::colour));
}

TEST_F (UpdatePromptWindowTest, EscapeClosesThePrompt)
{
    juce::Image shot;
    juce::Component::SafePointer<juce::DialogWindow> dialog (showPrompt (shot));
    ASSERT_NE (dialog, nullptr);

    ASSERT_EQ (runWhilePumping ({ "xdotool", "key", "Escape" }), 0);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return dialog == nullptr; }));
}

TEST_F (UpdatePromptWindowTest, LaterClosesThePrompt)
{
    juce::Image shot;
    juce::Component::SafePointer<juce::DialogWindow> dialog (showPrompt (shot));
    ASSERT_NE (dialog, nullptr);

    juce::TextButton* later = nullptr;
    for (auto* child : dialog->getContentComponent()->getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == "LATER")
            later = button;
    ASSERT_NE (later, nullptr);

    const auto centre = later->getScreenBounds().getCentre();
    ASSERT_EQ (runWhilePumping ({ "xdotool", "mousemove", std::to_string (centre.x), std::to_string (centre.y), "click", "1" }), 0);
    EXPECT_TRUE (pumpMessagesUntil ([&] { return dialog == nullptr; }));
}
} // namespace
