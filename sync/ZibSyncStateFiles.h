#pragma once

// What the sync client remembers between scan passes and program runs: small hidden files in the
// library folder and its song folders, next to the studio core's own markers. Nothing here
// throws: an unreadable file reads as empty and a failed write keeps the previous file.

#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>

namespace tolv::sync
{

/** What the cloud service last accepted for one song. */
struct SyncReceipt
{
    std::string fingerprint; // SHA-256 hex of the accepted one-line description; empty after a refresh
    std::string artworkHash; // SHA-256 hex of the artwork data URL last sent; empty when none
};

/** Receipts by cloud id, as written. */
using SyncReceipts = std::unordered_map<std::string, SyncReceipt>;

/** One version file found for a song sync. */
struct LocalVersion
{
    std::string sourceKey;
    std::filesystem::path file;
};

inline constexpr const char* syncCacheFileName = ".tolv-zib-sync-cache";
inline constexpr const char* songIndexFileName = ".tolv-zib-index";
inline constexpr const char* songDeletionMarkerPrefix = ".tolv-zib-delete-";
inline constexpr const char* versionDeletionMarkerPrefix = ".tolv-zib-delete-version-";
inline constexpr const char* cloudIdFileName = ".tolv-zib-song-id";
inline constexpr const char* scopedLibraryMarkerName = ".tolv-zib-scoped-song-ids";

/** True when the path, links followed, reads without error as a directory. */
bool isDirectoryNoThrow (const std::filesystem::path& path) noexcept;

/** The text with every '-' removed. */
std::string compactUuid (std::string text);

/** The cloud id that the text names: its 32 hexadecimal digits, once the dashes are removed, in
    lower case and the dashed 8-4-4-4-12 form; empty for anything else. Ids read from files and
    replies go into request paths and file names, so nothing but these digits may pass.
*/
std::string cloudIdFrom (const std::string& text);

/** True when the text names a cloud id (see cloudIdFrom). */
bool isValidCloudId (const std::string& text);

/** The cloud id that the song folder's cloud id file holds, or empty; never creates one. */
std::string storedCloudId (const std::filesystem::path& songFolder);

/** SHA-256 of the text's bytes as 64 lower-case hexadecimal digits. */
std::string sha256 (const std::string& text);

/** The song's cloud id in the dashed form, or empty when the folder has none. In a library made
    for one cloud account, a song without a cloud id file gets a fresh random one, created once
    even when several threads ask at the same moment.
*/
std::string remoteSongId (const std::filesystem::path& songFolder);

/** cloud id ":" kind ":" size ":" modification time in nanoseconds since 1970; empty when the file
    cannot be examined.
*/
std::string sourceKey (const std::string& cloudId, const std::string& kind, const std::filesystem::path& file);

/** The folder's name cut before its last " (", or the whole name when that leaves nothing. */
std::string songTitle (const std::filesystem::path& songFolder);

/** "20yy-mm-dd" from the folder name's last "(yymmdd)", else "2000-01-01". */
std::string songCreationDate (const std::filesystem::path& songFolder);

/** The receipts cache of the library folder when it was written for this key; empty otherwise.
    Receipts are keyed by the form cloudIdFrom gives. */
SyncReceipts readSyncReceipts (const std::filesystem::path& libraryFolder, const std::string& key);

/** Replaces the receipts cache; only for a non-empty key and an existing library folder. */
void writeSyncReceipts (const std::filesystem::path& libraryFolder, const std::string& key, const SyncReceipts& receipts);

/** The valid cloud ids of the library's song index, in the form cloudIdFrom gives. */
std::set<std::string> knownSongIds (const std::filesystem::path& libraryFolder);

/** Replaces the song index with the ids, one per line in ascending order. */
void writeKnownSongIds (const std::filesystem::path& libraryFolder, const std::set<std::string>& ids);

/** Writes the marker that asks for the song's deletion from the cloud; false when it failed or the
    id is not a cloud id. */
bool writeSongDeletionMarker (const std::filesystem::path& libraryFolder, const std::string& cloudId);

/** Writes the marker that asks for the deletion of one version of the song; false when it failed or
    the id is not a cloud id. */
bool writeVersionDeletionMarker (const std::filesystem::path& songFolder, const std::string& kind, const std::string& cloudId);

} // namespace tolv::sync
