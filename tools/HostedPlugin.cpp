/*
 * Loads a VST3 plug-in through JUCE's VST3 format and drives it. The constructor describes the
 * bundle, creates an instance at the given rate and block size, and attaches the play head; the
 * destructor detaches it. prepare and release bracket processing. process runs one block with an
 * empty MIDI buffer. restoreComponentState wraps raw component bytes in the XML form that JUCE's
 * VST3 hosting reads back.
 */
#include "HostedPlugin.h"

#include <stdexcept>
#include <string>

namespace tolv::tools
{
namespace
{
juce::PluginDescription describeBundle (juce::VST3PluginFormat& format, const juce::File& bundle)
{
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());

    if (found.isEmpty())
        throw std::runtime_error ("No VST3 plug-in found in " + bundle.getFullPathName().toStdString());

    // When a bundle holds several plug-in types, the first one found is the one loaded.
    return *found.getFirst();
}
} // namespace

HostedPlugin::HostedPlugin (const juce::File& bundle, double sampleRate, int maximumBlockSize)
    : rate (sampleRate), blockSize (maximumBlockSize)
{
    juce::VST3PluginFormat format;
    pluginDescription = describeBundle (format, bundle);

    juce::String error;
    plugin = format.createInstanceFromDescription (pluginDescription, rate, blockSize, error);

    if (plugin == nullptr)
        throw std::runtime_error ("Cannot load " + bundle.getFullPathName().toStdString() + ": " + error.toStdString());

    plugin->setPlayHead (&head);
}

HostedPlugin::~HostedPlugin()
{
    // The play head is a member of this object, so detaching it leaves the instance holding no
    // pointer to it.
    plugin->setPlayHead (nullptr);
}

void HostedPlugin::prepare()
{
    // Both calls reuse the rate and block size given at construction, so every prepare cycle
    // matches the limit that process checks.
    plugin->setRateAndBufferSizeDetails (rate, blockSize);
    plugin->prepareToPlay (rate, blockSize);
}

void HostedPlugin::release()
{
    plugin->releaseResources();
}

void HostedPlugin::restoreComponentState (const void* data, std::size_t size)
{
    // JUCE's VST3 hosting keeps a plug-in's state as this document, the component's bytes in Base64.
    juce::XmlElement state ("VST3PluginState");
    state.createNewChildElement ("IComponent")->addTextElement (juce::MemoryBlock (data, size).toBase64Encoding());

    juce::MemoryBlock wrapped;
    juce::AudioProcessor::copyXmlToBinary (state, wrapped);
    plugin->setStateInformation (wrapped.getData(), static_cast<int> (wrapped.getSize()));
}

void HostedPlugin::process (juce::AudioBuffer<float>& buffer)
{
    if (buffer.getNumSamples() > blockSize)
        throw std::invalid_argument ("A block of " + std::to_string (buffer.getNumSamples()) + " frames exceeds the prepared "
                                     + std::to_string (blockSize));

    // The plug-in gets no MIDI. processBlock may write events into the buffer, so it is cleared
    // before every block.
    noMidi.clear();
    plugin->processBlock (buffer, noMidi);
}

} // namespace tolv::tools
