// The plug-in's editor on a display of its own (the test runs under Xvfb), driven through its
// components on JUCE's message thread: the name field's limits and refusals, a catalog rename
// that never overwrites the focused field, Escape, and the status line following the connection.

#include "HostDisplay.h"
#include "IsolatedUser.h"
#include "MessageLoop.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "RegistryOfAnotherUser.h"
#include "SharedCaptureReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace
{
using tolv::plugin::test::MessageLoop;

// Status colours the label must show: accent while connected, problem for every failure or
// refusal.
const juce::Colour accent { 0xff65cbe7 };
const juce::Colour problem { 0xffd58b68 };

class EditorTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite, before any window is made, because setUpHostDisplay must
    // precede the first window.
    static void SetUpTestSuite() { tolv::plugin::test::setUpHostDisplay(); }

    // The processor is prepared before the editor exists, so the editor's first view shows a
    // connected bridge.
    void SetUp() override
    {
        processor = std::make_unique<TOLVBridgeProcessor>();
        processor->setRateAndBufferSizeDetails (48000.0, 512);
        processor->prepareToPlay (48000.0, 512);

        // The editor is created on JUCE's message thread; addToDesktop gives it a real window,
        // which keyboard focus needs.
        MessageLoop::run ([this] {
            editor.reset (processor->createEditorIfNeeded());
            editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
            editor->setVisible (true);
        });
    }

    // The editor was made from the processor, so it is destroyed first, on the message thread, and
    // the processor after it.
    void TearDown() override
    {
        MessageLoop::run ([this] { editor.reset(); });
        processor.reset();
    }

    // The children in the order the editor adds them.
    juce::TextEditor& nameField() const { return *dynamic_cast<juce::TextEditor*> (editor->getChildComponent (1)); }
    // These indices follow the order in which the editor adds its children; if that order changes,
    // change them together, since a wrong index makes the cast yield null.
    juce::Label& currentEntry() const { return *dynamic_cast<juce::Label*> (editor->getChildComponent (2)); }
    juce::Label& status() const { return *dynamic_cast<juce::Label*> (editor->getChildComponent (4)); }

    /** What the field, the entry line and the status line show, read on the message thread. */
    struct Shown
    {
        juce::String name, entry, status;
        juce::Colour statusColour;
        bool focused = false;
    };

    // All five values are read in a single message-thread run, so they come from one moment of the
    // editor's state.
    Shown shown() const
    {
        Shown now;
        MessageLoop::run ([&] {
            now = { nameField().getText(), currentEntry().getText(), status().getText(),
                    status().findColour (juce::Label::textColourId), nameField().hasKeyboardFocus (true) };
        });
        return now;
    }

    /** Waits (at most 5 s) for the editor's timer to make the condition true. */
    template <typename Condition>
    Shown awaitShown (Condition condition) const
    {
        // Polls every 20 ms. If the condition never holds within 5 s, it returns the last snapshot
        // anyway, so the caller's expectation reports what was actually shown.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
        auto now = shown();

        while (! condition (now) && std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (20));
            now = shown();
        }

        return now;
    }

    /** Gives the field the keyboard focus, as a click would, and types the text into it. The
        window takes the display's focus only once it is mapped, which the display reports later. */
    void focusAndType (const juce::String& text) const
    {
        // Grabbing focus fails until the display has mapped the window, so the grab is retried
        // every 20 ms for up to 5 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
        bool focused = false;

        while (! focused && std::chrono::steady_clock::now() < deadline)
        {
            MessageLoop::run ([&] {
                nameField().grabKeyboardFocus();
                focused = nameField().hasKeyboardFocus (true);

            });

            if (! focused)
                std::this_thread::sleep_for (std::chrono::milliseconds (20));
        }

        // An ASSERT in a void helper returns only from the helper; the calling test goes on and
        // fails later on what it reads.
        ASSERT_TRUE (focused) << "the field never took the keyboard focus";
        // Typed text is appended at the end. The field's length limit applies to the insertion:
        // 179 characters plus "bc" keep only the "b".
        MessageLoop::run ([&] {
            nameField().moveCaretToEnd();
            nameField().insertTextAtCaret (text);
        });
    }

    // Sends the key straight to the field, then drains the loop so that whatever the key posted
    // has run before the test reads anything.
    void press (int keyCode) const
    {
        MessageLoop::run ([&] { nameField().keyPressed (juce::KeyPress (keyCode)); });
        MessageLoop::drain();
    }

    // The project id of the one endpoint, as the first 16 bytes in hex with no separators (group
    // size 0), which is how the catalog line names the song.
    juce::String songId() const
    {
        const auto endpoints = velmoran::bridge::SharedCaptureReader::discover();
        EXPECT_EQ (endpoints.size(), 1u);
        return juce::String::toHexString (endpoints.front().projectId.data(), 16, 0);
    }

    /** The studio's catalog, naming this song. */
    void catalogNames (const std::string& name) const
    {
        // The catalog entry carries "260101", and the editor's entry line shows it in brackets
        // after the name, as in "Night Drive (260101)".
        const auto folder = (user.folders.root() / "Library" / "song").string();
        tolv::testing::ScopedUserFolders::publishCatalog (
            tolv::testing::ScopedUserFolders::catalogLine (songId().toStdString(), "260101", name, "1", folder));
    }

    // Members are destroyed in reverse order, so the JUCE initialiser and the isolated user
    // outlive the processor and editor declared after them.
    tolv::plugin::test::IsolatedUser user;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    MessageLoop loop;
    std::unique_ptr<TOLVBridgeProcessor> processor;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

TEST_F (EditorTest, ShowsTheSongAndTheConnection)
{
    const auto now = shown();
    EXPECT_EQ (now.name, processor->songBaseName());
    // The entry line ends with today's date in yymmdd form while the catalog has no entry for the
    // song.
    EXPECT_EQ (now.entry, "Current entry: " + processor->songBaseName() + " (" + juce::Time::getCurrentTime().formatted ("%y%m%d") + ")");
    EXPECT_EQ (now.status, "BRIDGE CONNECTED");
    EXPECT_EQ (now.statusColour, accent);

    MessageLoop::run ([this] {
        EXPECT_EQ (editor->getWidth(), 480);
        EXPECT_EQ (editor->getHeight(), 208);
        EXPECT_FALSE (editor->isResizable());
    });
}

TEST_F (EditorTest, TheStatusFollowsTheConnection)
{
    // The status changes through the editor's timer rather than at once, so the test waits for it.
    processor->releaseResources();
    const auto released = awaitShown ([] (const Shown& s) { return s.status != "BRIDGE CONNECTED"; });
    EXPECT_EQ (released.status, "CAPTURE UNAVAILABLE");
    EXPECT_EQ (released.statusColour, problem);

    processor->prepareToPlay (48000.0, 512);
    const auto prepared = awaitShown ([] (const Shown& s) { return s.status == "BRIDGE CONNECTED"; });
    EXPECT_EQ (prepared.status, "BRIDGE CONNECTED");
    EXPECT_EQ (prepared.statusColour, accent);
}

// Another user made the registry's object before this user's first capture since boot.
TEST_F (EditorTest, TheStatusNamesAnotherUserHoldingTheRegistryAndWhatToDo)
{
    if (! tolv::testing::canActAsAnotherUser())
        GTEST_SKIP() << "acting as another user needs root";

    processor->releaseResources();
    // The registry's object is created by another user while the bridge is released, so the next
    // prepare meets it.
    ASSERT_TRUE (tolv::testing::makeRegistryAsAnotherUser());
    processor->prepareToPlay (48000.0, 512);

    const auto text = juce::String (tolv::testing::registryOfAnotherUserText());
    const auto blocked = awaitShown ([&] (const Shown& s) { return s.status == text; });
    EXPECT_EQ (blocked.status, text);
    EXPECT_EQ (blocked.statusColour, problem);
}

TEST_F (EditorTest, TheFieldTakesAtMost180Characters)
{
    MessageLoop::run ([this] { nameField().clear(); });
    // The field is filled in two steps to 181 characters; the limit cuts the "c", and Return
    // commits the 180 that remain.
    focusAndType (juce::String::repeatedString ("a", 179));
    focusAndType ("bc");
    EXPECT_EQ (shown().name, juce::String::repeatedString ("a", 179) + "b");

    press (juce::KeyPress::returnKey);
    EXPECT_EQ (processor->songBaseName(), juce::String::repeatedString ("a", 179) + "b");
}

// The refusal stays for the user to read through the editor's polls, each seen to pass as the
// catalog's rename it shows, and goes once the user types again.
TEST_F (EditorTest, ANameOfMoreThan191BytesIsRefusedUntilTheUserTypesAgain)
{
    const auto before = processor->songBaseName();
    // U+00E9 takes two bytes in UTF-8, so 180 of them fit the field's character limit yet make 360
    // bytes, well past 191.
    const auto wide = juce::String::repeatedString (juce::String::charToString (0x00e9), 180);
    MessageLoop::run ([this] { nameField().clear(); });
    focusAndType (wide);
    ASSERT_EQ (shown().name, wide) << "180 characters fit the field";

    press (juce::KeyPress::returnKey);
    const auto refused = shown();
    EXPECT_EQ (refused.status, "Name was not accepted");
    EXPECT_EQ (refused.statusColour, problem);
    EXPECT_EQ (refused.name, before);
    EXPECT_EQ (processor->songBaseName(), before);

    // Each rename changes the entry line through a poll, and the refusal must survive every one of
    // those polls.
    for (const auto* name : { "Night Drive", "Harbour Lights", "Low Tide" })
    {
        catalogNames (name);
        const auto polled = awaitShown ([&] (const Shown& s) { return s.entry.contains (name); });
        ASSERT_TRUE (polled.entry.contains (name)) << "the editor stopped polling";
        EXPECT_EQ (polled.status, "Name was not accepted") << "after the poll that showed " << name;
        EXPECT_EQ (polled.statusColour, problem);
    }

    // The first keystroke after the refusal clears it, and the status returns to the connection's.
    focusAndType ("s");
    const auto typed = shown();
    EXPECT_EQ (typed.status, "BRIDGE CONNECTED") << "typing starts another name";
    EXPECT_EQ (typed.statusColour, accent);
}

TEST_F (EditorTest, ACatalogRenameNeverOverwritesTheFocusedField)
{
    const auto before = processor->songBaseName();
    // Typing nothing only gives the field the focus, with its text unchanged.
    focusAndType ("");
    catalogNames ("Night Drive");
    const auto renamed = awaitShown ([] (const Shown& s) { return s.entry.contains ("Night Drive"); });
    EXPECT_EQ (renamed.entry, "Current entry: Night Drive (260101)");
    EXPECT_EQ (renamed.name, before) << "the focused field keeps what it shows";
    EXPECT_TRUE (renamed.focused);

    // Once focus leaves a field that was never edited, the field takes the catalog's name, and the
    // processor keeps that name.
    MessageLoop::run ([this] { nameField().giveAwayKeyboardFocus(); });
    MessageLoop::drain();
    EXPECT_EQ (shown().name, "Night Drive");
    EXPECT_EQ (processor->songBaseName(), "Night Drive") << "leaving the field untouched keeps the studio's name";
}

TEST_F (EditorTest, WhatTheUserTypesWinsOverACatalogRenameMeanwhile)
{
    MessageLoop::run ([this] { nameField().clear(); });
    focusAndType ("My Song");
    catalogNames ("Night Drive");
    const auto renamed = awaitShown ([] (const Shown& s) { return s.entry.contains ("Night Drive"); });
    // The field holds what was typed while the rename arrived, and Return then commits it over the
    // catalog's name.
    EXPECT_EQ (renamed.name, "My Song");

    press (juce::KeyPress::returnKey);
    EXPECT_EQ (processor->songBaseName(), "My Song");
    EXPECT_EQ (shown().name, "My Song");
}

TEST_F (EditorTest, EscapeRestoresTheNameAndLeavesTheField)
{
    const auto before = processor->songBaseName();
    focusAndType (" and more");
    // Escape drops the typed suffix and takes the focus away, and the processor's name stays as it
    // was.
    press (juce::KeyPress::escapeKey);

    const auto now = shown();
    EXPECT_EQ (now.name, before);
    EXPECT_FALSE (now.focused);
    EXPECT_EQ (now.status, "BRIDGE CONNECTED");
    EXPECT_EQ (processor->songBaseName(), before);
}
} // namespace
