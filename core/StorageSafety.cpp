#include "StorageSafety.h"

#include "FileSync.h"
#include "FolderWalk.h"
#include "FreshFile.h"
#include "LibraryPresence.h"
#include "LibraryWatch.h"
#include "SongAssets.h"
#include "SongFolders.h"
#include "TextFiles.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

constexpr std::size_t kKeptHistoryEntries = 3;

struct HistoryEntry
{
    fs::path wavPath;
    fs::path manifestPath;
    fs::file_time_type lastWriteTime;
};

bool isOwnRegularFile (const fs::path& path) noexcept
{
    std::error_code error;
    return fs::symlink_status (path, error).type() == fs::file_type::regular;
}

/** A song folder as the guard sees it: a real directory (not a link) holding an identity file. */
bool isGuardedSong (const fs::path& folder)
{
    std::error_code error;
    return fs::symlink_status (folder, error).type() == fs::file_type::directory && isRegularFileQuietly (folder / songIdentityFileName);
}

std::vector<fs::path> songDirectories (const fs::path& libraryFolder)
{
    std::vector<fs::path> songs;
    std::error_code error;

    for (fs::directory_iterator it (libraryFolder, error), end; ! error && it != end; it.increment (error))
        if (isGuardedSong (it->path()))
            songs.push_back (it->path());

    return songs;
}

/** Calls the visitor for every regular file directly in the folder (links not followed). */
template <typename Visitor>
void forEachRegularFileIn (const fs::path& folder, Visitor&& visit)
{
    std::error_code error;
    for (fs::directory_iterator it (folder, error), end; ! error && it != end; it.increment (error))
    {
        std::error_code entryError;
        if (it->symlink_status (entryError).type() == fs::file_type::regular)
            visit (it->path());
    }
}

std::uint64_t fileSizeOrZero (const fs::path& path) noexcept
{
    std::error_code error;
    const auto size = fs::file_size (path, error);
    return error ? 0 : size;
}

std::uint64_t bytesBelow (const fs::path& folder)
{
    std::uint64_t bytes = 0;
    forEachBelow (folder, fs::file_type::regular, [&] (const fs::path& path) { bytes = saturatingAdd (bytes, fileSizeOrZero (path)); });
    return bytes;
}

/** Notification misses what changes on another computer that shares the volume, or through
    a link from outside the library: the whole library is walked again this often. */
constexpr auto kFullWalkPeriod = std::chrono::minutes (10);

std::string normalizedPath (const fs::path& path)
{
    std::error_code error;
    auto absolute = fs::absolute (path, error);
    return (error ? path : absolute).lexically_normal().string();
}

/** Removes the file and, when it really went, adds its size and one file to the counters. */
void accountRemoval (const fs::path& path, std::uint64_t& bytes, std::uint64_t& files)
{
    const auto size = isOwnRegularFile (path) ? fileSizeOrZero (path) : 0;
    std::error_code error;
    if (fs::remove (path, error) && ! error)
    {
        bytes = saturatingAdd (bytes, size);
        ++files;
    }
}

void removeHistoryEntry (const HistoryEntry& entry, StorageCleanupResult& result)
{
    std::uint64_t manifestFiles = 0;
    accountRemoval (entry.wavPath, result.bytesReclaimed, result.historyFiles);
    accountRemoval (entry.manifestPath, result.bytesReclaimed, manifestFiles);
}

void sortOldestFirst (std::vector<HistoryEntry>& entries)
{
    std::sort (entries.begin(), entries.end(),
               [] (const HistoryEntry& a, const HistoryEntry& b) { return a.lastWriteTime < b.lastWriteTime; });
}

std::vector<HistoryEntry> historyEntries (const fs::path& songFolder)
{
    std::vector<HistoryEntry> entries;

    forEachRegularFileIn (songFolder / "Full Mix History", [&] (const fs::path& path) {
        if (path.extension() != ".wav")
            return;

        std::error_code error;
        const auto time = fs::last_write_time (path, error);
        if (! error)
            entries.push_back ({ path, fs::path (path).replace_extension (".manifest"), time });
    });

    sortOldestFirst (entries);
    return entries;
}

bool isTemporaryName (const std::string& name)
{
    const auto endsWith = [&] (std::string_view suffix) {
        return name.size() >= suffix.size() && name.compare (name.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    return endsWith (".partial") || endsWith (".tmp");
}

/** Writers that the capture worker does not know of (a master import on the message thread, the
    sync client's id and cache files) put their ".partial" and ".tmp" files beside the worker's.
    None of them leaves its file untouched this long while it still writes it, so only a file
    older than this has certainly lost its writer. */
constexpr auto abandonedTemporaryAge = std::chrono::minutes (5);

bool isAbandoned (const fs::path& file, fs::file_time_type now)
{
    std::error_code error;
    const auto written = fs::last_write_time (file, error);
    return ! error && now - written >= abandonedTemporaryAge;
}

void removeTemporaryFiles (const fs::path& songFolder,
                           const std::unordered_set<std::string>& protectedSet,
                           StorageCleanupResult& result)
{
    const auto now = fs::file_time_type::clock::now();
    forEachBelow (songFolder, fs::file_type::regular, [&] (const fs::path& path) {
        if (isTemporaryName (path.filename().string()) && ! protectedSet.contains (normalizedPath (path))
            && isAbandoned (path, now))
            accountRemoval (path, result.bytesReclaimed, result.temporaryFiles);
    });
}

/** The lexically normal relative paths of every segment that the song's manifests name,
    or nothing when the song has no manifest or one of them cannot be read. */
std::optional<std::unordered_set<std::string>> referencedSegments (const fs::path& songFolder)
{
    std::vector<fs::path> manifests;
    forEachBelow (songFolder, fs::file_type::regular, [&] (const fs::path& path) {
        if (path.extension() == ".manifest")
            manifests.push_back (path);
    });

    if (manifests.empty())
        return std::nullopt;

    std::unordered_set<std::string> referenced;
    try
    {
        for (const auto& path : manifests)
            for (const auto& segment : ManifestStore::load (path).segments)
                referenced.insert (segment.relativePath.lexically_normal().string());
    }
    catch (...)
    {
        // A manifest that cannot be read might name any segment: keep them all.
        return std::nullopt;
    }

    return referenced;
}

void removeOrphanSegments (const fs::path& songFolder, StorageCleanupResult& result)
{
    // A "segments" folder that is a link lies outside the song folder, like every link the guard
    // passes over: its files are not measured, and no path through it matches what the manifests
    // name, so cleaning it would remove segments in use.
    const auto segmentsFolder = songFolder / "segments";
    std::error_code statusError;
    if (fs::symlink_status (segmentsFolder, statusError).type() != fs::file_type::directory)
        return;

    const auto referenced = referencedSegments (songFolder);
    if (! referenced)
        return;

    forEachRegularFileIn (segmentsFolder, [&] (const fs::path& path) {
        if (path.extension() != ".wav")
            return;

        std::error_code error;
        const auto relative = fs::relative (path, songFolder, error);
        if (! error && ! relative.empty() && ! referenced->contains (relative.lexically_normal().string()))
            accountRemoval (path, result.bytesReclaimed, result.orphanSegments);
    });
}

std::unordered_set<std::string> protectedSetOf (const std::vector<fs::path>& protectedPaths)
{
    std::unordered_set<std::string> protectedSet;
    for (const auto& path : protectedPaths)
        protectedSet.insert (normalizedPath (path));
    return protectedSet;
}

std::uint64_t volumeAvailableBytes (const fs::path& folder)
{
    return fs::space (folder).available;
}

std::string historyStem (std::uint64_t captureOrdinal)
{
    auto digits = std::to_string (captureOrdinal);
    if (digits.size() < 12)
        digits.insert (0, 12 - digits.size(), '0');
    return "Full Mix " + digits;
}

} // namespace

/** The bytes of every song folder, each walked again only when something in it changed. */
class StorageSafety::LibrarySizes
{
public:
    explicit LibrarySizes (const fs::path& libraryFolder) : library (libraryFolder), watch (libraryFolder) {}

    std::uint64_t usedBytes()
    {
        const std::lock_guard lock (mutex);
        const auto now = std::chrono::steady_clock::now();
        const auto changes = watch.takeChanges();

        if (changes.everything || now >= nextFullWalk)
        {
            bytesOfSong.clear();
            for (const auto& song : songDirectories (library))
                bytesOfSong[song.filename().string()] = bytesBelow (song);
            nextFullWalk = now + kFullWalkPeriod;
        }
        else
        {
            for (const auto& name : changes.folders)
            {
                if (const auto folder = library / name; isGuardedSong (folder))
                    bytesOfSong[name] = bytesBelow (folder);
                else
                    bytesOfSong.erase (name);
            }
        }

        std::uint64_t used = 0;
        for (const auto& [name, bytes] : bytesOfSong)
            used = saturatingAdd (used, bytes);
        return used;
    }

private:
    std::mutex mutex;
    fs::path library;
    LibraryWatch watch;
    std::unordered_map<std::string, std::uint64_t> bytesOfSong;
    std::chrono::steady_clock::time_point nextFullWalk {};
};

bool StorageStatus::captureAllowed (std::uint64_t requiredBytes) const noexcept
{
    return saturatingAdd (usedBytes, requiredBytes) <= budgetBytes && availableBytes >= requiredBytes
        && availableBytes - requiredBytes >= minimumFreeBytes;
}

std::string StorageStatus::pauseReason (std::uint64_t requiredBytes) const
{
    if (saturatingAdd (usedBytes, requiredBytes) > budgetBytes)
        return "Storage budget reached \u2014 capture paused";

    if (availableBytes < requiredBytes || availableBytes - requiredBytes < minimumFreeBytes)
        return "Low disk space \u2014 capture paused";

    return {};
}

StorageSafety::StorageSafety (fs::path libraryFolder, StorageLimits storageLimits, AvailableSpaceQuery availableSpaceQuery)
    : library (fs::absolute (libraryFolder)),
      limits (storageLimits),
      availableSpace (availableSpaceQuery ? std::move (availableSpaceQuery) : AvailableSpaceQuery (volumeAvailableBytes))
{
    if (limits.budgetBytes == 0 || limits.minimumFreeBytes == 0)
        throw std::invalid_argument ("Storage limits must be non-zero");

    sizes = std::make_unique<LibrarySizes> (library);
}

StorageSafety::~StorageSafety() = default;

StorageStatus StorageSafety::inspect() const
{
    StorageStatus status;
    status.budgetBytes = limits.budgetBytes;
    status.minimumFreeBytes = limits.minimumFreeBytes;
    status.usedBytes = sizes->usedBytes();

    try
    {
        status.availableBytes = availableSpace (library);
    }
    catch (...)
    {
        // A library that went away says so, rather than how its volume could not be measured.
        if (auto gone = libraryUnavailableMessage (library); ! gone.empty())
            throw std::runtime_error (gone);

        throw std::runtime_error ("Unable to inspect available library storage");
    }

    return status;
}

bool StorageSafety::ensureCapacity (std::uint64_t requiredBytes,
                                    const std::vector<fs::path>& protectedPaths,
                                    StorageCleanupResult* cleanupResult) const
{
    if (inspect().captureAllowed (requiredBytes))
        return true;

    const auto result = cleanup (protectedPaths);
    if (cleanupResult != nullptr)
        *cleanupResult = result;

    return inspect().captureAllowed (requiredBytes);
}

void StorageSafety::cleanSong (const fs::path& song, const std::unordered_set<std::string>& protectedSet,
                               StorageCleanupResult& result) const
{
    removeTemporaryFiles (song, protectedSet, result);
    removeOrphanSegments (song, result);

    const auto pruned = pruneFullMixHistory (song);
    result.bytesReclaimed = saturatingAdd (result.bytesReclaimed, pruned.bytesReclaimed);
    result.historyFiles += pruned.historyFiles;
}

StorageCleanupResult StorageSafety::cleanupSong (const fs::path& songFolder, const std::vector<fs::path>& protectedPaths) const
{
    StorageCleanupResult result;
    const auto normal = [] (const fs::path& path) { return withoutTrailingSeparator (fs::absolute (path).lexically_normal()); };
    const auto song = normal (songFolder);

    std::error_code error;
    if (song.parent_path() == normal (library) && fs::symlink_status (song, error).type() == fs::file_type::directory
        && isRegularFileQuietly (song / songIdentityFileName))
        cleanSong (song, protectedSetOf (protectedPaths), result);

    return result;
}

StorageCleanupResult StorageSafety::cleanup (const std::vector<fs::path>& protectedPaths) const
{
    const auto protectedSet = protectedSetOf (protectedPaths);
    StorageCleanupResult result;
    const auto songs = songDirectories (library);

    for (const auto& song : songs)
        cleanSong (song, protectedSet, result);

    auto status = inspect();
    if (status.captureAllowed (0))
        return result;

    std::vector<HistoryEntry> history;
    for (const auto& song : songs)
    {
        auto entries = historyEntries (song);
        history.insert (history.end(), entries.begin(), entries.end());
    }
    sortOldestFirst (history);

    for (const auto& entry : history)
    {
        if (status.captureAllowed (0))
            break;

        removeHistoryEntry (entry, result);
        status = inspect();
    }

    return result;
}

StorageCleanupResult StorageSafety::pruneFullMixHistory (const fs::path& songFolder) const
{
    StorageCleanupResult result;
    const auto entries = historyEntries (songFolder);

    for (std::size_t i = 0; i + kKeptHistoryEntries < entries.size(); ++i)
        removeHistoryEntry (entries[i], result);

    return result;
}

void StorageSafety::archiveCurrentFullMix (const fs::path& songFolder,
                                           const CaptureManifest& fullMixManifest,
                                           std::uint64_t captureOrdinal) const
{
    const auto current = latestFullMixPath (songFolder);
    if (! isRegularFileQuietly (current))
        return;

    const auto historyFolder = songFolder / "Full Mix History";
    if (fs::create_directory (historyFolder))
        syncFolder (songFolder);

    const auto stem = historyStem (captureOrdinal);
    const auto wav = historyFolder / (stem + ".wav");
    const auto manifestFile = historyFolder / (stem + ".manifest");
    // A pass that was stopped after archiving this Full Mix archives it again under the same
    // name: the entry it left stays whole until its copy replaces it.
    const bool archivedBefore = isRegularFileQuietly (wav) && isRegularFileQuietly (manifestFile);

    try
    {
        FreshFile copy (wav, ".partial");
        copyFileInto (copy, current);
        copy.replaceTarget (Durability::Synced);
        ManifestStore::saveAtomically (manifestFile, fullMixManifest);
    }
    catch (...)
    {
        if (! archivedBefore)
        {
            std::error_code ignored;
            fs::remove (wav, ignored);
            fs::remove (manifestFile, ignored);
        }
        throw;
    }
}

} // namespace tolv::studio
