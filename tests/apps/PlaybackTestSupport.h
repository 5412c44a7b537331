#pragma once

// Playback through the virtual output device: a tap that records what reaches the device and
// counts the allocations made while a block renders, and the test's way into the window's
// audio objects.

#include "StudioComponent.h"
#include "VirtualAudioDevice.h"

#include <atomic>
#include <cstddef>
#include <vector>

namespace tolv::app::test
{

/** True on the virtual device's thread while it renders a block (set by the tap). */
inline thread_local bool renderingBlock __attribute__ ((tls_model ("initial-exec"))) = false;

/** Allocations made on a device thread while it rendered a block (counted by this test
    program's own malloc, see AllocationCounter.cpp). */
inline std::atomic<long> allocationsWhileRendering { 0 };

/** Keeps the first frames that reach the device, in preallocated storage. */
class RecordingTap final : public VirtualAudioTap
{
public:
    explicit RecordingTap (std::size_t capacityFrames) : left (capacityFrames), right (capacityFrames) {}

    void blockStarting() override { renderingBlock = true; }

    void blockRendered (const float* const* channels, int numChannels, int numSamples) override
    {
        renderingBlock = false;
        const auto start = frames.load (std::memory_order_relaxed);
        const auto count = std::min (static_cast<std::size_t> (numSamples), left.size() - start);
        for (std::size_t i = 0; i < count; ++i)
        {
            left[start + i] = channels[0][i];
            right[start + i] = numChannels > 1 ? channels[1][i] : 0.0f;
        }
        frames.store (start + count, std::memory_order_release);
        blocks.fetch_add (1, std::memory_order_release);
    }

    std::size_t recordedFrames() const { return frames.load (std::memory_order_acquire); }
    long renderedBlocks() const { return blocks.load (std::memory_order_acquire); }

    /** Forgets the recording; only while the device is closed. */
    void clear() { frames.store (0); }

    /** The index of the first frame that is not silent, or recordedFrames(). */
    std::size_t firstSound() const
    {
        const auto n = recordedFrames();
        std::size_t i = 0;
        while (i < n && left[i] == 0.0f && right[i] == 0.0f)
            ++i;
        return i;
    }

    std::vector<float> left, right;

private:
    std::atomic<std::size_t> frames { 0 };
    std::atomic<long> blocks { 0 };
};

} // namespace tolv::app::test

/** The test's way into the window's audio objects. */
struct StudioComponentTestAccess
{
    /** Registers the virtual output before the window's device manager first scans: it is then
        the manager's only device type, and its default device is the virtual one. */
    static void useVirtualOutput (StudioComponent& component, double sampleRate, int blockSize,
                                  std::shared_ptr<tolv::app::VirtualAudioTap> tap,
                                  std::shared_ptr<const tolv::app::VirtualOutputAvailability> availability = nullptr)
    {
        component.deviceManager.addAudioDeviceType (std::make_unique<tolv::app::VirtualAudioDeviceType> (
            sampleRate, blockSize, std::move (tap), std::move (availability)));
    }

    static double transportPosition (const StudioComponent& component) { return component.transport.getCurrentPosition(); }
    static bool transportPlaying (const StudioComponent& component) { return component.transport.isPlaying(); }
    static bool deviceOpen (const StudioComponent& component) { return component.deviceOpen; }
    /** Whether the window's device manager holds a device at all (the flag above aside). */
    static bool hasDevice (StudioComponent& component) { return component.deviceManager.getCurrentAudioDevice() != nullptr; }
    /** Whether the window follows the display's every frame (to move a playing take's cursor). */
    static bool followsEveryFrame (const StudioComponent& component) { return component.vblank != nullptr; }
    /** Whether the window's 4 Hz timer runs. */
    static bool polls (const StudioComponent& component) { return component.isTimerRunning(); }
    /** One tick of the window's 4 Hz timer, now. */
    static void tick (StudioComponent& component) { component.timerCallback(); }
    static bool looping (const StudioComponent& component)
    {
        return component.readerSource != nullptr && component.readerSource->isLooping();
    }
};
