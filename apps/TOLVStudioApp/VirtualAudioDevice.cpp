/*
 * Supplies an audio device type whose single stereo output is backed by no hardware, for driving
 * playback in tests. The type decides at each scan whether its one device is listed, reading the
 * shared availability, and creates devices that carry the fixed sample rate, block size, tap and
 * open error. A device's open sizes its buffer and records the active outputs. Start hands the
 * callback to a pacing thread that renders one block per block's length of time and passes it to
 * the tap. Stop joins that thread before telling the callback it stopped, and close and the
 * destructor both stop first.
 */
#include "VirtualAudioDevice.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace tolv::app
{

namespace
{

constexpr int outputChannels = 2;

/** The device: open allocates the output buffers, start launches the pacing thread and stop
    joins it, so the thread and the message thread never touch the callback at the same time and
    nothing of ours is locked. */
class VirtualAudioDevice final : public juce::AudioIODevice
{
public:
    VirtualAudioDevice (double rate, int samplesPerBlock, std::shared_ptr<VirtualAudioTap> blockTap, juce::String errorOnOpen)
        : juce::AudioIODevice (VirtualAudioDeviceType::deviceName, VirtualAudioDeviceType::typeName),
          sampleRate (rate),
          blockSize (samplesPerBlock),
          tap (std::move (blockTap)),
          openError (std::move (errorOnOpen))
    {
    }

    ~VirtualAudioDevice() override { close(); }

    juce::StringArray getOutputChannelNames() override { return { "Left", "Right" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return { sampleRate }; }
    juce::Array<int> getAvailableBufferSizes() override { return { blockSize }; }
    int getDefaultBufferSize() override { return blockSize; }

    // The requested rate and block size are ignored: the device runs only at its own. Closing
    // first means a reopen also stops a running thread.
    juce::String open (const juce::BigInteger&, const juce::BigInteger& outputs, double, int) override
    {
        close();
        if (openError.isNotEmpty())
            return openError;
        activeOutputs = outputs;
        // Clears every bit from 2 up to the highest one set. For example, outputs with bits 0 and
        // 3 set give a highest bit of 3, so bits 2 to 5 are cleared, leaving only bit 0.
        activeOutputs.setRange (outputChannels, activeOutputs.getHighestBit() + 1, false);
        buffer.setSize (outputChannels, blockSize);
        opened = true;
        return {};
    }

    void close() override
    {
        stop();
        opened = false;
    }

    bool isOpen() override { return opened; }

    void start (juce::AudioIODeviceCallback* newCallback) override
    {
        // A second start while the thread runs is ignored rather than swapping the callback under
        // it.
        if (! opened || newCallback == nullptr || pacer.joinable())
            return;

        callback = newCallback;
        callback->audioDeviceAboutToStart (this);
        running.store (true);
        pacer = std::thread ([this] { run(); });
    }

    void stop() override
    {
        if (! pacer.joinable())
            return;

        // The order matters: clear the flag, join, then detach and notify. This keeps
        // audioDeviceStopped from running while the thread may still be inside the callback.
        running.store (false);
        pacer.join();
        std::exchange (callback, nullptr)->audioDeviceStopped();
    }

    bool isPlaying() override { return pacer.joinable(); }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return blockSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    /** One block per block's length of real time, against fixed deadlines so that a late block
        is made up rather than slowing the stream down. */
    void run()
    {
        using clock = std::chrono::steady_clock;
        // For example, 512 samples at 48000 Hz gives a period of about 10.67 ms.
        const auto period = std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> (blockSize / sampleRate));
        auto deadline = clock::now();
        const juce::AudioIODeviceCallbackContext context {};

        while (running.load())
        {
            if (tap != nullptr)
                tap->blockStarting();

            buffer.clear();
            // No inputs are offered, so input pointers are null and there are zero input channels.
            callback->audioDeviceIOCallbackWithContext (nullptr, 0, buffer.getArrayOfWritePointers(), outputChannels,
                                                        blockSize, context);
            if (tap != nullptr)
                tap->blockRendered (buffer.getArrayOfReadPointers(), outputChannels, blockSize);

            // The deadline advances from the previous deadline, not from now. After one 25 ms
            // block at a 10.67 ms period, sleep_until returns at once for the next blocks until
            // the schedule is caught up.
            deadline += period;
            std::this_thread::sleep_until (deadline);
        }
    }

    const double sampleRate;
    const int blockSize;
    const std::shared_ptr<VirtualAudioTap> tap;
    const juce::String openError;
    juce::AudioBuffer<float> buffer;
    juce::BigInteger activeOutputs;
    juce::AudioIODeviceCallback* callback = nullptr;
    std::atomic<bool> running { false };
    std::thread pacer;
    bool opened = false;
};

} // namespace

VirtualAudioDeviceType::VirtualAudioDeviceType (double rate, int samplesPerBlock, std::shared_ptr<VirtualAudioTap> blockTap,
                                                std::shared_ptr<const VirtualOutputAvailability> offered)
    : juce::AudioIODeviceType (typeName),
      sampleRate (rate),
      blockSize (samplesPerBlock),
      tap (std::move (blockTap)),
      availability (std::move (offered))
{
}

void VirtualAudioDeviceType::scanForDevices()
{
    // Without an availability the device is always listed. Otherwise `present` is read only here,
    // so a change shows at the next scan.
    listed = availability == nullptr || availability->present;
}

juce::StringArray VirtualAudioDeviceType::getDeviceNames (bool wantInputNames) const
{
    return wantInputNames || ! listed ? juce::StringArray() : juce::StringArray (deviceName);
}

int VirtualAudioDeviceType::getDefaultDeviceIndex (bool forInput) const
{
    return forInput || ! listed ? -1 : 0;
}

int VirtualAudioDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    // Only an output device carrying this type's device name gets index 0.
    return device != nullptr && ! asInput && device->getName() == deviceName ? 0 : -1;
}

juce::AudioIODevice* VirtualAudioDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String&)
{
    // An empty name asks for the default, which is this device whenever it is listed.
    if (! listed || (outputDeviceName.isNotEmpty() && outputDeviceName != deviceName))
        return nullptr;
    // The open error is taken when the device is created, so a later change to the availability
    // reaches only devices created afterwards.
    return new VirtualAudioDevice (sampleRate, blockSize, tap, availability != nullptr ? availability->openError : juce::String());
}

} // namespace tolv::app
