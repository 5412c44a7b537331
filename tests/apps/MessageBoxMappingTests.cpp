// The window's message boxes on a display whose window manager answers late and out of order, as
// a busy desktop's does: each box shows at the size it was laid out at, with its buttons inside
// its window, and keeps that size whatever size the window manager hands back.

#include "StudioDialogFixture.h"

// Last: Xlib's macros would rename names in the headers above.
#include "LateWindowManager.h"

#include <sstream>

namespace
{

using namespace tolv::app::test;
using Size = LateWindowManager::Size;

std::string describe (const std::vector<Size>& sizes)
{
    std::ostringstream text;
    for (const auto& size : sizes)
        text << size.width << "x" << size.height << " ";
    return text.str();
}

class MessageBoxMappingTest : public StudioDialogTest
{
protected:
    void SetUp() override
    {
        StudioDialogTest::SetUp();
        ASSERT_NE (display, nullptr);
    }

    void TearDown() override
    {
        StudioDialogTest::TearDown();
        windowManager.reset();
        if (display != nullptr)
            XCloseDisplay (display);
    }

    /** The window as the display server has it: its size, and whether it is mapped and shown. */
    Size shownSize (::Window window, bool& viewable) const
    {
        XWindowAttributes attributes {};
        viewable = XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable;
        return { attributes.width, attributes.height };
    }

    /** Waits until the box's window is shown at this size and the box agrees; then checks that its
        buttons lie inside the window. */
    void expectShownWhole (juce::AlertWindow& box, Size size, const std::string& when)
    {
        const auto window = (::Window) box.getWindowHandle();
        Size shown;
        bool viewable = false;
        const auto whole = [&] {
            shown = shownSize (window, viewable);
            return viewable && shown == size && box.getWidth() == size.width && box.getHeight() == size.height;
        };
        ASSERT_TRUE (pumpMessagesUntil (whole, std::chrono::seconds (10)))
            << when << ": the window is " << describe ({ shown }) << (viewable ? "shown" : "not shown") << ", the box "
            << describe ({ { box.getWidth(), box.getHeight() } }) << "laid out at " << describe ({ size });

        for (auto* child : box.getChildren())
        {
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
            {
                EXPECT_TRUE (juce::Rectangle<int> (shown.width, shown.height).contains (button->getBoundsInParent()))
                    << when << ": \"" << button->getButtonText() << "\" at " << button->getBoundsInParent().toString()
                    << " in a window of " << describe ({ shown });
            }
        }
    }

    Display* display = XOpenDisplay (nullptr);
    std::unique_ptr<LateWindowManager> windowManager = std::make_unique<LateWindowManager>();
};

TEST_F (MessageBoxMappingTest, EveryBoxShowsWholeAndKeepsItsSizeWhateverTheWindowManagerAnswers)
{
    const auto song = makeSong ("Harbour Lights", 0x21);
    writeWave (song / "Master" / "00-TOLV Master.wav", 0.5, 0.1f);
    writeWave (tolv::studio::latestFullMixPath (song), 0.5, 0.2f);
    show();
    refresh();

    struct Opener
    {
        const char* button;
        const char* title;
    };
    for (const auto& [opener, title] : { Opener { "deleteButton1", "Delete Latest Full Mix?" }, Opener { "addMasterButton", "Add master" } })
    {
        for (int opening = 1; opening <= 5; ++opening)
        {
            const auto what = std::string (title) + " #" + std::to_string (opening);
            windowManager->hold();
            auto* box = pressFor (opener, title);
            ASSERT_NE (box, nullptr) << what;
            const Size laidOut { box->getWidth(), box->getHeight() };
            const auto window = (::Window) box->getWindowHandle();
            windowManager->answerLate();
            ASSERT_NO_FATAL_FAILURE (expectShownWhole (*box, laidOut, what + ", its map answered before its sizes, the oldest last"));

            // No other size was ever asked for, so no late answer can bring one back.
            const auto asked = windowManager->sizesAskedFor (window);
            EXPECT_TRUE (std::all_of (asked.begin(), asked.end(), [&] (const Size& size) { return size == laidOut; }))
                << what << ": sizes asked for " << describe (asked) << "at a final size of " << describe ({ laidOut });

            // A late answer with the size the framework laid the box out at, before the box's look
            // and feel made room around it.
            windowManager->resize (window, { laidOut.width - 50, laidOut.height - 50 });
            ASSERT_NO_FATAL_FAILURE (expectShownWhole (*box, laidOut, what + ", given a smaller size once shown"));

            juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
            ASSERT_TRUE (pumpMessagesUntil ([] { return findWindow<juce::AlertWindow>() == nullptr; }, std::chrono::seconds (10)));
        }
    }
}

} // namespace
