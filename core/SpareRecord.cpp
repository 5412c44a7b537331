/*
 * Writes and reads the text record beside a mix's spare. It holds a format line, a "stamp" line of
 * file stamp fields, a "slices" count line, then one line per slice with its join. Loading
 * rebuilds the layout from those slices and joins through layoutWithJoins and takes the plan's
 * total frames from the result, so no total is saved. Any deviation from this shape, including an
 * extra line, makes loading return none.
 */
#include "SpareRecord.h"

#include "CaptureStateFiles.h"
#include "TextFiles.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

constexpr const char* kFormat = "tolv-spare-render 1";
// This bounds the vectors sized from the count line before any slice line is read.
constexpr std::uint64_t kMostSlices = 1000000;    // as many spans as one manifest segment may hold

bool parseId (const std::string& hex, ManifestId& id)
{
    if (hex.size() != 2 * id.size())
        return false;

    for (std::size_t i = 0; i < id.size(); ++i)
    {
        const auto byte = hex.substr (2 * i, 2);
        // Only lowercase hex digits pass. Without this check, stoul would also accept leading
        // spaces or a sign.
        if (byte.find_first_not_of ("0123456789abcdef") != std::string::npos)
            return false;
        id[i] = static_cast<std::uint8_t> (std::stoul (byte, nullptr, 16));
    }
    return true;
}

void writeSlice (std::ostream& out, const PlannedSourceSlice& slice, const SliceJoin& join)
{
    // The field order must match readSlice. The path comes last, with forward slashes, since it
    // may hold spaces.
    out << idHex (slice.segmentId) << ' ' << slice.sampleRate << ' ' << slice.sourceFrameCount << ' ' << slice.sourceCrc32 << ' '
        << slice.timelineStart << ' ' << slice.timelineEnd << ' ' << slice.sourceStartFrame << ' ' << slice.outputStartFrame << ' '
        << static_cast<int> (join.kind) << ' ' << join.frames << ' ' << slice.relativePath.generic_string() << '\n';
}

/** One slice line; the path is the rest of the line after one space. */
bool readSlice (const std::string& line, PlannedSourceSlice& slice, SliceJoin& join)
{
    std::istringstream in (line);
    std::string id;
    int kind = -1;
    in >> id >> slice.sampleRate >> slice.sourceFrameCount >> slice.sourceCrc32 >> slice.timelineStart >> slice.timelineEnd
       >> slice.sourceStartFrame >> slice.outputStartFrame >> kind >> join.frames;
    // in.get() takes exactly one separator, so any further leading spaces stay in the path. A join
    // kind outside 0 to fadeOutIn is refused.
    if (! in || in.get() != ' ' || ! parseId (id, slice.segmentId) || kind < 0 || kind > static_cast<int> (JoinKind::fadeOutIn))
        return false;

    std::string path;
    std::getline (in, path);
    slice.relativePath = path;
    join.kind = static_cast<JoinKind> (kind);
    return ! path.empty();
}

std::optional<SpareRecord> parseRecord (std::istream& in)
{
    std::string line, word;
    SpareRecord record;
    auto& stamp = record.stamp;
    std::uint64_t count = 0;

    // The format line must equal kFormat exactly, so one ending in a carriage return is refused.
    if (! std::getline (in, line) || line != kFormat || ! std::getline (in, line))
        return std::nullopt;
    std::istringstream stampLine (line);
    stampLine >> word >> stamp.device >> stamp.inode >> stamp.size >> stamp.modifiedNs >> stamp.changedNs >> stamp.links;
    if (! stampLine || word != "stamp" || ! std::getline (in, line))
        return std::nullopt;
    std::istringstream countLine (line);
    countLine >> word >> count;
    // A zero count is refused, which also keeps plan.slices.front() below valid.
    if (! countLine || word != "slices" || count == 0 || count > kMostSlices)
        return std::nullopt;

    auto& plan = record.held.plan;
    std::vector<SliceJoin> joins (count);
    plan.slices.resize (count);
    for (std::uint64_t i = 0; i < count; ++i)
        if (! std::getline (in, line) || ! readSlice (line, plan.slices[i], joins[i]))
            return std::nullopt;
    // Any further line, even an empty one, makes the record malformed.
    if (std::getline (in, line))
        return std::nullopt;

    // The first slice's sample rate is used for the whole layout.
    record.held.layout = layoutWithJoins (plan, plan.slices.front().sampleRate, std::move (joins));
    plan.totalFrames = record.held.layout.frames;
    return record;
}

} // namespace

fs::path spareRecordPath (const fs::path& mixFile)
{
    // For example, "a/b.wav" gives "a/.b.wav.spare-render".
    return mixFile.parent_path() / ("." + mixFile.filename().string() + ".spare-render");
}

void saveSpareRecord (const fs::path& file, const SpareRecord& record)
{
    const auto& stamp = record.stamp;
    const auto& plan = record.held.plan;
    std::ostringstream out;
    out << kFormat << '\n'
        << "stamp " << stamp.device << ' ' << stamp.inode << ' ' << stamp.size << ' ' << stamp.modifiedNs << ' ' << stamp.changedNs << ' '
        << stamp.links << '\n'
        << "slices " << plan.slices.size() << '\n';
    for (std::size_t i = 0; i < plan.slices.size(); ++i)
        writeSlice (out, plan.slices[i], record.held.layout.joins[i]);

    replaceFileWithText (file, out.str(), ".tmp");
}

std::optional<SpareRecord> loadSpareRecord (const fs::path& file) noexcept
{
    try
    {
        std::ifstream in (file, std::ios::binary);
        // Binary mode leaves line endings untranslated. A file that cannot be opened yields none.
        return in ? parseRecord (in) : std::nullopt;
    }
    catch (const std::exception&)
    {
        return std::nullopt;
    }
}

} // namespace tolv::studio
