#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class TOLVBridgeProcessor;

/**
    The plug-in's window inside the DAW: a fixed 480 × 208 panel with the brand header, the song's
    name to edit, the song's current entry (name and creation date) and whether the capture
    connection to the studio exists.

    It polls the processor four times a second and, while open, also drives the processor's
    catalog check and the release of retired connections. Message thread only.
*/
class TOLVBridgeEditor : public juce::AudioProcessorEditor,
                         private juce::TextEditor::Listener,
                         private juce::Timer
{
public:
    explicit TOLVBridgeEditor (TOLVBridgeProcessor& processorToShow);
    ~TOLVBridgeEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    /** Shows the processor's song and connection; the name field only when asked, since it must
        never overwrite what the user is typing. */
    void refreshFromProcessor (bool updateNameField);

    /** Hands the field's text to the processor as the song's name. */
    void commitName();

private:
    void textEditorReturnKeyPressed (juce::TextEditor&) override;
    void textEditorEscapeKeyPressed (juce::TextEditor&) override;
    void textEditorFocusLost (juce::TextEditor&) override;
    void textEditorTextChanged (juce::TextEditor&) override;
    void timerCallback() override;

    TOLVBridgeProcessor& bridge;
    juce::Image logo;
    juce::Label songLabel;
    juce::TextEditor nameEditor;
    juce::Label currentEntryLabel;
    juce::Label renameNoteLabel;
    juce::Label statusLabel;

    /** The song's name as the field last showed it. */
    juce::String nameShown;

    /** The last name the user committed was refused: the status line says so until they type. */
    bool nameRefused = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TOLVBridgeEditor)
};
