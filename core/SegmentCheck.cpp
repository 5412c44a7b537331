#include "SegmentCheck.h"

#include "Crc32.h"
#include "FloatWaveWriter.h"

#include <fstream>
#include <set>
#include <vector>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

bool holdsRecordedAudio (const fs::path& file, const PlannedSourceSlice& slice)
{
    std::error_code error;
    const auto size = fs::file_size (file, error);
    if (error || size < FloatWaveWriter::headerBytes)
        return false;

    const auto dataBytes = size - FloatWaveWriter::headerBytes;
    if (dataBytes % FloatWaveWriter::bytesPerFrame != 0 || dataBytes / FloatWaveWriter::bytesPerFrame != slice.sourceFrameCount)
        return false;

    std::ifstream in (file, std::ios::binary);
    in.seekg (static_cast<std::streamoff> (FloatWaveWriter::headerBytes));

    Crc32 crc;
    std::vector<char> block (64 * 1024);
    while (in.read (block.data(), static_cast<std::streamsize> (block.size())) || in.gcount() > 0)
        crc.update (std::as_bytes (std::span (block.data(), static_cast<std::size_t> (in.gcount()))));

    return in.eof() && crc.value() == slice.sourceCrc32;
}

} // namespace

std::optional<SegmentFault> firstFaultySegment (const fs::path& songFolder, const MixPlan& plan)
{
    std::set<ManifestId> checked;

    for (const auto& slice : plan.slices)
    {
        if (! checked.insert (slice.segmentId).second)
            continue;

        const auto file = songFolder / slice.relativePath;
        std::error_code error;

        if (fs::symlink_status (file, error).type() == fs::file_type::not_found)
            return SegmentFault { slice.relativePath, true };

        if (! holdsRecordedAudio (file, slice))
            return SegmentFault { slice.relativePath, false };
    }

    return std::nullopt;
}

} // namespace tolv::studio
