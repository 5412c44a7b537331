#pragma once

#include <cstdint>

namespace tolv::studio::test
{

/** The sample the capture script player publishes at a host position: exact in float, different
    for every seed, so a test can tell which pass a mixed frame came from. */
inline float playerSample (int seed, std::int64_t position, int channel)
{
    const float value = static_cast<float> (seed) + static_cast<float> (position % 4096) / 4096.0f;
    return channel == 0 ? value : -value;
}

} // namespace tolv::studio::test
