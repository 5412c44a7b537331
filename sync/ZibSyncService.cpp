#include "ZibSyncService.h"

#include "GenericPasswordStore.h"
#include "ZibReplyTransfers.h"
#include "SongFolders.h"
#include "TextFiles.h"

#include <algorithm>
#include <type_traits>

namespace fs = std::filesystem;
using namespace tolv::sync;

namespace
{

constexpr int maximumFailureCount = 7;
constexpr int maximumRetryDelaySeconds = 300;
constexpr const char* refreshingStatus = "Refreshing ORBALIN library";

bool isVersionKind (const std::string& kind)
{
    return kind == "master" || kind == "full-mix" || kind == "latest-edits";
}

// A status that already carries a back-off suffix gets a new one instead of a second one.
juce::String withoutRetrySuffix (const juce::String& text)
{
    const auto cut = text.lastIndexOf (" / retrying in ");

    if (cut < 0)
        return text;

    const auto tail = text.substring (cut + 15);

    if (tail.endsWithChar ('s') && tail.dropLastCharacters (1).containsOnly ("0123456789") && tail.length() > 1)
        return text.substring (0, cut);

    return text;
}

// Runs one step of a pass so that nothing it throws can leave the sync thread.
template <typename Step>
bool runGuarded (Step&& step)
{
    try
    {
        if constexpr (std::is_void_v<std::invoke_result_t<Step>>)
        {
            step();
            return true;
        }
        else
        {
            return step();
        }
    }
    catch (...)
    {
        return false;
    }
}

// A base address that is not https (or http on the loopback host) is dropped, and a deployment
// whose key prefix is unusable contacts no service: the key then goes nowhere.
ZibSyncSettings usableSettings (ZibSyncSettings settings)
{
    settings.serviceBase = isUsableKeyPrefix (settings.keyPrefix) ? tolv::sync::usableServiceBase (settings.serviceBase) : juce::String();
    return settings;
}

std::shared_ptr<tolv::app::GenericPasswordStore> orSystemStore (std::shared_ptr<tolv::app::GenericPasswordStore> store)
{
    if (store != nullptr)
        return store;

    // The system store lives for the whole program; the service only borrows it.
    return std::shared_ptr<tolv::app::GenericPasswordStore> (&tolv::app::systemPasswordStore(), [] (auto*) {});
}

} // namespace

int zibRetryDelaySeconds (int failureCount)
{
    const auto doublings = std::clamp (failureCount, 1, maximumFailureCount) - 1;
    return std::min (5 << doublings, maximumRetryDelaySeconds);
}

ZibSyncService::ZibSyncService() : ZibSyncService (ZibSyncEnvironment {}) {}

ZibSyncService::ZibSyncService (ZibSyncEnvironment environment)
    : juce::Thread ("ORBALIN Sync"),
      settings (usableSettings (std::move (environment.settings))),
      keyStoreOwner (orSystemStore (std::move (environment.keyStore))),
      keyStore (*keyStoreOwner),
      clock (environment.clock ? std::move (environment.clock) : [] { return Clock::now(); }),
      passInterval (environment.passInterval),
      passFinished (std::move (environment.passFinished))
{
    startThread (juce::Thread::Priority::low);
}

ZibSyncService::~ZibSyncService()
{
    // Every request of the thread is cancelled and every loop of a pass looks at the exit flag, so
    // the thread ends promptly; it is waited for rather than killed, which could cut a file write short.
    signalThreadShouldExit();
    cancellation.cancelAll();
    notify();
    waitForThreadToExit (-1);
}

//==============================================================================
void ZibSyncService::setLibraryDirectory (fs::path folder)
{
    {
        const std::scoped_lock lock (mutex);
        libraryDirectory = std::move (folder);
        loadSyncReceiptsLocked();
        failureCount = 0;
        retryNotBefore = {};
    }
    notify();
}

void ZibSyncService::setConnectionToken (std::string key)
{
    {
        const std::scoped_lock lock (mutex);
        connectionToken = std::move (key);
        forgetAccountLocked();
        status = hasKeyOfRightFormLocked() ? "Verifying connection key" : "Invalid connection key";
        failureCount = 0;
        retryNotBefore = {};
        profileRefreshRequested.store (true, std::memory_order_release);
    }
    notify();
}

void ZibSyncService::clearConnectionToken()
{
    const std::scoped_lock lock (mutex);
    connectionToken.clear();
    forgetAccountLocked();
    status = "Not connected";
}

void ZibSyncService::requestRefresh()
{
    reconcileRequested.store (true, std::memory_order_release);
    profileRefreshRequested.store (true, std::memory_order_release);
    {
        const std::scoped_lock lock (mutex);

        for (auto& entry : receipts)
            entry.second.fingerprint.clear();

        saveSyncReceiptsLocked();
        failureCount = 0;
        retryNotBefore = {};
        announceWorkLocked (refreshingStatus);
    }
    notify();
}

void ZibSyncService::setLiveSongDirectories (std::vector<fs::path> folders)
{
    std::sort (folders.begin(), folders.end());
    folders.erase (std::unique (folders.begin(), folders.end()), folders.end());
    {
        const std::scoped_lock lock (mutex);

        if (folders == liveSongDirectories)
            return;

        liveSongDirectories = std::move (folders);
        presenceDirty = true;
    }
    notify();
}

void ZibSyncService::requestAlert (const fs::path& songFolder, std::string kind, const fs::path& versionFile,
                                   std::string audience)
{
    auto songId = remoteSongId (songFolder);

    if (songId.empty())
        return;

    auto versionKey = sourceKey (songId, kind, versionFile);

    if (versionKey.empty())
        return;

    {
        const std::scoped_lock lock (mutex);
        pendingAlert = PendingAlert { std::move (songId), std::move (versionKey), std::move (audience) };
        announceWorkLocked ("Sending listen alert");
    }
    notify();
}

void ZibSyncService::requestVersionDeletion (const fs::path& songFolder, const std::string& kind)
{
    if (! isVersionKind (kind))
        return;

    const auto songId = remoteSongId (songFolder);

    // Without its marker the deletion would never be sent, so nothing claims it is under way.
    if (songId.empty() || ! writeVersionDeletionMarker (songFolder, kind, songId))
        return;

    {
        const std::scoped_lock lock (mutex);
        receipts.erase (songId);
        saveSyncReceiptsLocked();
        announceWorkLocked ("Removing ORBALIN version");
    }
    notify();
}

bool ZibSyncService::isConnected() const
{
    const std::scoped_lock lock (mutex);
    return connected;
}

juce::String ZibSyncService::statusText() const
{
    const std::scoped_lock lock (mutex);
    return status;
}

juce::String ZibSyncService::connectedAccountId() const
{
    const std::scoped_lock lock (mutex);
    return accountId;
}

juce::String ZibSyncService::connectedAccountName() const
{
    const std::scoped_lock lock (mutex);
    return accountName;
}

juce::Image ZibSyncService::profileImage() const
{
    const std::scoped_lock lock (mutex);
    return accountProfileImage;
}

juce::Image ZibSyncService::coverImage() const
{
    const std::scoped_lock lock (mutex);
    return accountCoverImage;
}

bool ZibSyncService::connectedAccountOwnsIndexedSongs (const fs::path& libraryFolder) const
{
    const auto indexed = knownSongIds (libraryFolder);
    const std::scoped_lock lock (mutex);
    return std::any_of (indexed.begin(), indexed.end(), [this] (const auto& id) { return accountSongIds.count (id) > 0; });
}

//==============================================================================
void ZibSyncService::run()
{
    while (! threadShouldExit())
    {
        runGuarded ([this] { scanOnce(); });
        if (passFinished)
            passFinished();
        wait (static_cast<int> (passInterval.count()));
    }
}

void ZibSyncService::scanOnce()
{
    fs::path library;
    std::string key;
    bool startedConnected = false;
    {
        const std::scoped_lock lock (mutex);

        if (! hasKeyOfRightFormLocked())
            return;

        if (retryNotBefore != Clock::time_point {} && now() < retryNotBefore)
            return;

        library = libraryDirectory;
        key = connectionToken;
        startedConnected = connected;
    }

    const auto refreshProfile = profileRefreshRequested.exchange (false, std::memory_order_acq_rel);

    if (! startedConnected || refreshProfile)
        runGuarded ([this] { refreshProfileImages(); });

    // A connection made just now syncs from the next pass on.
    if (startedConnected)
        runGuarded ([&] { syncLibrary (library, key); });

    if (refreshProfile)
        retryUnansweredRefresh (key);
}

void ZibSyncService::syncLibrary (const fs::path& library, const std::string& key)
{
    {
        const std::scoped_lock lock (mutex);

        if (! (connected && isCurrentKeyLocked (key)))
            return;
    }

    if (! isDirectoryNoThrow (library))
        return;

    if (reconcileRequested.exchange (false, std::memory_order_acq_rel))
        runGuarded ([&] { reconcileMissingSongs (library, key); });

    runGuarded ([&] { processPendingDeletions (library, key); });

    const auto outcome = syncSongFolders (library, key);
    {
        const std::scoped_lock lock (mutex);

        // A key cleared or replaced during the pass ends it here: the rest belongs to the old key,
        // and its failures are not the new key's to back off from.
        if (outcome == SongsOutcome::keyChanged || ! isCurrentKeyLocked (key))
            return;

        if (outcome == SongsOutcome::failed)
        {
            // Presence and the alert wait for a successful pass.
            applyBackoffLocked();
            return;
        }

        failureCount = 0;
        retryNotBefore = {};
    }

    runGuarded ([&] { syncPresence (key); });
    runGuarded ([&] { processPendingAlert (key); });
}

/** Every step that reaches the service says how it went, so a refresh whose pass ends still
    "Refreshing" reached it nowhere: the profile could not be fetched, and neither a reconcile nor
    a song had anything to say. It is asked for again after the back-off, so the status never
    names a refresh that is no longer under way. */
void ZibSyncService::retryUnansweredRefresh (const std::string& key)
{
    const std::scoped_lock lock (mutex);

    // A refresh asked for during the pass is the next pass's, and its status stands.
    if (status != refreshingStatus || ! isCurrentKeyLocked (key) || profileRefreshRequested.load (std::memory_order_acquire))
        return;

    reconcileRequested.store (true, std::memory_order_release);
    profileRefreshRequested.store (true, std::memory_order_release);
    status = "ORBALIN unavailable / will retry";
    applyBackoffLocked();
}

ZibSyncService::SongsOutcome ZibSyncService::syncSongFolders (const fs::path& library, const std::string& key)
{
    std::error_code error;

    for (fs::directory_iterator it (library, error), end; ! error && it != end && ! threadShouldExit(); it.increment (error))
    {
        const auto folder = it->path();

        if (! isDirectoryNoThrow (folder) || ! tolv::studio::isRegularFileQuietly (folder / tolv::studio::songIdentityFileName))
            continue;

        // A song folder without a usable cloud id cannot be described; it must not hold back the
        // rest of the library, nor presence and alerts.
        if (remoteSongId (folder).empty())
            continue;

        if (! isCurrentKey (key))
            return SongsOutcome::keyChanged;

        if (! runGuarded ([&] { return processPendingVersionDeletions (folder, key); })
            || ! runGuarded ([&] { return syncSong (folder, key); }))
            return SongsOutcome::failed;
    }

    return SongsOutcome::done;
}

//==============================================================================
void ZibSyncService::loadSyncReceiptsLocked()
{
    receipts = readSyncReceipts (libraryDirectory, connectionToken);
}

void ZibSyncService::saveSyncReceiptsLocked()
{
    writeSyncReceipts (libraryDirectory, connectionToken, receipts);
}

void ZibSyncService::forgetSong (const fs::path& libraryFolder, const std::string& cloudId)
{
    auto ids = knownSongIds (libraryFolder);

    if (ids.erase (cloudId) > 0)
        writeKnownSongIds (libraryFolder, ids);
}

void ZibSyncService::forgetAccountLocked()
{
    connected = false;
    receipts.clear();
    accountProfileImage = {};
    accountCoverImage = {};
    accountId = {};
    accountName = {};
    accountSongIds.clear();
    presenceDirty = true;
    nextPresenceAt = {};
}

bool ZibSyncService::isCurrentKey (const std::string& key) const
{
    const std::scoped_lock lock (mutex);
    return isCurrentKeyLocked (key);
}

// Without a key of the right form no pass runs that could end a status naming work under way: the
// status keeps saying why nothing happens ("Not connected", "Invalid connection key", ...), and the
// work waits, recorded, for a connection.
void ZibSyncService::announceWorkLocked (const char* text)
{
    if (hasKeyOfRightFormLocked())
        status = text;
}

bool ZibSyncService::hasKeyOfRightFormLocked() const
{
    return connectionToken.size() >= settings.keyPrefix.size()
        && connectionToken.compare (0, settings.keyPrefix.size(), settings.keyPrefix) == 0;
}

int ZibSyncService::countFailureLocked()
{
    failureCount = std::min (failureCount + 1, maximumFailureCount);
    return zibRetryDelaySeconds (failureCount);
}

void ZibSyncService::applyBackoffLocked()
{
    const auto delay = countFailureLocked();
    const auto anotherAccount = status.containsIgnoreCase ("another ORBALIN account");

    // The key has been cleared: passes idle until a new key is given, no timer needed.
    if (status.containsIgnoreCase ("connection key rejected"))
    {
        retryNotBefore = {};
        return;
    }

    const auto seconds = anotherAccount ? maximumRetryDelaySeconds : delay;
    retryNotBefore = now() + std::chrono::seconds (seconds);

    if (anotherAccount)
        return;

    auto text = withoutRetrySuffix (status);

    if (text.endsWithIgnoreCase (" / will retry"))
        text = text.dropLastCharacters (13);

    if (text.isEmpty())
        text = "ORBALIN unavailable";

    status = text + " / retrying in " + juce::String (seconds) + "s";
}

ZibSyncService::Clock::time_point ZibSyncService::now() const
{
    return clock();
}
