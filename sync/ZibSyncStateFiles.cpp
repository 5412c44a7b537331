/*
 * Keeps the sync client's small state files: each song's cloud id, the library's receipts cache
 * tied to a hash of the connection key, the song index and the deletion markers. Every id read
 * from a file goes through cloudIdFrom, which lets only 32 hex digits through, so the ids that
 * reach request paths and marker names share one form. Writers replace whole files through a fresh
 * temporary file, and readers treat a missing or unreadable file as empty. remoteSongId is the
 * only function that may create state, and it does so only in a library that carries the scoped
 * marker, under a process-wide mutex.
 */
#include "ZibSyncStateFiles.h"

#include "SongFolders.h"
#include "TextFiles.h"

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <span>

namespace tolv::sync
{
namespace fs = std::filesystem;

namespace
{

// Writes through a fresh file so that readers see either the old or the new file whole.
// A failed write keeps the previous file; a failed rename removes the target and tries once more.
void replaceQuietly (const fs::path& target, const std::string& text)
{
    // Every failure ends in the outer catch, the second rename attempt included, so the caller
    // never hears of it and any previous file stays.
    try
    {
        studio::FreshFile file (target, ".tmp");
        studio::writeAll (file.descriptor(), std::as_bytes (std::span (text)), "");

        try
        {
            // A rename that cannot replace the target in place is retried once after the target is
            // removed, which leaves a moment with no file at all.
            file.replaceTarget();
        }
        catch (const fs::filesystem_error&)
        {
            std::error_code ignored;
            fs::remove (target, ignored);
            file.replaceTarget();
        }
    }
    catch (const std::exception&)
    {
    }
}

// Only a marker's name counts, so a marker is whole as soon as it exists: it is still made new
// and renamed into place, since opening the name itself would follow what another user put there.
bool writeMarker (const fs::path& file, const std::string& text)
{
    try
    {
        studio::replaceFileWithText (file, text, ".tmp");
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace

bool isDirectoryNoThrow (const fs::path& path) noexcept
{
    std::error_code error;
    return fs::is_directory (path, error);
}

std::string compactUuid (std::string text)
{
    // Dashes are removed wherever they stand, so the dashed form and the plain 32-digit form
    // compact to the same text.
    std::erase (text, '-');
    return text;
}

std::string cloudIdFrom (const std::string& text)
{
    auto hex = compactUuid (text);

    // Anything other than exactly 32 hex digits after compaction gives empty, whether it holds a
    // brace, a space or one digit too many.
    if (hex.size() != 32 || ! std::all_of (hex.begin(), hex.end(), [] (char c) { return std::isxdigit (static_cast<unsigned char> (c)) != 0; }))
        return {};

    // For example, "0123ABCD0123456789AB0123456789AB" becomes
    // "0123abcd-0123-4567-89ab-0123456789ab". Lower-casing makes ids written in either case
    // compare equal as map and set keys.
    std::transform (hex.begin(), hex.end(), hex.begin(), [] (char c) { return static_cast<char> (std::tolower (static_cast<unsigned char> (c))); });
    return hex.substr (0, 8) + '-' + hex.substr (8, 4) + '-' + hex.substr (12, 4) + '-'
         + hex.substr (16, 4) + '-' + hex.substr (20);
}

bool isValidCloudId (const std::string& text)
{
    return ! cloudIdFrom (text).empty();
}

std::string storedCloudId (const fs::path& songFolder)
{
    // Only the file's first token is read, so a trailing newline does not matter; a missing file
    // gives empty.
    return cloudIdFrom (studio::readFirstToken (studio::withoutTrailingSeparator (songFolder) / cloudIdFileName));
}

std::string sha256 (const std::string& text)
{
    // Recording this hash lets a cache name the key it belongs to without holding the key.
    return juce::SHA256 (text.data(), text.size()).toHexString().toLowerCase().toStdString();
}

std::string remoteSongId (const fs::path& songFolderPath)
{
    const auto songFolder = studio::withoutTrailingSeparator (songFolderPath);

    // A stored cloud id file always wins, so an id, once written, stays the song's id.
    if (auto stored = storedCloudId (songFolder); ! stored.empty())
        return stored;

    auto local = cloudIdFrom (studio::readFirstToken (songFolder / studio::songIdentityFileName));

    // Outside a library with the scoped marker, the song's local identity id serves as its cloud
    // id. A song without a valid identity gets empty, and nothing is created.
    if (local.empty() || ! studio::isRegularFileQuietly (songFolder.parent_path() / scopedLibraryMarkerName))
        return local;

    // The sync thread and the message thread may both ask for the same song's first cloud id:
    // one of them creates it, the other reads what was stored.
    static std::mutex creation;
    // Checking again under the lock lets the second caller pick up the id the first one just
    // wrote, instead of making another.
    const std::scoped_lock lock (creation);

    if (auto stored = storedCloudId (songFolder); ! stored.empty())
        return stored;

    auto fresh = cloudIdFrom (juce::Uuid().toString().toStdString());
    const auto target = songFolder / cloudIdFileName;

    try
    {
        studio::replaceFileWithText (target, fresh + "\n", ".tmp");
        return fresh;
    }
    catch (const fs::filesystem_error&)
    {
        // After a filesystem failure, any valid id that is now stored is returned, else empty.
        return storedCloudId (songFolder);
    }
    catch (const std::exception&)
    {
        return {};
    }
}

std::string sourceKey (const std::string& cloudId, const std::string& kind, const fs::path& file)
{
    std::error_code error;
    // Size and modification time are read separately; if either fails, for instance on a missing
    // file, the key is empty.
    const auto size = fs::file_size (file, error);

    if (error)
        return {};

    const auto written = fs::last_write_time (file, error);

    if (error)
        return {};

    // Converting to the system clock puts the time on the 1970 epoch. For example, kind "master",
    // 1024 bytes and 5 s after the epoch give "<id>:master:1024:5000000000", so a change in size
    // or time changes the key.
    const auto sinceEpoch = std::chrono::file_clock::to_sys (written).time_since_epoch();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds> (sinceEpoch).count();
    return cloudId + ':' + kind + ':' + std::to_string (size) + ':' + std::to_string (nanoseconds);
}

std::string songTitle (const fs::path& songFolder)
{
    const auto name = studio::withoutTrailingSeparator (songFolder).filename().string();
    // Only the last " (" cuts, so earlier parentheses stay in the title: "Live (Take 2) (x)" gives
    // "Live (Take 2)". A name that starts with " (" is returned whole.
    const auto cut = name.rfind (" (");

    if (cut == std::string::npos || cut == 0)
        return name;

    return name.substr (0, cut);
}

std::string songCreationDate (const fs::path& songFolder)
{
    const auto name = studio::withoutTrailingSeparator (songFolder).filename().string();
    const auto close = name.rfind (')');

    if (close == std::string::npos || close == 0)
        return "2000-01-01";

    const auto open = name.rfind ('(', close - 1);

    // A difference of 7 means exactly six characters between the parentheses; any other shape
    // falls back to the fixed date.
    if (open == std::string::npos || close - open != 7)
        return "2000-01-01";

    const auto digits = name.substr (open + 1, 6);

    // Only the digits are checked, not their ranges, so month and day pass through as written.
    if (! std::all_of (digits.begin(), digits.end(), studio::isAsciiDigit))
        return "2000-01-01";

    return "20" + digits.substr (0, 2) + '-' + digits.substr (2, 2) + '-' + digits.substr (4, 2);
}

SyncReceipts readSyncReceipts (const fs::path& libraryFolder, const std::string& key)
{
    SyncReceipts receipts;

    // An empty key or a missing library folder gives no receipts, and no file is read.
    if (key.empty() || ! isDirectoryNoThrow (libraryFolder))
        return receipts;

    // The file holds a header line with the key's hash, then one receipt per line: id, tab,
    // fingerprint, tab, artwork hash.
    std::ifstream in (libraryFolder / syncCacheFileName, std::ios::binary);
    std::string line;

    // Receipts written for another key say nothing about what this account holds.
    if (! std::getline (in, line) || line != sha256 (key))
        return receipts;

    while (std::getline (in, line))
    {
        const auto first = line.find ('\t');

        if (first == std::string::npos)
            continue;

        // Lines with fewer than two tabs are skipped. Everything after the second tab, any further
        // tabs included, becomes the artwork hash.
        const auto second = line.find ('\t', first + 1);

        if (second == std::string::npos)
            continue;

        // Ids are normalized, so a dashless or upper-case id lands under the same key that
        // writeSyncReceipts writes.
        auto id = cloudIdFrom (line.substr (0, first));

        if (id.empty())
            continue;

        // If an id repeats, the last line's receipt is kept.
        receipts[std::move (id)] = SyncReceipt { line.substr (first + 1, second - first - 1), line.substr (second + 1) };
    }

    return receipts;
}

void writeSyncReceipts (const fs::path& libraryFolder, const std::string& key, const SyncReceipts& receipts)
{
    if (key.empty() || ! isDirectoryNoThrow (libraryFolder))
        return;

    // This header ties the file to this key; readSyncReceipts checks it before trusting any line.
    std::string text = sha256 (key) + '\n';

    for (const auto& [id, receipt] : receipts)
        text += id + '\t' + receipt.fingerprint + '\t' + receipt.artworkHash + '\n';

    replaceQuietly (libraryFolder / syncCacheFileName, text);
}

std::set<std::string> knownSongIds (const fs::path& libraryFolder)
{
    std::set<std::string> ids;
    std::ifstream in (libraryFolder / songIndexFileName, std::ios::binary);

    // Tokens are split on whitespace, so the layout of lines does not matter. A missing file gives
    // an empty set, and invalid tokens are dropped.
    for (std::string token; in >> token;)
        if (auto id = cloudIdFrom (token); ! id.empty())
            ids.insert (std::move (id));

    return ids;
}

void writeKnownSongIds (const fs::path& libraryFolder, const std::set<std::string>& ids)
{
    std::string text;

    // std::set iterates in ascending order with no duplicates, so the index is written sorted.
    for (const auto& id : ids)
        text += id + '\n';

    replaceQuietly (libraryFolder / songIndexFileName, text);
}

bool writeSongDeletionMarker (const fs::path& libraryFolder, const std::string& cloudId)
{
    const auto id = cloudIdFrom (cloudId);
    // The marker's name carries the compact 32-digit id and its content the dashed form. An
    // invalid id writes nothing and returns false.
    return ! id.empty() && writeMarker (libraryFolder / (songDeletionMarkerPrefix + compactUuid (id)), id + '\n');
}

bool writeVersionDeletionMarker (const fs::path& songFolder, const std::string& kind, const std::string& cloudId)
{
    const auto id = cloudIdFrom (cloudId);
    // There is one marker per kind in the song folder, so a second request for the same kind
    // replaces the first one's id.
    return ! id.empty() && writeMarker (songFolder / (versionDeletionMarkerPrefix + kind), id + '\n');
}

} // namespace tolv::sync
