#include "CaptureStateFiles.h"

#include "FileSync.h"
#include "TextFiles.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

constexpr const char* kTimingFile = ".tolv-timing";
constexpr const char* kOrdinalFile = ".tolv-capture-ordinal";
constexpr const char* kRenderRulesFile = ".tolv-render-rules";
constexpr const char* kStateFileVersion = "1";
// What the marker vouches for: the mixes are what today's renderer makes of the manifest. It
// changes with every change to what a render makes of a plan, so that mixes of an earlier build
// are rendered again once. "3": every slice plays at its plan position, joins blended from the
// audio beyond the slices ("2" overlapped each join's slices, moving all later audio earlier).
constexpr const char* kRenderRulesVersion = "3";

bool isRevisionManifestName (const std::string& name)
{
    constexpr std::string_view prefix = "revision-";
    constexpr std::string_view suffix = ".manifest";
    return name.size() >= prefix.size() + suffix.size()
        && name.compare (0, prefix.size(), prefix) == 0
        && name.compare (name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

/** Keeps the most recently written candidate; the first one listed wins a tie. */
struct NewestFile
{
    std::optional<fs::path> path;
    fs::file_time_type time {};

    void consider (const fs::path& candidate, fs::file_time_type candidateTime)
    {
        if (! path || candidateTime > time)
        {
            path = candidate;
            time = candidateTime;
        }
    }
};

} // namespace

TimingMetadata loadTimingMetadata (const fs::path& songDirectory)
{
    std::ifstream in (songDirectory / kTimingFile, std::ios::binary);
    std::string token;
    TimingMetadata timing;
    in >> token >> timing.bpm >> timing.numerator >> timing.denominator;

    const bool valid = ! in.fail() && token == kStateFileVersion && std::isfinite (timing.bpm)
                    && timing.bpm > 0.0 && timing.numerator > 0 && timing.denominator > 0;
    return valid ? timing : TimingMetadata {};
}

void saveTimingMetadata (const fs::path& songDirectory, const TimingMetadata& timing)
{
    std::ostringstream text;
    text.precision (17);
    text << kStateFileVersion << '\n' << timing.bpm << ' ' << timing.numerator << ' ' << timing.denominator << '\n';
    replaceFileWithText (songDirectory / kTimingFile, text.str(), ".tmp");
}

std::uint64_t loadCaptureOrdinal (const fs::path& songDirectory)
{
    std::ifstream in (songDirectory / kOrdinalFile, std::ios::binary);
    std::string token;
    std::uint64_t ordinal = 0;
    in >> token >> std::ws;

    // A stream reads "-1" into an unsigned number as its largest value, which would leave
    // the song no ordinal for its next pass; a signed number is simply malformed.
    if (in.peek() == '-')
        return 0;

    in >> ordinal;
    return ! in.fail() && token == kStateFileVersion ? ordinal : 0;
}

void saveCaptureOrdinal (const fs::path& songDirectory, std::uint64_t ordinal)
{
    replaceFileWithText (songDirectory / kOrdinalFile,
                         std::string (kStateFileVersion) + '\n' + std::to_string (ordinal) + '\n',
                         ".tmp");
}

bool renderRulesAreCurrent (const fs::path& songDirectory)
{
    return readFirstToken (songDirectory / kRenderRulesFile) == kRenderRulesVersion;
}

void markRenderRulesCurrent (const fs::path& songDirectory)
{
    replaceFileWithText (songDirectory / kRenderRulesFile, std::string (kRenderRulesVersion) + '\n', ".tmp");
}

void forgetRenderRules (const fs::path& songDirectory)
{
    std::error_code ignored;
    if (fs::remove (songDirectory / kRenderRulesFile, ignored))
        syncFolder (songDirectory);
}

fs::path revisionManifestPath (const fs::path& songDirectory, const std::array<std::uint8_t, 16>& revisionId)
{
    return songDirectory / ("revision-" + idHex (revisionId) + ".manifest");
}

std::optional<fs::path> newestRevisionManifest (const fs::path& songDirectory)
{
    NewestFile newest;

    for (const auto& entry : fs::directory_iterator (songDirectory))
        if (isRevisionManifestName (entry.path().filename().string()) && fs::is_regular_file (entry.status()))
            newest.consider (entry.path(), fs::last_write_time (entry.path()));

    return newest.path;
}

namespace
{

struct DatedPath
{
    fs::path path;
    fs::file_time_type time;
};

std::vector<DatedPath> datedRevisionManifests (const fs::path& songDirectory) noexcept
{
    std::vector<DatedPath> manifests;

    try
    {
        std::error_code error;
        fs::directory_iterator entries (songDirectory, error);

        for (; ! error && entries != fs::directory_iterator(); entries.increment (error))
        {
            const auto& path = entries->path();
            std::error_code entryError;

            if (! isRevisionManifestName (path.filename().string()) || ! fs::is_regular_file (path, entryError))
                continue;

            const auto time = fs::last_write_time (path, entryError);
            if (! entryError)
                manifests.push_back ({ path, time });
        }
    }
    catch (const std::exception&)
    {
        // Out of memory while listing: what was listed so far is all there is.
    }

    return manifests;
}

} // namespace

std::vector<fs::path> revisionManifestsNewestFirst (const fs::path& songDirectory) noexcept
{
    auto manifests = datedRevisionManifests (songDirectory);
    std::stable_sort (manifests.begin(), manifests.end(),
                      [] (const DatedPath& a, const DatedPath& b) { return a.time > b.time; });

    std::vector<fs::path> paths;
    try
    {
        for (auto& manifest : manifests)
            paths.push_back (std::move (manifest.path));
    }
    catch (const std::exception&)
    {
    }

    return paths;
}

std::optional<fs::path> newestRevisionManifestQuietly (const fs::path& songDirectory) noexcept
{
    auto paths = revisionManifestsNewestFirst (songDirectory);
    if (paths.empty())
        return std::nullopt;

    return std::move (paths.front());
}

void makeNewestRevision (const fs::path& manifestPath)
{
    auto time = fs::last_write_time (manifestPath);
    bool tied = false;

    for (const auto& other : datedRevisionManifests (manifestPath.parent_path()))
        if (other.path != manifestPath && other.time >= time)
        {
            time = other.time;
            tied = true;
        }

    if (tied)
        fs::last_write_time (manifestPath, time + fs::file_time_type::duration (1));
}

} // namespace tolv::studio
