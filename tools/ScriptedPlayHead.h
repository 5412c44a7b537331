#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

namespace tolv::tools
{

/** A play head whose position the host sets before each block, as a DAW's transport would. */
class ScriptedPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return position; }

    /** The position the next blocks report; empty when the host gives none. */
    void setPosition (juce::Optional<PositionInfo> next) { position = next; }

private:
    juce::Optional<PositionInfo> position;
};

} // namespace tolv::tools
