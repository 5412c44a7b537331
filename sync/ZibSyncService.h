#pragma once

#include "ZibRequestCancellation.h"
#include "ZibSyncSettings.h"
#include "ZibSyncStateFiles.h"

#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolv::sync
{
struct SongDescription;
struct SongSyncFailure;
} // namespace tolv::sync

namespace tolv::app
{
class GenericPasswordStore;
}

/** What the service runs against: the deployment, the key store, the clock and the pause between
    scan passes. The defaults are the real ones; tests replace them.
*/
struct ZibSyncEnvironment
{
    ZibSyncSettings settings = ZibSyncSettings::fromEnvironment(); // an unusable base address sends nothing
    std::shared_ptr<tolv::app::GenericPasswordStore> keyStore; // null: the system's store
    std::function<std::chrono::steady_clock::time_point()> clock; // null: std::chrono::steady_clock::now
    std::chrono::milliseconds passInterval { 5000 };
    /** Called on the sync thread after every scan pass, whatever it did; lets a test wait for the
        moment a later pass has finished instead of sleeping. Null: nothing is called. */
    std::function<void()> passFinished;
};

/** Delay before the next attempt after this many consecutive failures (1 to 7): 5, 10, 20, ... 300 s. */
int zibRetryDelaySeconds (int failureCount);

/** The background client of the cloud song-library service. Its thread, "ORBALIN Sync", repeats one
    scan pass over the active library folder: it verifies the connection key through the account
    profile, reconciles and deletes songs and versions in the cloud, syncs every song folder, reports
    the songs open in the DAW and sends a queued listen alert. All public operations are called on
    the message thread; none of them throws.
*/
class ZibSyncService : private juce::Thread
{
public:
    ZibSyncService();
    explicit ZibSyncService (ZibSyncEnvironment environment);
    ~ZibSyncService() override;

    ZibSyncService (const ZibSyncService&) = delete;
    ZibSyncService& operator= (const ZibSyncService&) = delete;

    using SyncReceipt = tolv::sync::SyncReceipt;

    struct PendingAlert
    {
        std::string songId;
        std::string sourceKey;
        std::string audience;
    };

    void setLibraryDirectory (std::filesystem::path folder);
    void setConnectionToken (std::string key);
    void clearConnectionToken();
    void requestRefresh();
    void setLiveSongDirectories (std::vector<std::filesystem::path> folders);
    void requestAlert (const std::filesystem::path& songFolder, std::string kind,
                       const std::filesystem::path& versionFile, std::string audience);
    void requestVersionDeletion (const std::filesystem::path& songFolder, const std::string& kind);

    bool isConnected() const;
    juce::String statusText() const;
    juce::String connectedAccountId() const;
    juce::String connectedAccountName() const;
    juce::Image profileImage() const;
    juce::Image coverImage() const;
    bool connectedAccountOwnsIndexedSongs (const std::filesystem::path& libraryFolder) const;

private:
    using Clock = std::chrono::steady_clock;

    /** How the song folders of a pass went: all in step, one failed, or the key changed meanwhile. */
    enum class SongsOutcome { done, failed, keyChanged };

    void run() override;
    void scanOnce();
    /** The steps of a pass that began connected: reconcile, deletions, songs, presence, alert. */
    void syncLibrary (const std::filesystem::path& libraryFolder, const std::string& key);
    /** Backs off and asks again for a refresh that no step of its pass answered. */
    void retryUnansweredRefresh (const std::string& key);
    /** Version deletions and sync of every song folder, until one fails or the key changes. */
    SongsOutcome syncSongFolders (const std::filesystem::path& libraryFolder, const std::string& key);

    // The steps of a scan pass, in the order scanOnce runs them. Each runs on the sync thread,
    // takes `mutex` only to copy its inputs and to apply its outcome, and reports through `status`.
    // The steps after the profile send with the key the pass began with; once that key is
    // replaced or cleared they stop and leave the status to the new key (see isCurrentKeyLocked).
    // An exception thrown by a step is caught by the pass: a per-song step then counts as false.
    void refreshProfileImages();                                                                       // profile, connects
    void reconcileMissingSongs (const std::filesystem::path& libraryFolder, const std::string& key);   // when requested
    void processPendingDeletions (const std::filesystem::path& libraryFolder, const std::string& key); // song deletion markers
    bool processPendingVersionDeletions (const std::filesystem::path& songFolder, const std::string& key); // false fails the pass
    bool syncSong (const std::filesystem::path& songFolder, const std::string& key);                   // false fails the pass
    bool uploadRequestedVersions (const juce::String& syncReply, const tolv::sync::SongDescription& description,
                                  const std::string& key, const juce::String& title,
                                  tolv::sync::SongSyncFailure& failure);
    void failSongSync (const tolv::sync::SongSyncFailure& failure, const std::string& key);
    void syncPresence (const std::string& key);                                                        // after a successful pass
    void processPendingAlert (const std::string& key);                                                 // after presence

    // Helpers for the steps.
    /** Keeps a key the service has accepted in the key store, outside `mutex`. */
    void saveAcceptedKey (const std::string& key);
    /** Removes the key from the key store when the store holds this one. */
    void forgetRejectedKey (const std::string& key);
    void loadSyncReceiptsLocked();
    void saveSyncReceiptsLocked();
    void forgetSong (const std::filesystem::path& libraryFolder, const std::string& cloudId);
    /** A new or cleared key: the account, its pictures and receipts are gone, presence is due. */
    void forgetAccountLocked();
    bool hasKeyOfRightFormLocked() const;
    void announceWorkLocked (const char* text);
    /** Whether the key a step sent with is still the one given: the outcome of a request made
        with a replaced or cleared key is not this account's to show. */
    bool isCurrentKeyLocked (const std::string& key) const { return connectionToken == key; }
    bool isCurrentKey (const std::string& key) const;
    /** Counts one more consecutive failure (at most 7) and returns the delay before the next attempt. */
    int countFailureLocked();
    void applyBackoffLocked();
    Clock::time_point now() const;

    const ZibSyncSettings settings;
    const std::shared_ptr<tolv::app::GenericPasswordStore> keyStoreOwner;
    tolv::app::GenericPasswordStore& keyStore; // save and clear the key with saveZibConnectionToken (keyStore, ...)
    const std::function<Clock::time_point()> clock;
    const std::chrono::milliseconds passInterval;
    const std::function<void()> passFinished;
    ZibRequestCancellation cancellation; // every request registers here, see ZibRequestCancellation

    mutable std::mutex mutex;
    std::filesystem::path libraryDirectory;
    std::string connectionToken;
    juce::String status { "Not connected" };
    tolv::sync::SyncReceipts receipts;
    std::atomic<bool> reconcileRequested { false };
    std::atomic<bool> profileRefreshRequested { false };
    std::optional<PendingAlert> pendingAlert;
    juce::Image accountProfileImage;
    juce::Image accountCoverImage;
    juce::String accountId;
    juce::String accountName;
    std::set<std::string> accountSongIds;
    std::vector<std::filesystem::path> liveSongDirectories;
    bool presenceDirty = true;
    Clock::time_point nextPresenceAt {};
    bool connected = false;
    int failureCount = 0;
    Clock::time_point retryNotBefore {};
};
