#pragma once

#include "MixPlanner.h"

#include <filesystem>
#include <optional>

namespace tolv::studio
{

/** A segment WAV that a mix plan plays but that no longer holds what its manifest says. */
struct SegmentFault
{
    std::filesystem::path relativePath;    // as the manifest names it, inside the song folder
    bool missing = false;                  // nothing is there; otherwise its bytes differ
};

/** The first segment of the plan, in plan order, whose WAV is missing or fails the proof a
    render makes of it (header, length, rate, frame count and the CRC-32 of its samples); none
    when every one passes. Each segment is read once. A file that cannot be read is a fault. */
std::optional<SegmentFault> firstFaultySegment (const std::filesystem::path& songFolder, const MixPlan& plan);

} // namespace tolv::studio
