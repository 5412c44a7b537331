/*
 * Walks the plan's slices in order and checks each distinct segment once: a path with nothing at
 * it is reported as missing, and a checksum proof that throws a runtime_error as changed.
 */
#include "SegmentCheck.h"

#include "SourceWave.h"

#include <set>
#include <stdexcept>

namespace tolv::studio
{

namespace fs = std::filesystem;

std::optional<SegmentFault> firstFaultySegment (const fs::path& songFolder, const MixPlan& plan)
{
    std::set<ManifestId> checked;
    SourceWave::Block block;

    for (const auto& slice : plan.slices)
    {
        // Only the first slice of a segment id is checked; later slices with the same id are
        // skipped.
        if (! checked.insert (slice.segmentId).second)
            continue;

        std::error_code error;
        // symlink_status does not follow links, so a dangling link counts as present and goes on
        // to the proof.
        if (fs::symlink_status (songFolder / slice.relativePath, error).type() == fs::file_type::not_found)
            return SegmentFault { slice.relativePath, true };

        // The renderer's own proof of a segment: its header, its length and its samples' CRC-32.
        try
        {
            SourceWave::ofSlice (songFolder, slice, slice.sampleRate).verifyChecksum (slice.sourceCrc32, block);
        }
        catch (const std::runtime_error&)
        {
            return SegmentFault { slice.relativePath, false };
        }
    }

    return std::nullopt;
}

} // namespace tolv::studio
