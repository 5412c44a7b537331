#include "PluginEditor.h"

#include "PluginProcessor.h"
#include "TOLVBrandData.h"

namespace
{
namespace colours
{
    const juce::Colour background { 0xff091014 };
    const juce::Colour headerStart { 0xff0d171c };
    const juce::Colour accent { 0xff65cbe7 };
    const juce::Colour divider { 0xff263b45 };
    const juce::Colour field { 0xff101a1f };
    const juce::Colour title { 0xffdce5e9 };
    const juce::Colour label { 0xff72858e };
    const juce::Colour vendor { 0xfffaacbf };
    const juce::Colour problem { 0xffd58b68 };
} // namespace colours

constexpr int nameLimit = 180;

void configureLabel (juce::Label& label, const juce::String& text, float height, bool bold, juce::Colour colour)
{
    label.setText (text, juce::dontSendNotification);
    label.setFont (juce::Font (height, bold ? juce::Font::bold : juce::Font::plain));
    label.setColour (juce::Label::textColourId, colour);
}

juce::Image decodeLogo()
{
    return juce::ImageFileFormat::loadFrom (TOLVBrandData::vorn_dravlin_logo_png,
                                            static_cast<size_t> (TOLVBrandData::vorn_dravlin_logo_pngSize));
}
} // namespace

TOLVBridgeEditor::TOLVBridgeEditor (TOLVBridgeProcessor& processorToShow)
    : juce::AudioProcessorEditor (processorToShow), bridge (processorToShow), logo (decodeLogo())
{
    setResizable (false, false);
    setSize (480, 208);

    configureLabel (songLabel, "SONG", 10.0f, true, colours::label);
    configureLabel (currentEntryLabel, {}, 10.5f, false, colours::label);
    configureLabel (renameNoteLabel, "RENAMING KEEPS THIS SONG ID", 9.5f, true, colours::label);
    renameNoteLabel.setJustificationType (juce::Justification::centredRight);
    configureLabel (statusLabel, {}, 10.5f, true, colours::accent);

    nameEditor.setMultiLine (false);
    nameEditor.setInputRestrictions (nameLimit);
    nameEditor.setSelectAllWhenFocused (false);
    nameEditor.setFont (juce::Font (16.0f, juce::Font::plain));
    nameEditor.setColour (juce::TextEditor::textColourId, colours::title);
    nameEditor.setColour (juce::TextEditor::backgroundColourId, colours::field);
    nameEditor.setColour (juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    nameEditor.setColour (juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    nameEditor.addListener (this);

    for (auto* component : std::initializer_list<juce::Component*> { &songLabel, &nameEditor, &currentEntryLabel, &renameNoteLabel, &statusLabel })
        addAndMakeVisible (component);

    refreshFromProcessor (true);
    startTimerHz (4);
}

TOLVBridgeEditor::~TOLVBridgeEditor()
{
    stopTimer();
    nameEditor.removeListener (this);
}

void TOLVBridgeEditor::resized()
{
    songLabel.setBounds (18, 78, 180, 20);
    nameEditor.setBounds (28, 105, 424, 34);
    currentEntryLabel.setBounds (22, 147, 245, 20);
    renameNoteLabel.setBounds (260, 147, 198, 20);
    // Wide and tall enough for a problem the user must act on, in two lines; a short status stays
    // where it always was, since the label centres its text vertically at the left.
    statusLabel.setBounds (36, 176, 430, 30);
}

void TOLVBridgeEditor::refreshFromProcessor (bool updateNameField)
{
    if (updateNameField)
    {
        nameShown = bridge.songBaseName();

        if (nameEditor.getText() != nameShown)
            nameEditor.setText (nameShown, juce::dontSendNotification);
    }

    currentEntryLabel.setText ("Current entry: " + bridge.songTitle(), juce::dontSendNotification);

    const auto connected = bridge.isCaptureConnected();
    const auto problem = connected ? juce::String() : bridge.captureProblem();
    const auto status = nameRefused ? juce::String ("Name was not accepted")
                      : connected   ? juce::String ("BRIDGE CONNECTED")
                      : problem.isNotEmpty() ? problem : juce::String ("CAPTURE UNAVAILABLE");
    statusLabel.setText (status, juce::dontSendNotification);
    statusLabel.setColour (juce::Label::textColourId, connected && ! nameRefused ? colours::accent : colours::problem);

    // The field's underline follows its keyboard focus, which no listener reports as it arrives.
    repaint (22, 141, 436, 1);
}

void TOLVBridgeEditor::commitName()
{
    // A field left as it was shown names nothing new: committing it would undo a name the studio
    // gave the song while the field had the focus.
    const auto text = nameEditor.getText();
    if (text != nameShown && ! bridge.commitSongName (text))
        nameRefused = true;

    refreshFromProcessor (true);
}

void TOLVBridgeEditor::textEditorReturnKeyPressed (juce::TextEditor&) { commitName(); }

void TOLVBridgeEditor::textEditorFocusLost (juce::TextEditor&) { commitName(); }

void TOLVBridgeEditor::textEditorTextChanged (juce::TextEditor&)
{
    // The refusal stays for the user to read until they start on another name. The news of a
    // change comes later than the change: typing just before the refused Return reports it only
    // once the field shows the song's name again, which is no new name.
    if (nameRefused && nameEditor.getText() != nameShown)
    {
        nameRefused = false;
        refreshFromProcessor (false);
    }
}

void TOLVBridgeEditor::textEditorEscapeKeyPressed (juce::TextEditor&)
{
    // Losing the focus then commits the restored name, which changes nothing.
    refreshFromProcessor (true);
    nameEditor.giveAwayKeyboardFocus();
}

void TOLVBridgeEditor::timerCallback()
{
    bridge.refreshSongIdentityFromCatalog();
    bridge.reclaimRetiredConnections();
    refreshFromProcessor (! nameEditor.hasKeyboardFocus (true));
}

void TOLVBridgeEditor::paint (juce::Graphics& g)
{
    const auto width = getWidth();
    const auto height = getHeight();

    g.fillAll (colours::background);

    g.setGradientFill (juce::ColourGradient (colours::headerStart, 0.0f, 0.0f, colours::background, 480.0f, 0.0f, false));
    g.fillRect (0, 0, width, 72);

    g.setColour (colours::accent.withAlpha (0.65f));
    g.fillRect (0, 0, 2, height);

    g.setColour (colours::divider);
    g.fillRect (0, 71, width, 1);

    g.setColour (colours::accent);
    g.fillEllipse (22.0f, 14.0f, 46.0f, 46.0f);

    if (logo.isValid())
        g.drawImageWithin (logo, 28, 20, 34, 34, juce::RectanglePlacement::centred);

    g.setColour (colours::vendor);
    g.setFont (juce::Font (9.5f, juce::Font::bold));
    g.drawText ("VORN AUDIO", 82, 15, 220, 16, juce::Justification::centredLeft, true);

    g.setColour (colours::title);
    g.setFont (juce::Font (19.0f, juce::Font::bold));
    g.drawText ("VORN DRAVLIN BRIDGE", 80, 30, 300, 28, juce::Justification::centredLeft, true);

    g.setColour (colours::field);
    g.fillRect (22, 103, 436, 39);
    g.setColour (nameEditor.hasKeyboardFocus (true) ? colours::accent : colours::divider);
    g.fillRect (22, 141, 436, 1);

    g.setColour (colours::headerStart);
    g.fillRect (0, 174, width, 34);
    g.setColour (colours::divider);
    g.fillRect (0, 174, width, 1);

    g.setColour (colours::accent);
    g.fillEllipse (22.0f, 187.0f, 7.0f, 7.0f);
}
