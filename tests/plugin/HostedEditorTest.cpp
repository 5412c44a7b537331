// The built bundle's editor in the project's VST3 host, in a real window on a display of its own
// with a small window manager, as a user meets it: a screenshot (kept in the build folder) guarded
// by pixel probes, then a name typed into the field with the keyboard and announced to the studio.

#include "HostedPlugin.h"
#include "IsolatedUser.h"
#include "MessageLoop.h"
#include "RegistryOfAnotherUser.h"
#include "SharedCaptureReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
using tolv::plugin::test::MessageLoop;

const juce::Colour background { 0xff091014 };
const juce::Colour headerStart { 0xff0d171c };
const juce::Colour accent { 0xff65cbe7 };
const juce::Colour divider { 0xff263b45 };
const juce::Colour field { 0xff101a1f };
const juce::Colour title { 0xffdce5e9 };
const juce::Colour vendor { 0xfffaacbf };
const juce::Colour problem { 0xffd58b68 };

bool near (juce::Colour a, juce::Colour b, int tolerance = 6)
{
    return std::abs (a.getRed() - b.getRed()) <= tolerance && std::abs (a.getGreen() - b.getGreen()) <= tolerance
        && std::abs (a.getBlue() - b.getBlue()) <= tolerance;
}

/** Runs a program with its arguments (no shell) and waits for it; false when it failed. */
bool runProgram (const juce::StringArray& command)
{
    juce::ChildProcess process;
    return process.start (command, 0) && process.waitForProcessToFinish (20000) && process.getExitCode() == 0;
}

/** A screenshot of the whole display, read back with the editor's top-left corner as origin. */
struct Screenshot
{
    juce::Image image;
    juce::Point<int> origin;

    juce::Colour at (int x, int y) const { return image.getPixelAt (origin.x + x, origin.y + y); }

    int count (juce::Rectangle<int> area, juce::Colour colour) const
    {
        int found = 0;
        for (int y = area.getY(); y < area.getBottom(); ++y)
            for (int x = area.getX(); x < area.getRight(); ++x)
                found += near (at (x, y), colour) ? 1 : 0;
        return found;
    }

    ::testing::AssertionResult is (int x, int y, juce::Colour expected) const
    {
        const auto actual = at (x, y);
        if (near (actual, expected))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is #" << actual.toDisplayString (false)
                                             << ", expected #" << expected.toDisplayString (false);
    }
};

class HostedEditorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        MessageLoop::run ([this] {
            host = std::make_unique<tolv::tools::HostedPlugin> (juce::File (TOLV_BRIDGE_BUNDLE), 48000.0, 256);
            host->prepare();
            editor.reset (host->instance().createEditorIfNeeded());
            editor->setName ("VORN DRAVLIN Bridge");
            editor->setTopLeftPosition (120, 140);
            editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
            editor->setVisible (true);
        });
    }

    void TearDown() override
    {
        MessageLoop::run ([this] {
            editor.reset();
            host->release();
            host.reset();
        });
    }

    juce::Point<int> editorOrigin() const
    {
        juce::Point<int> origin;
        MessageLoop::run ([&] { origin = editor->getScreenPosition(); });
        return origin;
    }

    Screenshot screenshot (const juce::String& name) const
    {
        const auto file = juce::File (TOLV_SCREENSHOT_FOLDER).getChildFile (name + ".png");
        file.getParentDirectory().createDirectory();
        EXPECT_TRUE (runProgram ({ "/usr/bin/import", "-window", "root", file.getFullPathName() }));
        return { juce::ImageFileFormat::loadFrom (file), editorOrigin() };
    }

    /** Screenshots until the editor shows what the condition wants (at most 10 s). */
    template <typename Condition>
    Screenshot awaitScreen (const juce::String& name, Condition condition) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        auto shot = screenshot (name);

        while (! condition (shot) && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            shot = screenshot (name);
        }

        return shot;
    }

    void xdotool (const juce::StringArray& arguments) const
    {
        juce::StringArray command { "xdotool" };
        command.addArray (arguments);
        ASSERT_TRUE (runProgram (command)) << command.joinIntoString (" ");
    }

    /** The display name the plug-in's one endpoint announces to the studio. */
    static std::string announcedName()
    {
        const auto endpoints = velmoran::bridge::SharedCaptureReader::discover();
        return endpoints.size() == 1 ? endpoints.front().displayName : std::string();
    }

    tolv::plugin::test::IsolatedUser user;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    MessageLoop loop;
    std::unique_ptr<tolv::tools::HostedPlugin> host;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

TEST_F (HostedEditorTest, ThePanelLooksAsDrawnAndTakesANameTypedOnTheKeyboard)
{
    MessageLoop::run ([this] {
        EXPECT_EQ (editor->getWidth(), 480);
        EXPECT_EQ (editor->getHeight(), 208);
    });

    const auto shot = awaitScreen ("bridge-editor", [] (const Screenshot& s) { return near (s.at (25, 190), accent); });

    // Background, header gradient, accent bar, dividers, field box, footer, status dot.
    EXPECT_TRUE (shot.is (240, 90, background));
    EXPECT_TRUE (shot.is (4, 10, headerStart));
    EXPECT_TRUE (shot.is (470, 10, background));
    EXPECT_TRUE (shot.is (1, 120, background.interpolatedWith (accent, 0.65f)));
    EXPECT_TRUE (shot.is (240, 71, divider));
    EXPECT_TRUE (shot.is (24, 106, field));
    EXPECT_TRUE (shot.is (455, 140, field));
    EXPECT_TRUE (shot.is (240, 141, divider)) << "the field has no focus yet";
    EXPECT_TRUE (shot.is (460, 200, headerStart));
    EXPECT_TRUE (shot.is (240, 174, divider));
    EXPECT_TRUE (shot.is (25, 190, accent));

    // The logo disc, with the white mark drawn inside it.
    EXPECT_TRUE (shot.is (25, 37, accent));
    EXPECT_GT (shot.count ({ 28, 20, 34, 34 }, juce::Colours::white), 40);

    // Vendor line, title, and the status in the accent colour.
    EXPECT_GT (shot.count ({ 82, 15, 220, 16 }, vendor), 20);
    EXPECT_GT (shot.count ({ 80, 30, 300, 28 }, title), 100);
    EXPECT_GT (shot.count ({ 36, 181, 300, 20 }, accent), 30);

    // Click into the field, clear it and type one character more than it takes.
    const auto origin = editorOrigin();
    xdotool ({ "mousemove", juce::String (origin.x + 240), juce::String (origin.y + 122), "click", "1" });
    xdotool ({ "key", "ctrl+a", "BackSpace" });
    xdotool ({ "type", "--delay", "2", juce::String::repeatedString ("k", 181) });
    xdotool ({ "key", "Return" });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    while (announcedName() != std::string (180, 'k') && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (50));

    EXPECT_EQ (announcedName(), std::string (180, 'k')) << "the 181st character is refused by the field";

    const auto typed = awaitScreen ("bridge-editor-named", [] (const Screenshot& s) { return near (s.at (240, 141), accent); });
    EXPECT_TRUE (typed.is (240, 141, accent)) << "the focused field's underline";
    EXPECT_GT (typed.count ({ 28, 105, 424, 34 }, title), 100) << "the typed name";
}
// Another user made the registry's object before this user's first capture since boot: the
// status says so in two lines of the problem colour across the footer.
TEST_F (HostedEditorTest, AnotherUserHoldingTheRegistryIsSaidAcrossTheFooter)
{
    if (! tolv::testing::canActAsAnotherUser())
        GTEST_SKIP() << "acting as another user needs root";

    MessageLoop::run ([this] { host->release(); });
    ASSERT_TRUE (tolv::testing::makeRegistryAsAnotherUser());
    MessageLoop::run ([this] { host->prepare(); });

    const auto lines = [] (const Screenshot& s)
    { return s.count ({ 36, 176, 430, 15 }, problem) > 100 && s.count ({ 36, 191, 430, 15 }, problem) > 100; };
    const auto shot = awaitScreen ("bridge-editor-registry-of-another-user", lines);
    EXPECT_TRUE (lines (shot)) << "two lines of text in the problem colour";
    EXPECT_GT (shot.count ({ 300, 176, 166, 30 }, problem), 30) << "the text runs past where the short status ends";
    EXPECT_TRUE (shot.is (25, 190, accent)) << "the status dot";
    EXPECT_TRUE (shot.is (240, 174, divider));
    EXPECT_TRUE (shot.is (4, 200, headerStart)) << "the footer, left of the text";
}
} // namespace
