#pragma once

#include "FileSync.h"
#include "ManifestStore.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolv::studio
{

/** Byte counts add up to at most 2^64 - 1 instead of wrapping. */
constexpr std::uint64_t saturatingAdd (std::uint64_t a, std::uint64_t b) noexcept
{
    return b > ~std::uint64_t (0) - a ? ~std::uint64_t (0) : a + b;
}

/** The two limits a library is kept within. Both must be non-zero. */
struct StorageLimits
{
    std::uint64_t budgetBytes = 26843545600ull;      // 25 GiB
    std::uint64_t minimumFreeBytes = 10737418240ull; // 10 GiB
};

/** A fresh measurement of a library and its volume. */
struct StorageStatus
{
    std::uint64_t usedBytes = 0;
    std::uint64_t availableBytes = 0;
    std::uint64_t budgetBytes = 0;
    std::uint64_t minimumFreeBytes = 0;

    /** Whether writing this many more bytes keeps the library within both limits. */
    bool captureAllowed (std::uint64_t requiredBytes) const noexcept;

    /** Why such a write is refused, or an empty string when it is allowed. */
    std::string pauseReason (std::uint64_t requiredBytes) const;
};

/** What a cleanup removed; a history entry counts once, for its WAV. */
struct StorageCleanupResult
{
    std::uint64_t bytesReclaimed = 0;
    std::uint64_t temporaryFiles = 0;
    std::uint64_t orphanSegments = 0;
    std::uint64_t historyFiles = 0;
};

/** Keeps one library folder within its storage budget and the volume's minimum free space,
    reclaims space, and keeps each song's Full Mix History.

    The volume's free space is asked afresh for every answer. The bytes the song folders use
    are kept up to date from change notification: only a song folder in which something
    changed, whoever changed it, is walked again, and the whole library now and then, so a
    library that nobody changes costs next to nothing to measure however many songs it holds.
    Cleanup looks at every file afresh.
*/
class StorageSafety
{
public:
    /** Bytes available to the user on the volume that holds the given folder; throws when unknown. */
    using AvailableSpaceQuery = std::function<std::uint64_t (const std::filesystem::path&)>;

    /** An empty query asks the file system about the library's volume. */
    explicit StorageSafety (std::filesystem::path libraryFolder, StorageLimits limits = {}, AvailableSpaceQuery availableSpace = {});
    ~StorageSafety();

    StorageSafety (const StorageSafety&) = delete;
    StorageSafety& operator= (const StorageSafety&) = delete;

    StorageStatus inspect() const;

    /** Cleans up only when the write does not fit; answers whether it fits afterwards. */
    bool ensureCapacity (std::uint64_t requiredBytes,
                         const std::vector<std::filesystem::path>& protectedPaths,
                         StorageCleanupResult* cleanupResult) const;

    /** Removes unprotected temporary files, unreferenced segments and old history, and the owner
        check's files that a kill left in the library, then evicts history oldest first while the
        library is over its limits. */
    StorageCleanupResult cleanup (const std::vector<std::filesystem::path>& protectedPaths) const;

    /** The first steps of cleanup for one song folder of the library alone: its unprotected
        temporary files, its unreferenced segments and its old history. Storing a pass changes
        one song, so only that song needs a look; the library-wide eviction of history is left
        to the periodic capacity check. Does nothing for a folder that is not a song folder of
        this library. */
    StorageCleanupResult cleanupSong (const std::filesystem::path& songFolder,
                                      const std::vector<std::filesystem::path>& protectedPaths) const;

    /** Keeps the newest three Full Mix History entries of a song. */
    StorageCleanupResult pruneFullMixHistory (const std::filesystem::path& songFolder) const;

    /** Copies the song's current "Latest Full Mix.wav" into its history with the manifest it was rendered from. */
    void archiveCurrentFullMix (const std::filesystem::path& songFolder,
                                const CaptureManifest& fullMixManifest,
                                std::uint64_t captureOrdinal) const;

private:
    /** The song folder, when it is one of the library's and no link, opened inside the library. */
    FileDescriptor openSong (const std::filesystem::path& songFolder) const;

    class LibrarySizes;

    std::filesystem::path library;
    StorageLimits limits;
    AvailableSpaceQuery availableSpace;
    std::unique_ptr<LibrarySizes> sizes;
};

} // namespace tolv::studio
