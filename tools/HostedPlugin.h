#pragma once

#include "ScriptedPlayHead.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <memory>

namespace tolv::tools
{

/**
    A VST3 plug-in loaded from its bundle by absolute path through JUCE's own VST3 hosting, and
    driven the way a DAW drives it: a play head, prepare, blocks of audio processed in place,
    release. Create and use it on the thread that owns JUCE's message manager.
*/
class HostedPlugin
{
public:
    /** Loads the bundle's plug-in for a sample rate and largest block size; throws
        std::runtime_error with JUCE's message when the bundle holds no loadable plug-in. */
    HostedPlugin (const juce::File& bundle, double sampleRate, int maximumBlockSize);
    ~HostedPlugin();

    HostedPlugin (const HostedPlugin&) = delete;
    HostedPlugin& operator= (const HostedPlugin&) = delete;

    const juce::PluginDescription& description() const noexcept { return pluginDescription; }
    juce::AudioPluginInstance& instance() noexcept { return *plugin; }
    ScriptedPlayHead& playHead() noexcept { return head; }

    double sampleRate() const noexcept { return rate; }
    int maximumBlockSize() const noexcept { return blockSize; }

    void prepare();
    void release();

    /** Hands the plug-in a state block of its own as a VST3 host restores a project: the bytes
        reach the plug-in's component unchanged, without the framework's data that a state saved
        through it carries. */
    void restoreComponentState (const void* data, std::size_t size);

    /** Runs one block through the plug-in in place: the buffer holds the input before and the
        output after the call. A block longer than the largest size the plug-in was prepared
        for throws std::invalid_argument: the plug-in's buffers would overflow. */
    void process (juce::AudioBuffer<float>& buffer);

private:
    juce::PluginDescription pluginDescription;
    ScriptedPlayHead head;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    juce::MidiBuffer noMidi;
    double rate;
    int blockSize;
};

} // namespace tolv::tools
