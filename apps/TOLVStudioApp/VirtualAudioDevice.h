#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

namespace tolv::app
{

/** Sees every block a virtual output device renders, on the device's own thread. Whatever it
    does there counts against the block's real time. */
class VirtualAudioTap
{
public:
    virtual ~VirtualAudioTap() = default;

    /** Called before the device asks its callback for the next block. */
    virtual void blockStarting() {}

    /** The block the callback rendered: numChannels output channels of numSamples samples. */
    virtual void blockRendered (const float* const* channels, int numChannels, int numSamples) = 0;
};

/** What the virtual output offers, changed by a test on the message thread: whether the device is
    there at the next scan for devices (as a sound card that is plugged in or not), and the error
    its opening reports (as one another program holds); empty, it opens. */
struct VirtualOutputAvailability
{
    bool present = true;
    juce::String openError;
};

/**
    An audio device type with one stereo output device that no sound card backs: a thread of its
    own asks the callback for a block every block's length of real time, as a sound card would,
    and hands each rendered block to a tap. Playback can so be tested where there is no audio
    hardware; the studio never registers it for its users.

    Register it with a device manager before that manager scans for devices: it is then the
    only type, and the manager's default device is this one.
*/
class VirtualAudioDeviceType final : public juce::AudioIODeviceType
{
public:
    static constexpr const char* typeName = "Virtual";
    static constexpr const char* deviceName = "Virtual Output";

    /** The device runs at this one sample rate and block size; the tap may be null, and without
        an availability the device is always there and opens. */
    VirtualAudioDeviceType (double sampleRate, int blockSize, std::shared_ptr<VirtualAudioTap> tap,
                            std::shared_ptr<const VirtualOutputAvailability> availability = nullptr);

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool forInput) const override;
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return true; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

private:
    double sampleRate;
    int blockSize;
    std::shared_ptr<VirtualAudioTap> tap;
    std::shared_ptr<const VirtualOutputAvailability> availability;
    bool listed = true;
};

} // namespace tolv::app
