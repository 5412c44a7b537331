#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class TOLVBridgeProcessor;

/** The plug-in's window inside the DAW: for now the bare fixed panel, without controls. */
class TOLVBridgeEditor : public juce::AudioProcessorEditor
{
public:
    explicit TOLVBridgeEditor (TOLVBridgeProcessor& processorToShow);

    void paint (juce::Graphics& g) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TOLVBridgeEditor)
};
