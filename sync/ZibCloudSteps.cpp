// The steps of the scan pass that talk to the cloud service: the profile (connection), reconcile,
// song and version deletions, presence, the listen alert and the sync of one song with its
// uploads. They are members of ZibSyncService, defined here beside the protocol they use
// (ZibCloudProtocol, ZibReplyTransfers, ZibSongDescription); ZibSyncService.cpp holds the service,
// its thread and the scan pass that calls them.
//
// Defined here: refreshProfileImages, reconcileMissingSongs, processPendingDeletions,
// processPendingVersionDeletions, syncPresence, processPendingAlert, syncSong.

#include "ZibSyncService.h"

#include "ZibCloudProtocol.h"
#include "ZibConnectionKey.h"
#include "ZibReplyTransfers.h"
#include "ZibSongDescription.h"

#include "SongAssets.h"
#include "SongFolders.h"
#include "TextFiles.h"

#include <utility>

namespace fs = std::filesystem;
using namespace tolv::sync;

namespace
{

/** The cloud ids named by the library's song deletion markers. */
std::vector<std::pair<fs::path, std::string>> songDeletionMarkers (const fs::path& library,
                                                                   const std::function<bool()>& shouldStop)
{
    const std::string prefix = songDeletionMarkerPrefix;
    std::vector<std::pair<fs::path, std::string>> markers;
    std::error_code error;
    for (fs::directory_iterator it (library, error), end; ! error && it != end && ! shouldStop(); it.increment (error))
    {
        const auto name = it->path().filename().string();
        if (name.size() <= prefix.size() || name.compare (0, prefix.size(), prefix) != 0
            || ! tolv::studio::isRegularFileQuietly (it->path()))
            continue;

        // The name carries the 32 digits without dashes; nothing else names a song to delete.
        const auto digits = name.substr (prefix.size());
        if (auto id = cloudIdFrom (digits); digits.size() == 32 && ! id.empty())
            markers.emplace_back (it->path(), std::move (id));
    }
    return markers;
}

} // namespace

void ZibSyncService::refreshProfileImages()
{
    std::string key;
    bool wasConnected = false;
    {
        const std::scoped_lock lock (mutex);
        key = connectionToken;
        wasConnected = connected;
    }

    const auto reply = sendCloudRequest (settings.serviceBase, key, profileRequest(), cancellation);

    if (! reply.succeeded())
    {
        std::unique_lock lock (mutex);
        if (connectionToken != key)
            return;

        if (reply.statusCode == 401)
        {
            connected = false;
            accountId = {};
            accountName = {};
            accountSongIds.clear();
            status = "Connection key rejected";
            connectionToken.clear();
            lock.unlock();
            forgetRejectedKey (key);
        }
        else if (! wasConnected)
        {
            const auto delay = countFailureLocked();
            retryNotBefore = now() + std::chrono::seconds (delay);
            status = "ORBALIN unavailable / retrying connection in " + juce::String (delay) + "s";
            profileRefreshRequested.store (true, std::memory_order_release);
        }
        return;
    }

    auto profile = readProfileReply (reply.body);
    {
        const std::scoped_lock lock (mutex);
        if (connectionToken != key)
            return;

        if (profile.id.isEmpty())
        {
            connected = false;
            status = "ORBALIN profile is missing its account identity";
            return;
        }

        connected = true;
        accountId = profile.id;
        accountName = profile.name;
        accountSongIds = std::move (profile.songIds);
        failureCount = 0;
        retryNotBefore = {};
        loadSyncReceiptsLocked();
        status = profile.name.isEmpty() ? juce::String ("Connected / checking for changes") : "Connected as " + profile.name;
    }
    saveAcceptedKey (key);

    const auto policy = ReplyAddressPolicy::forServiceBase (settings.serviceBase);
    auto picture = downloadImage (profile.image, policy, cancellation);
    auto cover = downloadImage (profile.coverImageUrl, policy, cancellation);

    const std::scoped_lock lock (mutex);
    if (connectionToken == key)
    {
        accountProfileImage = std::move (picture);
        accountCoverImage = std::move (cover);
    }
}

/** The key store may ask the user to unlock it and take its time: the service's lock, which the
    window's polls take, is never held across it. A key cleared or replaced during the save is
    removed again, so the store never keeps a key the client no longer uses. */
void ZibSyncService::saveAcceptedKey (const std::string& key)
{
    if (! isCurrentKey (key))
        return;

    const bool saved = saveZibConnectionToken (keyStore, key);
    std::unique_lock lock (mutex);

    if (! isCurrentKeyLocked (key))
    {
        lock.unlock();
        clearZibConnectionToken (keyStore);
        return;
    }

    if (! saved)
        status = "Connected / key could not be saved";
}

/** Only the rejected key leaves the key store: a new key the user typed over a stored one that
    could not be verified yet is refused without taking the stored one with it. */
void ZibSyncService::forgetRejectedKey (const std::string& key)
{
    if (loadZibConnectionToken (keyStore) == key)
        clearZibConnectionToken (keyStore);
}

void ZibSyncService::reconcileMissingSongs (const fs::path& libraryFolder, const std::string& key)
{
    const auto indexed = knownSongIds (libraryFolder);

    std::set<std::string> present;
    std::error_code error;
    fs::directory_iterator it (libraryFolder, error), end;
    for (; ! error && it != end && ! threadShouldExit(); it.increment (error))
        if (isDirectoryNoThrow (it->path()) && songHasVersionFile (it->path()))
            if (auto id = remoteSongId (it->path()); ! id.empty())
                present.insert (std::move (id));

    // A library read only in part would make the service delete the songs it missed.
    if (error || it != end)
    {
        reconcileRequested.store (true, std::memory_order_release);
        return;
    }

    const bool confirmEmpty = present.empty() && tolv::studio::isRegularFileQuietly (libraryFolder / songIndexFileName);
    const auto reply = sendCloudRequest (settings.serviceBase, key, reconcileRequest (present, confirmEmpty), cancellation);

    if (reply.succeeded())
    {
        writeKnownSongIds (libraryFolder, present);
        const std::scoped_lock lock (mutex);
        if (isCurrentKeyLocked (key))
            status = reconcileStatusText (readReplyInteger (reply.body, "removed"));
        return;
    }

    // The service could not reconcile: the songs gone from the library are deleted one by one.
    for (const auto& id : indexed)
        if (present.count (id) == 0)
            writeSongDeletionMarker (libraryFolder, id);
}

void ZibSyncService::processPendingDeletions (const fs::path& libraryFolder, const std::string& key)
{
    for (const auto& [marker, id] : songDeletionMarkers (libraryFolder, [this] { return threadShouldExit(); }))
    {
        if (threadShouldExit() || ! isCurrentKey (key))
            return;

        // A song the service no longer has (404, 410) is as good as deleted.
        if (! deletionIsDone (sendCloudRequest (settings.serviceBase, key, songDeletionRequest (id), cancellation)))
            continue; // the marker stays and is sent again in the next pass

        std::error_code ignored;
        fs::remove (marker, ignored);
        forgetSong (libraryFolder, id);

        // The marker is done, whoever holds the key now; receipts and status are the key's own.
        const std::scoped_lock lock (mutex);
        if (isCurrentKeyLocked (key))
        {
            receipts.erase (id);
            saveSyncReceiptsLocked();
            status = "ORBALIN song removed";
        }
    }
}

bool ZibSyncService::processPendingVersionDeletions (const fs::path& songFolder, const std::string& key)
{
    const auto id = remoteSongId (songFolder);
    if (id.empty())
        return false;

    for (const auto* kind : versionKinds)
    {
        const auto marker = songFolder / (versionDeletionMarkerPrefix + std::string (kind));
        if (! tolv::studio::isRegularFileQuietly (marker))
            continue;
        if (! isCurrentKey (key))
            return false; // the pass ends without a back-off, see scanOnce

        // A version the service no longer has (404, 410) is as good as deleted.
        if (! deletionIsDone (sendCloudRequest (settings.serviceBase, key, versionDeletionRequest (id, kind), cancellation)))
            return false;

        std::error_code error;
        fs::remove (marker, error);
        if (error)
            return false;

        const std::scoped_lock lock (mutex);
        if (isCurrentKeyLocked (key)) // receipts follow only the key they were made with, see syncSong
        {
            receipts.erase (id);
            saveSyncReceiptsLocked();
            status = "ORBALIN version removed";
        }
    }
    return true;
}

void ZibSyncService::syncPresence (const std::string& key)
{
    std::vector<fs::path> live;
    {
        const std::scoped_lock lock (mutex);
        if (! isCurrentKeyLocked (key) || (! presenceDirty && now() < nextPresenceAt))
            return;
        live = liveSongDirectories;
    }

    std::set<std::string> ids;
    for (const auto& folder : live)
        if (auto id = remoteSongId (folder); ! id.empty())
            ids.insert (std::move (id));

    if (! sendCloudRequest (settings.serviceBase, key, presenceRequest (ids), cancellation).succeeded())
        return; // still due: sent again after the next successful pass

    const std::scoped_lock lock (mutex);
    if (isCurrentKeyLocked (key))
    {
        // Folders that changed while the request ran are still to be reported.
        presenceDirty = liveSongDirectories != live;
        nextPresenceAt = now() + std::chrono::seconds (20);
    }
}

void ZibSyncService::processPendingAlert (const std::string& key)
{
    std::optional<PendingAlert> alert;
    {
        const std::scoped_lock lock (mutex);
        if (! isCurrentKeyLocked (key))
            return;
        alert = std::exchange (pendingAlert, std::nullopt);
    }
    if (! alert)
        return;

    const auto reply = sendCloudRequest (settings.serviceBase, key,
                                         alertRequest (alert->songId, alert->sourceKey, alert->audience), cancellation);
    const std::scoped_lock lock (mutex);
    if (isCurrentKeyLocked (key))
        status = alertStatusText (reply);
}

/** Uploads every version the service asked for and confirms each; false at the first failure,
    which `failure` then describes. */
bool ZibSyncService::uploadRequestedVersions (const juce::String& syncReply, const SongDescription& description,
                                              const std::string& key, const juce::String& title,
                                              SongSyncFailure& failure)
{
    const auto policy = ReplyAddressPolicy::forServiceBase (settings.serviceBase);
    const auto uploads = juce::JSON::parse (syncReply)["uploads"];
    for (const auto& entry : uploads.getArray() != nullptr ? *uploads.getArray() : juce::Array<juce::var> {})
    {
        const auto wanted = entry["sourceKey"].toString().toStdString();
        const auto local = std::find_if (description.localVersions.begin(), description.localVersions.end(),
                                         [&] (const LocalVersion& version) { return version.sourceKey == wanted; });
        if (local == description.localVersions.end())
            return false;

        {
            // Nothing more is uploaded for a key that was cleared or replaced meanwhile.
            const std::scoped_lock lock (mutex);
            if (! isCurrentKeyLocked (key))
                return false;
            status = "Uploading / " + title;
        }

        const auto upload = uploadVersionFile (entry["uploadUrl"].toString().toStdString(), local->file, policy, cancellation);
        if (! upload.succeeded)
        {
            failure.statusCode = static_cast<int> (upload.responseCode);
            failure.uploadFailed = true;
            return false;
        }

        const auto completion = sendCloudRequest (settings.serviceBase, key,
                                                  uploadCompletionRequest (entry["versionId"].toString()), cancellation);
        failure.completionText = completion.body;
        if (! completion.succeeded())
        {
            failure.statusCode = completion.statusCode;
            if (completion.body.isNotEmpty())
                failure.responseText = completion.body;
            return false;
        }
    }
    return true;
}

/** Shows why a song sync failed; only the service's own 401 for the key still current clears it. */
void ZibSyncService::failSongSync (const SongSyncFailure& failure, const std::string& key)
{
    const bool rejected = songSyncRejectsKey (failure);
    {
        const std::scoped_lock lock (mutex);
        // A key given or cleared while the request ran is not the one the service answered.
        if (! isCurrentKeyLocked (key))
            return;
        status = songSyncFailureStatus (failure);
        if (! rejected)
            return;
        connected = false;
        connectionToken.clear();
    }
    forgetRejectedKey (key);
}

bool ZibSyncService::syncSong (const fs::path& songFolder, const std::string& key)
{
    // A song renamed or deleted since the pass listed it is the next pass's business.
    if (! tolv::studio::isRegularFileQuietly (songFolder / tolv::studio::songIdentityFileName))
        return true;

    tolv::studio::ensureSongAssetDirectories (songFolder);

    const auto id = remoteSongId (songFolder);
    if (id.empty())
        return false;

    const auto library = songFolder.parent_path();
    auto description = describeSong (songFolder, id);
    if (! description)
    {
        // Every version file is gone: a song the service knows is deleted there too.
        if (knownSongIds (library).count (id) > 0)
            writeSongDeletionMarker (library, id);
        return true;
    }

    const auto fingerprint = sha256 (description->toJson().toStdString());
    const auto title = juce::String (description->title);
    {
        const std::scoped_lock lock (mutex);
        if (! isCurrentKeyLocked (key))
            return false; // the pass ends without a back-off, see scanOnce
        const auto receipt = receipts.find (id);
        if (receipt != receipts.end() && receipt->second.fingerprint == fingerprint)
            return true;
        if (receipt != receipts.end() && ! description->artworkHash.empty()
            && description->artworkHash == receipt->second.artworkHash)
            description->leaveOutArtwork();
        status = "Syncing " + title;
    }

    const auto reply = sendCloudRequest (settings.serviceBase, key, syncRequest (description->toJson()), cancellation);
    SongSyncFailure failure { reply.statusCode, reply.gotStream, false, reply.body, {} };
    if (! reply.succeeded() || ! uploadRequestedVersions (reply.body, *description, key, title, failure))
    {
        failSongSync (failure, key);
        return false;
    }

    // The song index first: once the receipt says the song is synced, no later pass writes it,
    // so a studio that quits between the two must not have written the receipt alone.
    if (auto ids = knownSongIds (library); ids.insert (id).second)
        writeKnownSongIds (library, ids);

    {
        const std::scoped_lock lock (mutex);
        // The receipts cache names the key it was written for, and the studio takes a library
        // whose cache names the current key for that key's account: an answer to the key given
        // before must not write the cache under a key the service has not accepted yet.
        if (isCurrentKeyLocked (key))
        {
            receipts[id] = SyncReceipt { fingerprint, description->artworkHash };
            saveSyncReceiptsLocked();
            status = "Synced / " + title;
        }
    }
    return true;
}
