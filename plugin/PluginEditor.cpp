#include "PluginEditor.h"

#include "PluginProcessor.h"

TOLVBridgeEditor::TOLVBridgeEditor (TOLVBridgeProcessor& processorToShow)
    : juce::AudioProcessorEditor (processorToShow)
{
    setResizable (false, false);
    setSize (480, 208);
}

void TOLVBridgeEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff091014));
}
