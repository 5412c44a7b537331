#include "StorageSafety.h"

#include "FileSync.h"
#include "FolderWalk.h"
#include "FreshFile.h"
#include "LibraryPresence.h"
#include "LibraryWatch.h"
#include "SongAssets.h"
#include "SongFolders.h"
#include "TextFiles.h"
#include "UserOwnership.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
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
constexpr const char* kHistoryFolder = "Full Mix History";

/** A song folder of the library as the guard sees it: a real folder (not a link) holding an
    identity file, opened inside the library. An empty descriptor for any other entry. */
FileDescriptor openSongAt (int library, const std::string& name) noexcept
{
    auto song = openFolderAt (library, name);
    struct stat identity {};
    const bool isSong = song && ::fstatat (song.get(), songIdentityFileName, &identity, AT_SYMLINK_NOFOLLOW) == 0
                     && S_ISREG (identity.st_mode);
    return isSong ? std::move (song) : FileDescriptor();
}

/** The same for a song folder that is the user's own: the only ones the guard removes from. */
FileDescriptor openOwnSongAt (int library, const std::string& name) noexcept
{
    auto song = openSongAt (library, name);
    return song && isOwnOpenFolder (song.get()) ? std::move (song) : FileDescriptor();
}

/** The names of the library's folders, whoever made them; the library itself may be a link
    the user made. */
std::vector<std::string> folderNames (int library)
{
    std::vector<std::string> names;
    for (const auto& entry : entriesOf (library))
        if (S_ISDIR (entry.status.st_mode))
            names.push_back (entry.name);
    return names;
}

std::uint64_t bytesBelow (int folder)
{
    std::uint64_t bytes = 0;
    forEachFolderFrom (folder, {}, [&] (const fs::path&, int, const struct stat&, const std::vector<FolderEntry>& entries) {
        for (const auto& entry : entries)
            if (S_ISREG (entry.status.st_mode))
                bytes = saturatingAdd (bytes, static_cast<std::uint64_t> (entry.status.st_size));
        return true;
    });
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

std::chrono::nanoseconds modifiedSinceEpoch (const struct stat& status)
{
    return std::chrono::seconds (status.st_mtim.tv_sec) + std::chrono::nanoseconds (status.st_mtim.tv_nsec);
}

bool hasExtension (const std::string& name, const char* extension)
{
    return fs::path (name).extension() == extension;
}

/** Removes the regular file of that name in the open folder; whatever else is there now (a link,
    a folder) stays. Adds its size and one file to the counters when it went. */
void removeRegularFileAt (int folder, const std::string& name, std::uint64_t& bytes, std::uint64_t& files) noexcept
{
    // A link put in the file's place meanwhile is what unlinkat removes then, never its target.
    struct stat status {};
    if (::fstatat (folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || ! S_ISREG (status.st_mode)
        || ::unlinkat (folder, name.c_str(), 0) != 0)
        return;

    bytes = saturatingAdd (bytes, static_cast<std::uint64_t> (status.st_size));
    ++files;
}

struct HistoryEntry
{
    std::string song;
    std::string wav;
    std::chrono::nanoseconds modified;
};

void sortOldestFirst (std::vector<HistoryEntry>& entries)
{
    std::sort (entries.begin(), entries.end(), [] (const HistoryEntry& a, const HistoryEntry& b) { return a.modified < b.modified; });
}

/** The entries of a song's open "Full Mix History" folder, oldest first. */
std::vector<HistoryEntry> historyEntries (int history, const std::string& songName)
{
    std::vector<HistoryEntry> entries;

    for (const auto& entry : entriesOf (history))
        if (S_ISREG (entry.status.st_mode) && hasExtension (entry.name, ".wav"))
            entries.push_back ({ songName, entry.name, modifiedSinceEpoch (entry.status) });

    sortOldestFirst (entries);
    return entries;
}

/** Removes the entry's WAV and its manifest; only the WAV is counted as a file. */
void removeHistoryEntry (int history, const HistoryEntry& entry, StorageCleanupResult& result)
{
    std::uint64_t manifestFiles = 0;
    removeRegularFileAt (history, entry.wav, result.bytesReclaimed, result.historyFiles);
    removeRegularFileAt (history, fs::path (entry.wav).replace_extension (".manifest").string(), result.bytesReclaimed,
                         manifestFiles);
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

bool isAbandoned (const struct stat& file, std::chrono::nanoseconds now)
{
    return now - modifiedSinceEpoch (file) >= abandonedTemporaryAge;
}

void removeTemporaryFiles (int song, const fs::path& songFolder,
                           const std::unordered_set<std::string>& protectedSet,
                           StorageCleanupResult& result)
{
    const std::chrono::nanoseconds now = std::chrono::system_clock::now().time_since_epoch();
    forEachFolderFrom (song, songFolder, [&] (const fs::path& path, int folder, const struct stat& status,
                                              const std::vector<FolderEntry>& entries) {
        // Another user's folder, and whatever lies below it, is theirs to clean.
        if (! isUsersOwn (status))
            return false;

        for (const auto& entry : entries)
            if (S_ISREG (entry.status.st_mode) && isTemporaryName (entry.name) && isAbandoned (entry.status, now)
                && ! protectedSet.contains (normalizedPath (path / entry.name)))
                removeRegularFileAt (folder, entry.name, result.bytesReclaimed, result.temporaryFiles);
        return true;
    });
}

/** The files of the owner check (see learnOwnersIn) that a studio killed while one existed left in
    the library itself, where no song folder's sweep reaches. */
void removeOwnerChecks (int library, StorageCleanupResult& result)
{
    const std::string prefix = std::string (ownerCheckFileName) + ".";
    const std::chrono::nanoseconds now = std::chrono::system_clock::now().time_since_epoch();
    for (const auto& entry : entriesOf (library))
        if (S_ISREG (entry.status.st_mode) && entry.name.starts_with (prefix) && hasExtension (entry.name, ".tmp")
            && isAbandoned (entry.status, now) && isUsersOwn (entry.status))
            removeRegularFileAt (library, entry.name, result.bytesReclaimed, result.temporaryFiles);
}

/** The lexically normal relative paths of every segment that the song's manifests name,
    or nothing when the song has no manifest or one of them cannot be read. */
std::optional<std::unordered_set<std::string>> referencedSegments (int song, const fs::path& songFolder)
{
    // A manifest is read by its path: one that another user swapped meanwhile names more segments
    // to keep, or cannot be read and keeps them all, since the names of every manifest count.
    std::vector<fs::path> manifests;
    forEachFolderFrom (song, songFolder, [&] (const fs::path& path, int, const struct stat&, const std::vector<FolderEntry>& entries) {
        for (const auto& entry : entries)
            if (S_ISREG (entry.status.st_mode) && hasExtension (entry.name, ".manifest"))
                manifests.push_back (path / entry.name);
        return true;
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

void removeOrphanSegments (int song, const fs::path& songFolder, StorageCleanupResult& result)
{
    // A "segments" folder that is a link lies outside the song folder, like every link the guard
    // passes over: no path through it matches what the manifests name, so cleaning it would
    // remove segments in use.
    const auto segments = openOwnFolderAt (song, "segments");
    if (! segments)
        return;

    const auto referenced = referencedSegments (song, songFolder);
    if (! referenced)
        return;

    for (const auto& entry : entriesOf (segments.get()))
        if (S_ISREG (entry.status.st_mode) && hasExtension (entry.name, ".wav")
            && ! referenced->contains ((fs::path ("segments") / entry.name).lexically_normal().string()))
            removeRegularFileAt (segments.get(), entry.name, result.bytesReclaimed, result.orphanSegments);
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

/** Keeps the newest entries of the song's Full Mix History. */
void pruneHistory (int song, StorageCleanupResult& result)
{
    const auto history = openOwnFolderAt (song, kHistoryFolder);
    const auto entries = historyEntries (history.get(), {});

    for (std::size_t i = 0; i + kKeptHistoryEntries < entries.size(); ++i)
        removeHistoryEntry (history.get(), entries[i], result);
}

void cleanSong (int song, const fs::path& songFolder, const std::unordered_set<std::string>& protectedSet,
               StorageCleanupResult& result)
{
    removeTemporaryFiles (song, songFolder, protectedSet, result);
    removeOrphanSegments (song, songFolder, result);
    pruneHistory (song, result);
}

bool isRegularFileAt (int folder, const std::string& name) noexcept
{
    struct stat status {};
    return ::fstatat (folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG (status.st_mode);
}

/** The song's "Latest Full Mix.wav", opened without following a link on the way; an empty
    descriptor when there is none. */
FileDescriptor openCurrentFullMix (int song) noexcept
{
    const auto relative = latestFullMixPath ({});
    const auto mix = openFolderAt (song, relative.parent_path().string());
    FileDescriptor current (::openat (mix.get(), relative.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    return current && ::fstat (current.get(), &status) == 0 && S_ISREG (status.st_mode) ? std::move (current) : FileDescriptor();
}

/** Copies the open Full Mix into the fresh history file, which must lie in the history folder
    that was opened: its path is looked up again when it is made. */
void copyCurrentFullMix (FreshFile& copy, int history, int current, const fs::path& currentPath)
{
    struct stat made {}, inHistory {}, source {};
    if (::fstat (copy.descriptor(), &made) != 0 || ::fstatat (history, copy.path().filename().c_str(), &inHistory, AT_SYMLINK_NOFOLLOW) != 0
        || made.st_dev != inHistory.st_dev || made.st_ino != inHistory.st_ino)
        throw std::runtime_error ("Could not write " + copy.path().parent_path().string() + ": it was replaced while it was written");

    if (::fstat (current, &source) != 0 || ! copyInKernel (current, 0, copy.descriptor(), static_cast<std::uint64_t> (source.st_size)))
        throw std::runtime_error ("Could not copy " + currentPath.string() + ": " + std::strerror (errno != 0 ? errno : EIO));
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

        const auto libraryFolder = openOwnFolder (library);
        const auto measure = [&] (const std::string& name) {
            if (const auto song = openSongAt (libraryFolder.get(), name))
                bytesOfSong[name] = bytesBelow (song.get());
            else
                bytesOfSong.erase (name);
        };

        if (changes.everything || now >= nextFullWalk)
        {
            bytesOfSong.clear();
            for (const auto& name : folderNames (libraryFolder.get()))
                measure (name);
            nextFullWalk = now + kFullWalkPeriod;
        }
        else
        {
            for (const auto& name : changes.folders)
                measure (name);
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

FileDescriptor StorageSafety::openSong (const fs::path& songFolder) const
{
    const auto normal = [] (const fs::path& path) { return withoutTrailingSeparator (fs::absolute (path).lexically_normal()); };
    const auto song = normal (songFolder);
    if (song.parent_path() != normal (library))
        return {};

    const auto libraryFolder = openOwnFolder (library);
    return openSongAt (libraryFolder.get(), song.filename().string());
}

StorageCleanupResult StorageSafety::cleanupSong (const fs::path& songFolder, const std::vector<fs::path>& protectedPaths) const
{
    StorageCleanupResult result;
    if (const auto song = openSong (songFolder); song && isOwnOpenFolder (song.get()))
        cleanSong (song.get(), songFolder, protectedSetOf (protectedPaths), result);

    return result;
}

StorageCleanupResult StorageSafety::cleanup (const std::vector<fs::path>& protectedPaths) const
{
    const auto protectedSet = protectedSetOf (protectedPaths);
    StorageCleanupResult result;
    const auto libraryFolder = openOwnFolder (library);
    const auto names = folderNames (libraryFolder.get());

    for (const auto& name : names)
        if (const auto song = openOwnSongAt (libraryFolder.get(), name))
            cleanSong (song.get(), library / name, protectedSet, result);
    removeOwnerChecks (libraryFolder.get(), result);

    auto status = inspect();
    if (status.captureAllowed (0))
        return result;

    std::vector<HistoryEntry> history;
    for (const auto& name : names)
    {
        if (const auto song = openOwnSongAt (libraryFolder.get(), name))
        {
            const auto historyFolder = openOwnFolderAt (song.get(), kHistoryFolder);
            auto entries = historyEntries (historyFolder.get(), name);
            history.insert (history.end(), entries.begin(), entries.end());
        }
    }
    sortOldestFirst (history);

    for (const auto& entry : history)
    {
        if (status.captureAllowed (0))
            break;

        // Looked up afresh inside the library: the song may have been replaced since it was listed.
        const auto song = openOwnSongAt (libraryFolder.get(), entry.song);
        if (const auto historyFolder = openOwnFolderAt (song.get(), kHistoryFolder))
            removeHistoryEntry (historyFolder.get(), entry, result);
        status = inspect();
    }

    return result;
}

StorageCleanupResult StorageSafety::pruneFullMixHistory (const fs::path& songFolder) const
{
    StorageCleanupResult result;
    if (const auto song = openSong (songFolder); song && isOwnOpenFolder (song.get()))
        pruneHistory (song.get(), result);

    return result;
}

void StorageSafety::archiveCurrentFullMix (const fs::path& songFolder,
                                           const CaptureManifest& fullMixManifest,
                                           std::uint64_t captureOrdinal) const
{
    // Capture chose the song folder to write into: the archive, a part of that write, only takes
    // no link on its way.
    const auto song = openSong (songFolder);
    const auto current = openCurrentFullMix (song.get());
    if (! current)
        return;

    if (::mkdirat (song.get(), kHistoryFolder, 0777) == 0)
        syncDescriptor (song.get(), "fsync " + songFolder.string() + ": ");
    else if (errno != EEXIST)
        throw fs::filesystem_error ("mkdir", songFolder / kHistoryFolder, std::error_code (errno, std::generic_category()));

    const auto history = openFolderAt (song.get(), kHistoryFolder);
    if (! history)
        throw fs::filesystem_error ("open", songFolder / kHistoryFolder, std::error_code (errno, std::generic_category()));

    const auto stem = historyStem (captureOrdinal);
    const auto wavName = stem + ".wav";
    const auto manifestName = stem + ".manifest";
    // A pass that was stopped after archiving this Full Mix archives it again under the same
    // name: the entry it left stays whole until its copy replaces it.
    const bool archivedBefore = isRegularFileAt (history.get(), wavName) && isRegularFileAt (history.get(), manifestName);

    try
    {
        FreshFile copy (songFolder / kHistoryFolder / wavName, ".partial");
        copyCurrentFullMix (copy, history.get(), current.get(), latestFullMixPath (songFolder));
        copy.replaceTarget (Durability::Synced);
        ManifestStore::saveAtomically (songFolder / kHistoryFolder / manifestName, fullMixManifest);
    }
    catch (...)
    {
        if (! archivedBefore)
        {
            std::uint64_t bytes = 0, files = 0;
            removeRegularFileAt (history.get(), wavName, bytes, files);
            removeRegularFileAt (history.get(), manifestName, bytes, files);
        }
        throw;
    }
}

} // namespace tolv::studio
