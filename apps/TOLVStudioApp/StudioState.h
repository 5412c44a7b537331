#pragma once

#include "CaptureService.h"
#include "LibraryWatch.h"
#include "SongFolders.h"
#include "ZibSyncService.h"

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>
#include <juce_events/juce_events.h>
#include <juce_graphics/juce_graphics.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

namespace tolv::app
{
class GenericPasswordStore;
}

/** The studio's persistent state and the owner of its two services: the settings file, the active
    library folder and its capture service, the cloud sync client with its connection key and
    account library, the song list with the song identity catalog the plug-ins read, and the
    user's song and version operations.

    Everything here runs on the message thread, the timer included, so nothing is locked.
*/
class StudioState : private juce::Timer
{
public:
    /** The real deployment: the system's key store and the cloud service as configured. */
    StudioState();

    /** The sync client runs against this environment; the key is loaded from its key store. */
    explicit StudioState (ZibSyncEnvironment syncEnvironment);

    ~StudioState() override;

    StudioState (const StudioState&) = delete;
    StudioState& operator= (const StudioState&) = delete;

    //==============================================================================
    /** True while a capture service runs for the active library folder. */
    bool hasLibrary() const;

    /** The saved library folder; a file with an empty path when none is set. */
    juce::File libraryDirectory() const;

    /** The user's choice of library (folder chooser, "--library"). Fails, leaving the library as
        it is, for a folder that is not there and for one whose path the settings cannot keep (not
        UTF-8 text): the next start would look for another folder. */
    juce::Result setLibraryDirectory (const juce::File& folder);

    /** The capture service's snapshot, or an empty one when no service runs. */
    tolv::studio::CaptureServiceSnapshot snapshot() const;

    /** The capture service's recent activities, newest first, or none. */
    std::vector<tolv::studio::CaptureActivity> activities() const;

    /** Why capture could not be started for the saved library folder (a folder that is not
        available is looked for again about once a second); empty when it started or when no
        library is set. */
    juce::String captureProblem() const;

    void setPaused (bool shouldPause);
    bool isPaused() const;
    void resetLatestEdits();

    //==============================================================================
    void setZibConnectionToken (const juce::String& key);
    void clearZibConnection();
    bool isZibConnected() const;
    juce::String zibSyncStatus() const;
    juce::Image zibProfileImage() const;
    juce::Image zibCoverImage() const;

    /** Looks for a library folder that was not available at once, asks the sync client for a
        full refresh, then republishes the catalog. */
    void refreshLibrary();

    void sendListenAlert (const std::filesystem::path& songFolder, const juce::String& kind,
                          const std::filesystem::path& versionFile, const juce::String& audience);

    //==============================================================================
    /** The active library's songs as last listed. The state looks at the library's change
        notification about once a second and lists it again when something changed that the
        list shows, when capture reported something, and now and then (every ten seconds when
        the system gives no notification); it also lists after each of its own song operations,
        and publishes the catalog whenever the list changes. */
    const std::vector<tolv::studio::SongEntry>& songs() const;

    /** Lists the songs now; publishes the catalog when the list differs from the previous one. */
    void reloadSongs();

    /** Writes the song identity catalog for the saved library folder; leaves it alone when there is
        no such folder. */
    void publishSongIdentityCatalog() const;

    //==============================================================================
    /** The song operations refuse while something is being captured, run with capture stopped and
        bring capture back for the saved library in every outcome. A failure's text is shown to
        the user as it stands. */
    juce::Result renameSong (const std::filesystem::path& songFolder, const juce::String& name);
    juce::Result deleteSong (const std::filesystem::path& songFolder);

    /** Deletes the songs with capture stopped once for all of them, each by the rules of
        deleteSong: one result per folder, in order; a song that fails leaves the others to go. */
    std::vector<juce::Result> deleteSongs (const std::vector<std::filesystem::path>& songFolders);

    /** kind: "master", "full-mix" or "latest-edits". */
    juce::Result deleteVersion (const std::filesystem::path& songFolder, const juce::String& kind);

private:
    friend struct StudioStateTestAccess;

    void timerCallback() override;
    /** The cheap look at the library that decides whether to list it again. */
    void checkSongList();
    void startServiceForSavedLibrary();
    /** Starts capture once the saved library folder that was not available is there again. */
    void lookForMissingLibrary();
    void startServiceForDirectory (const juce::File& folder, bool persist);
    void stopCaptureService();
    void activateZibLibrary (const juce::String& accountId, const juce::String& accountName);
    /** No key is in use, or the key's account is connected and its library active. */
    bool accountSettled() const;
    /** Hands the library to the sync client once the account is settled; until then it gets none. */
    void giveLibraryToSync (const juce::File& folder);
    void withholdLibraryFromSync();
    void publishCatalogOf (const std::vector<tolv::studio::SongEntry>& entries) const;
    /** Lists the songs and publishes the catalog whether or not they changed: one listing. */
    void republishSongs();
    bool capturing() const;
    /** Deletes one song folder and leaves the marker that asks the cloud to delete it too. */
    void deleteSongFolder (const std::filesystem::path& songFolder);

    std::shared_ptr<tolv::app::GenericPasswordStore> keyStore;
    std::unique_ptr<juce::PropertiesFile> properties;
    std::unique_ptr<tolv::studio::CaptureService> captureService;
    std::unique_ptr<ZibSyncService> syncService;
    juce::String activeAccountId;
    juce::String connectionKeyHash;
    juce::String captureStartProblem;
    bool libraryMissing = false;     // the saved library folder was not there: looked for again
    std::vector<tolv::studio::SongEntry> songList;
    bool songsListed = false;
    std::unique_ptr<tolv::studio::LibraryWatch> libraryWatch;    // of the saved library folder
    std::chrono::system_clock::time_point newestActivityTime {}; // at the last check
    std::chrono::steady_clock::time_point lastListing {};
    bool syncLibraryWithheld = true;   // the sync client starts without a library
    int ticksUntilSongCheck = 0;
};
