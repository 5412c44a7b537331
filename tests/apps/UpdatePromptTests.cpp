/*
 * Tests the update prompt offscreen: where its buttons go at several sizes, what it paints, and
 * what each button opens and how it ends the modal dialog holding it. Every fixture points DISPLAY
 * at a display number with no server and sets WAYLAND_DISPLAY through ScopedEnvironment before
 * starting JUCE, so nothing reaches a real screen. Painted text is checked by drawing the same
 * text, font and colour over the same background and comparing pixel by pixel. Launches are read
 * back from a recorder over a temporary folder; where a click must open nothing, the test opens a
 * control address itself, so exactly one launch proves no other happened.
 */
#include "DesktopOpener.h"
#include "MessagePump.h"
#include "Palette.h"
#include "TemporaryFolder.h"
#include "UpdatePromptComponent.h"
#include "WindowTestSupport.h"
#include "XdgOpenRecorder.h"

#include <gtest/gtest.h>

#include <optional>

namespace
{
using tolv::app::test::pixelIs;
using tolv::app::test::ScopedEnvironment;
using tolv::app::test::XdgOpenRecorder;
using tolv::studio::test::TemporaryFolder;

// Must differ from Palette::accent, since the pixel at (41, 36) is expected in this colour with a
// logo and in the accent without one.
const juce::Colour logoColour { 0xffe0203a };

// An empty notes address hides RELEASE NOTES, and an empty summary makes the prompt draw its
// fallback sentence instead.
TOLVUpdateInfo release (juce::String notesAddress, juce::String summary = "Faster waveforms and a calmer sync.")
{
    return { "0.2.0", 19, "https://downloads.example.com/dravlin-0.2.0.dmg", std::move (notesAddress), std::move (summary) };
}

// Filled edge to edge and fully opaque, so any pixel of the logo inside the disc reads exactly as
// logoColour, whatever part of it is scaled in.
juce::Image squareLogo()
{
    juce::Image logo (juce::Image::ARGB, 96, 96, true);
    juce::Graphics (logo).fillAll (logoColour);
    return logo;
}

// Looks at direct children only and matches the whole button text; returns the first match, or
// nullptr when none has that text.
juce::TextButton* findButton (juce::Component& prompt, const juce::String& text)
{
    for (auto* child : prompt.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*> (child); button != nullptr && button->getButtonText() == text)
            return button;
    return nullptr;
}

/** The prompt's drawn pixels match what drawing the text alone over the background gives. */
testing::AssertionResult textDrawn (const juce::Image& snapshot, juce::Rectangle<int> area, juce::Colour background,
                                    const std::function<void (juce::Graphics&, juce::Rectangle<int>)>& drawText)
{
    // The reference picture has the area's size with the text drawn from its own origin, so pixel
    // (x, y) here matches pixel (area.x + x, area.y + y) of the snapshot.
    const auto expected = tolv::app::test::drawn (area.getWidth(), area.getHeight(), [&] (juce::Graphics& g)
    {
        g.fillAll (background);
        drawText (g, area.withZeroOrigin());
    });

    // Counts reference pixels that differ from the background, so an area where both pictures are
    // plain background fails instead of passing with nothing compared.
    int inked = 0;
    for (int y = 0; y < area.getHeight(); ++y)
        for (int x = 0; x < area.getWidth(); ++x)
        {
            if (! tolv::app::test::near (snapshot.getPixelAt (area.getX() + x, area.getY() + y), expected.getPixelAt (x, y), 2))
                return testing::AssertionFailure() << "differs at (" << area.getX() + x << ", " << area.getY() + y << ")";
            inked += expected.getPixelAt (x, y) != background ? 1 : 0;
        }

    if (inked == 0)
        return testing::AssertionFailure() << "no text drawn in the expected picture";
    return testing::AssertionSuccess();
}

// One line, left-aligned and vertically centred, shortened with an ellipsis if too wide, matching
// how the prompt must draw its header and version lines.
std::function<void (juce::Graphics&, juce::Rectangle<int>)> line (const juce::String& text, juce::Colour colour, juce::Font font)
{
    return [=] (juce::Graphics& g, juce::Rectangle<int> area)
    {
        g.setColour (colour);
        g.setFont (font);
        g.drawText (text, area, juce::Justification::centredLeft, true);
    };
}

// At most two lines, squeezed horizontally down to 0.9 before wrapping, in 13-point text colour;
// the prompt's summary must be laid out the same way to match pixel for pixel.
std::function<void (juce::Graphics&, juce::Rectangle<int>)> summary (const juce::String& text)
{
    return [=] (juce::Graphics& g, juce::Rectangle<int> area)
    {
        g.setColour (Palette::text);
        g.setFont (juce::Font (13.0f));
        g.drawFittedText (text, area, juce::Justification::topLeft, 2, 0.9f);
    };
}

/** Keeps the picture beside the test program in the build folder, for a look by eye. */
void saveArtefact (const juce::Image& image, const char* name)
{
    // deleteFile comes first because JUCE's FileOutputStream appends to a file that already
    // exists; if the file cannot be opened nothing is written and the test goes on.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (name);
    file.deleteFile();
    if (juce::FileOutputStream out (file); out.openedOk())
        juce::PNGImageFormat().writeImageToStream (image, out);
}

class UpdatePromptTest : public testing::Test
{
protected:
    // Nothing here needs a display: never reach one that another run left behind.
    ScopedEnvironment display { "DISPLAY", ":65000" };
    ScopedEnvironment wayland { "WAYLAND_DISPLAY", nullptr };
    // Members are built in declaration order, so the environment is set before JUCE starts and
    // restored only after it shuts down; prompts are locals of each test and so are gone before
    // the look-and-feel they use.
    juce::ScopedJuceInitialiser_GUI juce;
    juce::LookAndFeel_V4 lookAndFeel;
};

//==============================================================================
struct LayoutCase
{
    const char* name;
    bool withNotes;
    int width, height;
    // Expected bounds of each button after setSize; notes is ignored when withNotes is false.
    juce::Rectangle<int> download, notes, later;
};

class UpdatePromptLayout : public UpdatePromptTest, public testing::WithParamInterface<LayoutCase> {};

TEST_P (UpdatePromptLayout, FillsTheButtonRowFromTheRight)
{
    const auto& c = GetParam();
    // The prompt sizes itself on construction, checked before the case's size is applied.
    UpdatePromptComponent prompt (lookAndFeel, squareLogo(), "0.1.0", 18, release (c.withNotes ? "https://example.com/notes" : ""));
    EXPECT_EQ (prompt.getWidth(), 520);
    EXPECT_EQ (prompt.getHeight(), 286);
    prompt.setSize (c.width, c.height);

    auto* download = findButton (prompt, "DOWNLOAD UPDATE");
    auto* notes = findButton (prompt, "RELEASE NOTES");
    auto* later = findButton (prompt, "LATER");
    ASSERT_TRUE (download != nullptr && notes != nullptr && later != nullptr);

    EXPECT_EQ (download->getBounds(), c.download);
    EXPECT_EQ (later->getBounds(), c.later);
    // RELEASE NOTES exists either way and is only hidden when the release has no notes address.
    EXPECT_EQ (notes->isVisible(), c.withNotes);
    if (c.withNotes)
    {
        EXPECT_EQ (notes->getBounds(), c.notes);
    }
}

// The row ends 24 pixels from the right and 14 above the bottom, with 10-pixel gaps, starting at y
// 236: at 520 wide LATER spans 418 to 496, notes 282 to 408, download 122 to 272. Without notes,
// download moves to 258. At 300 wide download keeps x 24 and shrinks to 28; at 300 high the height
// is 300 - 14 - 236 = 50. At 60 wide and 240 high every button collapses at x 24, LATER to 60 - 24
// - 24 = 12 wide, heights clamped to 0.
INSTANTIATE_TEST_SUITE_P (Sizes, UpdatePromptLayout, testing::Values (
    LayoutCase { "WithNotes", true, 520, 286, { 122, 236, 150, 36 }, { 282, 236, 126, 36 }, { 418, 236, 78, 36 } },
    LayoutCase { "WithoutNotes", false, 520, 286, { 258, 236, 150, 36 }, {}, { 418, 236, 78, 36 } },
    LayoutCase { "Narrow", true, 300, 300, { 24, 236, 28, 50 }, { 62, 236, 126, 50 }, { 198, 236, 78, 50 } },
    LayoutCase { "NoRoom", true, 60, 240, { 24, 236, 0, 0 }, { 24, 236, 0, 0 }, { 24, 236, 12, 0 } }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
TEST_F (UpdatePromptTest, DownloadIsOutlinedAndLetteredInTheAccent)
{
    UpdatePromptComponent prompt (lookAndFeel, squareLogo(), "0.1.0", 18, release ("https://example.com/notes"));
    auto* download = findButton (prompt, "DOWNLOAD UPDATE");
    ASSERT_NE (download, nullptr);

    EXPECT_EQ (download->findColour (juce::TextButton::buttonOnColourId), Palette::accent.withAlpha (0.82f));
    EXPECT_EQ (download->findColour (juce::TextButton::textColourOffId), Palette::accent);
    EXPECT_EQ (&download->getLookAndFeel(), &lookAndFeel);
    EXPECT_EQ (&findButton (prompt, "LATER")->getLookAndFeel(), &lookAndFeel);
}

TEST_F (UpdatePromptTest, DrawsTheHeaderVersionsSummaryAndFrame)
{
    UpdatePromptComponent prompt (lookAndFeel, squareLogo(), "0.1.0", 18, release ("https://example.com/notes"));
    // Scale 1, so snapshot pixels are component coordinates.
    const auto snapshot = prompt.createComponentSnapshot (prompt.getLocalBounds(), true, 1.0f);
    saveArtefact (snapshot, "update-prompt.png");

    // Shared by the brand line and both version lines.
    const juce::Font small (10.5f, juce::Font::bold);
    EXPECT_TRUE (textDrawn (snapshot, { 76, 15, 190, 16 }, Palette::panel, line ("VORN AUDIO", Palette::brandPink, small)));
    EXPECT_TRUE (textDrawn (snapshot, { 76, 31, 410, 28 }, Palette::panel,
                            line ("DRAVLIN UPDATE AVAILABLE", Palette::textBright, juce::Font (21.0f, juce::Font::bold))));
    EXPECT_TRUE (textDrawn (snapshot, { 24, 92, 465, 18 }, Palette::background,
                            line ("CURRENT  v0.1.0  /  BUILD 18", Palette::textMuted, small)));
    EXPECT_TRUE (textDrawn (snapshot, { 24, 115, 465, 18 }, Palette::background,
                            line ("AVAILABLE  v0.2.0  /  BUILD 19", Palette::accent, small)));
    EXPECT_TRUE (textDrawn (snapshot, { 24, 148, 470, 42 }, Palette::background, summary ("Faster waveforms and a calmer sync.")));

    // The header band reaches at least row 69 and the body background starts by row 72.
    EXPECT_TRUE (pixelIs (snapshot, 300, 5, Palette::panel));          // header band
    EXPECT_TRUE (pixelIs (snapshot, 300, 69, Palette::panel));
    EXPECT_TRUE (pixelIs (snapshot, 300, 72, Palette::background));    // below it
    // The accent stripe covers column 1 but not column 3.
    EXPECT_TRUE (pixelIs (snapshot, 1, 150, Palette::accent));         // accent stripe
    EXPECT_TRUE (pixelIs (snapshot, 3, 150, Palette::background));
    // The frame's 1-pixel line lies half a pixel in, so it covers half of the outermost pixels.
    const auto frame = Palette::background.interpolatedWith (Palette::border, 0.5f);
    EXPECT_TRUE (pixelIs (snapshot, 519, 150, frame));
    EXPECT_TRUE (pixelIs (snapshot, 518, 150, frame));
    EXPECT_TRUE (pixelIs (snapshot, 517, 150, Palette::background));
    EXPECT_TRUE (pixelIs (snapshot, 519, 5, frame));
    EXPECT_TRUE (pixelIs (snapshot, 300, 285, frame));
    EXPECT_TRUE (pixelIs (snapshot, 41, 20, Palette::accent));         // logo disc
    EXPECT_TRUE (pixelIs (snapshot, 58, 36, Palette::accent));
    EXPECT_TRUE (pixelIs (snapshot, 20, 36, Palette::panel));
    EXPECT_TRUE (pixelIs (snapshot, 41, 36, logoColour));              // the logo within it
    EXPECT_TRUE (pixelIs (snapshot, 30, 25, logoColour));
    // The separator on row 205 is the border colour at 0.82 over the background, and stops before
    // column 497.
    EXPECT_TRUE (pixelIs (snapshot, 300, 205, Palette::background.overlaidWith (Palette::border.withAlpha (0.82f)))); // separator
    EXPECT_TRUE (pixelIs (snapshot, 300, 204, Palette::background));
    EXPECT_TRUE (pixelIs (snapshot, 497, 205, Palette::background));
}

TEST_F (UpdatePromptTest, WithoutASummaryTheReadySentenceShowsAndAnInvalidLogoLeavesTheDiscPlain)
{
    // An invalid image and an empty summary, which the prompt must both accept.
    UpdatePromptComponent prompt (lookAndFeel, juce::Image(), "0.1.0", 18, release ("", ""));
    const auto snapshot = prompt.createComponentSnapshot (prompt.getLocalBounds(), true, 1.0f);

    EXPECT_TRUE (textDrawn (snapshot, { 24, 148, 470, 42 }, Palette::background, summary ("A newer version of VORN DRAVLIN is ready.")));
    EXPECT_TRUE (pixelIs (snapshot, 41, 36, Palette::accent));
}

//==============================================================================
class UpdatePromptButtons : public UpdatePromptTest
{
protected:
    /** Clicks the button as a user would (the click arrives through the message loop). */
    void click (juce::Component& prompt, const juce::String& text)
    {
        auto* button = findButton (prompt, text);
        ASSERT_NE (button, nullptr) << text;
        bool clicked = false;
        // Kept so the prompt's own handler still runs inside the wrapper and can be put back.
        const auto previous = button->onClick;
        button->onClick = [&] { clicked = true; previous(); };
        // The click is delivered through the message loop, so clicked stays false until messages
        // are pumped.
        button->triggerClick();
        ASSERT_TRUE (tolv::app::test::pumpMessagesUntil ([&] { return clicked; }));
        // Restored because the wrapper refers to locals of this call by reference.
        button->onClick = previous;
    }

    /** The prompt inside a dialog that is modal, as the window shows it; the result it ends with. */
    struct ModalDialog
    {
        explicit ModalDialog (juce::Component& content)
        {
            // The prompt stays owned by the test; the dialog resizes itself to fit it.
            dialog.setContentNonOwned (&content, true);
            // The callback captures this, so a ModalDialog must stay where it was made; ended is
            // set only when the callback runs, after the modal state ends.
            dialog.enterModalState (false, juce::ModalCallbackFunction::create ([this] (int result) { ended = result; }));
        }

        ~ModalDialog()
        {
            // A dialog still modal at the end of a test is closed with -1, so its callback cannot
            // reach a destroyed object later.
            if (dialog.isCurrentlyModal (false))
                dialog.exitModalState (-1);
            dialog.clearContentComponent();
        }

        // Empty title, Escape presses the close button, and the window is not put on the desktop,
        // so no display is needed.
        juce::DialogWindow dialog { "", Palette::background, true, false };
        std::optional<int> ended;
    };

    TemporaryFolder folder;
    // Declared after folder so the folder exists when the recorder is made with its path.
    XdgOpenRecorder recorder { folder.path() };
};

struct ClickCase
{
    const char* name;
    const char* button;
    const char* notesAddress;
    const char* opened; // nullptr: nothing opens
};

class UpdatePromptClicks : public UpdatePromptButtons, public testing::WithParamInterface<ClickCase> {};

TEST_P (UpdatePromptClicks, OpenTheirAddressAndCloseWithZero)
{
    const auto& c = GetParam();
    UpdatePromptComponent prompt (lookAndFeel, squareLogo(), "0.1.0", 18, release (c.notesAddress));
    ModalDialog modal (prompt);
    ASSERT_TRUE (modal.dialog.isCurrentlyModal (false));

    click (prompt, c.button);
    // The dialog leaves its modal state at once, but the result arrives later through the
    // callback.
    EXPECT_FALSE (modal.dialog.isCurrentlyModal (false));
    ASSERT_TRUE (tolv::app::test::pumpMessagesUntil ([&] { return modal.ended.has_value(); }));
    // Every button, whether or not it opens anything, ends the dialog with 0.
    EXPECT_EQ (*modal.ended, 0);

    // An address that must not open is followed by one that does: the only launch is the latter.
    if (c.opened == nullptr)
    {
        // The control launch gives waitForLaunches something to wait for, so a second, unexpected
        // launch would show up in the count.
        ASSERT_TRUE (tolv::app::openWebAddress ("https://example.com/control"));
    }

    const auto launches = recorder.waitForLaunches (1);
    ASSERT_EQ (launches.size(), 1u);
    EXPECT_EQ (launches.front().arguments, std::vector<std::string> { c.opened != nullptr ? c.opened : "https://example.com/control" });
}

// Download opens the download address; notes opens its address unchanged, query included; LATER
// opens nothing. The last three are notes addresses the prompt must refuse: a file address, an
// https address containing $( and a space, and plain http to a remote host.
INSTANTIATE_TEST_SUITE_P (Buttons, UpdatePromptClicks, testing::Values (
    ClickCase { "Download", "DOWNLOAD UPDATE", "https://example.com/notes", "https://downloads.example.com/dravlin-0.2.0.dmg" },
    ClickCase { "ReleaseNotes", "RELEASE NOTES", "https://example.com/notes?v=0.2.0&from=studio", "https://example.com/notes?v=0.2.0&from=studio" },
    ClickCase { "Later", "LATER", "https://example.com/notes", nullptr },
    ClickCase { "FileNotesAddress", "RELEASE NOTES", "file:///etc/passwd", nullptr },
    ClickCase { "ShellNotesAddress", "RELEASE NOTES", "https://example.com/$(touch /tmp/pwned)", nullptr },
    ClickCase { "RemoteHttpNotesAddress", "RELEASE NOTES", "http://example.com/notes", nullptr }),
    [] (const auto& testInfo) { return std::string (testInfo.param.name); });

TEST_F (UpdatePromptButtons, AFileDownloadAddressNeverOpensAndIsReported)
{
    auto info = release ("");
    info.downloadUrl = "file:///home/user/.ssh/id_rsa";
    UpdatePromptComponent prompt (lookAndFeel, squareLogo(), "0.1.0", 18, info);
    juce::StringArray reported;
    // The prompt reports each address it refuses together with the reason, which is collected
    // here.
    prompt.onAddressNotOpened = [&] (const juce::String& address, const juce::String& problem) { reported.addArray ({ address, problem }); };
    ModalDialog modal (prompt);

    click (prompt, "DOWNLOAD UPDATE");
    // A refused address still closes the prompt.
    EXPECT_FALSE (modal.dialog.isCurrentlyModal (false));
    // The report arrives through the message loop, not during the click.
    ASSERT_TRUE (tolv::app::test::pumpMessagesUntil ([&] { return ! reported.isEmpty(); }));
    EXPECT_EQ (reported, juce::StringArray ({ "file:///home/user/.ssh/id_rsa",
                                              "Only https addresses, and http addresses of this computer, are opened." }));

    // As in the click cases, a control launch shows that the refused download address started
    // nothing.
    ASSERT_TRUE (tolv::app::openWebAddress ("https://example.com/control"));
    const auto launches = recorder.waitForLaunches (1);
    ASSERT_EQ (launches.size(), 1u);
    EXPECT_EQ (launches.front().arguments, std::vector<std::string> { "https://example.com/control" });
}
} // namespace
