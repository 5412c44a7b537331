#pragma once

// Takes whose every sample is known, written for the window to play on the virtual output, and
// the check that what reached the device is the take's own sound.

#include "PlaybackTestSupport.h"
#include "StudioWindowFixture.h"

namespace tolv::app::test
{

/** The virtual output's sample rate and block size, and the rate test takes are written at. */
constexpr double playbackRate = 48000.0;
constexpr int playbackBlock = 512;

/** The sample of a test take at a frame: distinct per frame and channel, never zero. */
inline float takeSampleAt (int channel, std::int64_t frame)
{
    const auto step = static_cast<float> ((frame * 7919) % 1000) / 1000.0f;
    return channel == 0 ? 0.1f + 0.5f * step : -0.2f - 0.6f * step;
}

/** Writes a take of this length whose samples takeSampleAt gives. */
inline void writeTake (const fs::path& file, double seconds)
{
    writeWave (file, seconds, playbackRate, [] (int channel, int frame) { return takeSampleAt (channel, frame); });
}

/** Every recorded frame from the first with sound on equals the take's frames from this one. */
inline ::testing::AssertionResult matchesTakeFrom (const RecordingTap& tap, std::int64_t firstFrame, std::int64_t takeFrames)
{
    const auto start = tap.firstSound();
    const auto end = tap.recordedFrames();
    if (start == end)
        return ::testing::AssertionFailure() << "nothing reached the device";
    for (auto i = start; i < end; ++i)
    {
        const auto frame = (firstFrame + static_cast<std::int64_t> (i - start)) % takeFrames;
        if (tap.left[i] != takeSampleAt (0, frame) || tap.right[i] != takeSampleAt (1, frame))
            return ::testing::AssertionFailure() << "device frame " << i << " is (" << tap.left[i] << ", " << tap.right[i]
                                                 << "), the take's frame " << frame << " is (" << takeSampleAt (0, frame)
                                                 << ", " << takeSampleAt (1, frame) << ")";
    }
    return ::testing::AssertionSuccess() << (end - start) << " frames";
}

} // namespace tolv::app::test
