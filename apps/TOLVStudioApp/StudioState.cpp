#include "StudioState.h"

#include "GenericPasswordStore.h"
#include "SongIdentityCatalog.h"
#include "UserFolders.h"
#include "ZibConnectionKey.h"
#include "ZibSyncStateFiles.h"

#include <algorithm>

namespace fs = std::filesystem;

namespace
{

constexpr int timerIntervalMs = 250;
constexpr int ticksPerSongCheck = 4;   // the library is looked at about once a second
constexpr auto songListingInterval = std::chrono::seconds (10);

constexpr const char* libraryDirectoryKey = "libraryDirectory";
constexpr const char* capturePausedKey = "capturePaused";
constexpr const char* activeAccountKey = "zibActiveAccountId";
constexpr const char* baseLibraryKey = "zibLibraryBaseDirectory";
constexpr const char* legacyLibraryKey = "zibLegacyLibraryDirectory";
constexpr const char* accountMarkerName = ".tolv-zib-account-id";

juce::PropertiesFile::Options settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "VORN DRAVLIN";
    options.filenameSuffix = ".settings";
    options.folderName = "Velmoran Audio/TOLV";
    options.osxLibrarySubFolder = "Application Support";
    return options;
}

// The framework would put its folder straight under the home folder here; the settings live in the
// Application Support folder that the plug-in's files share.
juce::File settingsFile()
{
    const auto folder = tolv::app::applicationSupportFolder() / "Velmoran Audio" / "TOLV";
    return juce::File (juce::String (folder.string())).getChildFile ("VORN DRAVLIN.settings");
}

fs::path pathOf (const juce::File& file)
{
    return fs::path (file.getFullPathName().toStdString());
}

// A setting that names no absolute path names no folder.
juce::File folderFromSetting (const juce::String& value)
{
    return juce::File::isAbsolutePath (value) ? juce::File (value) : juce::File();
}

juce::String accountLibraryKey (const juce::String& accountId)
{
    return "zibAccountLibrary_" + juce::String (tolv::sync::sha256 (accountId.toStdString()));
}

// The markers are written by the framework with CR LF and may have been edited by hand.
juce::String firstLine (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    const auto text = file.loadFileAsString();
    const auto end = text.indexOfAnyOf ("\r\n");
    return (end < 0 ? text : text.substring (0, end)).trim();
}

void writeAccountMarker (const juce::File& folder, const juce::String& accountId)
{
    folder.getChildFile (accountMarkerName).replaceWithText (accountId + "\n", false, false, "\r\n");
}

// Letters and digits of the account's name; every run of anything else becomes one "-".
juce::String cleanedAccountName (const juce::String& name)
{
    juce::String cleaned;
    bool pendingDash = false;

    for (auto p = name.trim().getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (! juce::CharacterFunctions::isLetterOrDigit (c))
        {
            pendingDash = cleaned.isNotEmpty();
            continue;
        }

        if (pendingDash)
            cleaned += "-";

        cleaned += juce::String::charToString (c);
        pendingDash = false;
    }

    return cleaned.isEmpty() ? juce::String ("ZIB-Account") : cleaned;
}

std::string lowerAscii (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(),
                    [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return text;
}

// The names in the folder, without looking at any of them: one pass over the folder's listing.
std::vector<fs::path> entriesOf (const juce::File& folder)
{
    std::vector<fs::path> entries;
    std::error_code error;

    if (folder != juce::File())
        for (fs::directory_iterator it (pathOf (folder), error), end; ! error && it != end; it.increment (error))
            entries.push_back (it->path().filename());

    return entries;
}

bool sameSongs (const std::vector<tolv::studio::SongEntry>& a, const std::vector<tolv::studio::SongEntry>& b)
{
    return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const auto& x, const auto& y)
    {
        return x.hasAudio == y.hasAudio && x.identity == y.identity && x.displayName == y.displayName
            && x.creationDate == y.creationDate && x.directory == y.directory;
    });
}

// Runs a song operation with capture stopped; capture comes back for the saved library whatever
// happens, and anything thrown becomes the failure's text.
template <typename Operation, typename Restart>
juce::Result withCaptureRestarted (Operation&& operation, Restart&& restart)
{
    try
    {
        operation();
        restart();
        return juce::Result::ok();
    }
    catch (const std::exception& error)
    {
        restart();
        return juce::Result::fail (juce::String::fromUTF8 (error.what()));
    }
    catch (...)
    {
        restart();
        return juce::Result::fail ("The operation failed");
    }
}

fs::path versionFolder (const fs::path& songFolder, const juce::String& kind)
{
    if (kind == "master")
        return songFolder / "Master";
    if (kind == "full-mix")
        return songFolder / "Mix";
    if (kind == "latest-edits")
        return songFolder / "Edit";
    return {};
}

bool isWaveFile (const fs::directory_entry& entry)
{
    std::error_code error;

    if (! entry.is_regular_file (error))
        return false;

    const auto extension = lowerAscii (entry.path().extension().string());
    return extension == ".wav" || extension == ".wave";
}

void removeWaveFiles (const fs::path& folder)
{
    std::error_code error;
    std::vector<fs::path> waves;

    for (fs::directory_iterator it (folder, error), end; ! error && it != end; it.increment (error))
        if (isWaveFile (*it))
            waves.push_back (it->path());

    if (error)
        throw fs::filesystem_error ("Could not inspect version folder", folder, error);

    for (const auto& wave : waves)
        if (fs::remove (wave, error); error)
            throw fs::filesystem_error ("Could not remove version", wave, error);
}

} // namespace

//==============================================================================
StudioState::StudioState() : StudioState (ZibSyncEnvironment {})
{
}

StudioState::StudioState (ZibSyncEnvironment syncEnvironment)
    : keyStore (syncEnvironment.keyStore)
{
    properties = std::make_unique<juce::PropertiesFile> (settingsFile(), settingsOptions());
    syncService = std::make_unique<ZibSyncService> (std::move (syncEnvironment));
    activeAccountId = properties->getValue (activeAccountKey);

    const auto key = keyStore != nullptr ? loadZibConnectionToken (*keyStore) : loadZibConnectionToken();

    if (! key.empty())
        connectionKeyHash = tolv::sync::sha256 (key);

    // With a key, the library reaches the sync client only once the key's account is known.
    startServiceForSavedLibrary();

    if (! key.empty())
        syncService->setConnectionToken (key);

    startTimer (timerIntervalMs);
}

StudioState::~StudioState()
{
    stopTimer();
    stopCaptureService();
    properties->saveIfNeeded();
    syncService.reset();
}

//==============================================================================
bool StudioState::hasLibrary() const
{
    return captureService != nullptr;
}

juce::File StudioState::libraryDirectory() const
{
    return folderFromSetting (properties->getValue (libraryDirectoryKey));
}

void StudioState::setLibraryDirectory (const juce::File& folder)
{
    if (! folder.isDirectory())
        return;

    properties->setValue (baseLibraryKey, folder.getFullPathName());

    if (activeAccountId.isNotEmpty())
    {
        properties->setValue (accountLibraryKey (activeAccountId), folder.getFullPathName());
        writeAccountMarker (folder, activeAccountId);
    }

    startServiceForDirectory (folder, true);
    reloadSongs();
}

tolv::studio::CaptureServiceSnapshot StudioState::snapshot() const
{
    return captureService != nullptr ? captureService->snapshot() : tolv::studio::CaptureServiceSnapshot {};
}

std::vector<tolv::studio::CaptureActivity> StudioState::activities() const
{
    return captureService != nullptr ? captureService->recentActivities() : std::vector<tolv::studio::CaptureActivity> {};
}

juce::String StudioState::captureProblem() const
{
    return captureStartProblem;
}

void StudioState::setPaused (bool shouldPause)
{
    properties->setValue (capturePausedKey, shouldPause);
    properties->saveIfNeeded();

    if (captureService != nullptr)
        captureService->setPaused (shouldPause);
}

bool StudioState::isPaused() const
{
    return captureService != nullptr ? captureService->isPaused() : properties->getBoolValue (capturePausedKey);
}

void StudioState::resetLatestEdits()
{
    if (captureService != nullptr)
        captureService->resetLatestEdits();
}

//==============================================================================
void StudioState::setZibConnectionToken (const juce::String& key)
{
    const auto trimmed = key.trim().toStdString();
    connectionKeyHash = tolv::sync::sha256 (trimmed);
    withholdLibraryFromSync();
    syncService->setConnectionToken (trimmed);
}

void StudioState::clearZibConnection()
{
    // The client forgets the key before the store does: a key the sync thread is saving at this
    // moment is then removed again by the sync thread itself, never left behind.
    syncService->clearConnectionToken();

    if (keyStore != nullptr)
        clearZibConnectionToken (*keyStore);
    else
        clearZibConnectionToken();

    connectionKeyHash.clear();
}

bool StudioState::isZibConnected() const { return syncService->isConnected(); }
juce::String StudioState::zibSyncStatus() const { return syncService->statusText(); }
juce::Image StudioState::zibProfileImage() const { return syncService->profileImage(); }
juce::Image StudioState::zibCoverImage() const { return syncService->coverImage(); }

void StudioState::refreshLibrary()
{
    syncService->requestRefresh();
    republishSongs();
}

void StudioState::sendListenAlert (const fs::path& songFolder, const juce::String& kind,
                                   const fs::path& versionFile, const juce::String& audience)
{
    syncService->requestAlert (songFolder, kind.toStdString(), versionFile, audience.toStdString());
}

//==============================================================================
const std::vector<tolv::studio::SongEntry>& StudioState::songs() const
{
    return songList;
}

void StudioState::reloadSongs()
{
    const auto library = libraryDirectory();
    auto listed = library.isDirectory() ? tolv::studio::listSongs (pathOf (library)) : std::vector<tolv::studio::SongEntry> {};
    lastListing = std::chrono::steady_clock::now();

    if (songsListed && sameSongs (listed, songList))
        return;

    songList = std::move (listed);
    songsListed = true;
    publishCatalogOf (songList);
}

void StudioState::republishSongs()
{
    songsListed = false;
    reloadSongs();
}

void StudioState::publishSongIdentityCatalog() const
{
    const auto library = libraryDirectory();

    if (library.isDirectory())
        tolv::studio::writeSongIdentityCatalog (tolv::app::songIdentityCatalogFile(), tolv::studio::listSongs (pathOf (library)));
}

void StudioState::publishCatalogOf (const std::vector<tolv::studio::SongEntry>& entries) const
{
    if (libraryDirectory().isDirectory())
        tolv::studio::writeSongIdentityCatalog (tolv::app::songIdentityCatalogFile(), entries);
}

//==============================================================================
bool StudioState::capturing() const
{
    return captureService != nullptr && captureService->snapshot().capturingCount != 0;
}

juce::Result StudioState::renameSong (const fs::path& songFolder, const juce::String& name)
{
    if (capturing())
        return juce::Result::fail ("Stop DAW playback before renaming this song.");

    auto result = withCaptureRestarted ([&]
    {
        stopCaptureService();
        tolv::studio::renameSongDirectory (songFolder, name.trim().toStdString());
    },
    [this] { startServiceForSavedLibrary(); });

    if (result.wasOk())
        republishSongs();
    else
        reloadSongs();

    return result;
}

juce::Result StudioState::deleteSong (const fs::path& songFolder)
{
    if (captureService != nullptr)
    {
        const auto current = captureService->snapshot();

        if (current.capturingCount != 0)
            return juce::Result::fail ("Stop DAW playback before deleting a song from DRAVLIN.");

        const auto& live = current.liveSongDirectories;

        if (std::find (live.begin(), live.end(), songFolder) != live.end())
            return juce::Result::fail ("This song is still open in your DAW. Close that project or remove its "
                                       "VORN DRAVLIN Bridge, then try again.");
    }

    auto result = withCaptureRestarted ([&]
    {
        // Only a well-formed id may name the marker file: a hand-edited id file or identity names none.
        auto cloudId = lowerAscii (tolv::sync::compactUuid (tolv::sync::storedCloudId (songFolder)));
        stopCaptureService();
        const auto identity = lowerAscii (tolv::studio::deleteSongDirectory (songFolder));

        if (! tolv::studio::isSongIdentityText (cloudId))
            cloudId = identity;

        if (tolv::studio::isSongIdentityText (cloudId))
            tolv::sync::writeSongDeletionMarker (pathOf (libraryDirectory()), cloudId);
    },
    [this] { startServiceForSavedLibrary(); });

    reloadSongs();
    return result;
}

juce::Result StudioState::deleteVersion (const fs::path& songFolder, const juce::String& kind)
{
    if (capturing())
        return juce::Result::fail ("Stop DAW playback before deleting a version from DRAVLIN.");

    const auto folder = versionFolder (songFolder, kind);

    if (folder.empty())
        return juce::Result::fail ("Unknown DRAVLIN version type.");

    auto result = withCaptureRestarted ([&]
    {
        stopCaptureService();
        removeWaveFiles (folder);
        syncService->requestVersionDeletion (songFolder, kind.toStdString());
    },
    [this] { startServiceForSavedLibrary(); });

    reloadSongs();
    return result;
}

//==============================================================================
void StudioState::timerCallback()
{
    if (const auto connected = syncService->connectedAccountId(); connected.isNotEmpty() && connected != activeAccountId)
        activateZibLibrary (connected, syncService->connectedAccountName());

    if (const auto library = libraryDirectory(); syncLibraryWithheld && library.isDirectory())
        giveLibraryToSync (library);

    if (captureService != nullptr)
        syncService->setLiveSongDirectories (captureService->snapshot().liveSongDirectories);

    if (--ticksUntilSongCheck <= 0)
    {
        ticksUntilSongCheck = ticksPerSongCheck;
        checkSongList();
    }
}

// Listing every song reads several files per song; a folder that came or went, a pass that was
// stored or a bridge that connected shows without that. What changes unseen (a marker edited by
// hand) is picked up by the listing every ten seconds.
void StudioState::checkSongList()
{
    auto entries = entriesOf (libraryDirectory());
    const auto log = activities();
    const auto newest = log.empty() ? std::chrono::system_clock::time_point {} : log.front().time;
    const bool changed = entries != libraryEntries || newest != newestActivityTime;

    libraryEntries = std::move (entries);
    newestActivityTime = newest;

    if (changed || ! songsListed || std::chrono::steady_clock::now() - lastListing >= songListingInterval)
        reloadSongs();
}

void StudioState::startServiceForSavedLibrary()
{
    if (const auto saved = libraryDirectory(); saved.isDirectory())
        startServiceForDirectory (saved, false);
}

void StudioState::startServiceForDirectory (const juce::File& folder, bool persist)
{
    if (! folder.isDirectory())
        return;

    // Folders compare as the file system does: here two names that differ in case are two folders.
    if (captureService != nullptr && folder == libraryDirectory())
    {
        giveLibraryToSync (folder);
        return;
    }

    stopCaptureService();

    if (persist)
    {
        properties->setValue (libraryDirectoryKey, folder.getFullPathName());
        properties->saveIfNeeded();
    }

    // Capture that cannot start leaves no service behind; the reason is kept for the window.
    try
    {
        auto service = std::make_unique<tolv::studio::CaptureService> (pathOf (folder));
        giveLibraryToSync (folder);
        service->setPaused (properties->getBoolValue (capturePausedKey));
        service->start();
        captureService = std::move (service);
        captureStartProblem.clear();
    }
    catch (const std::exception& error)
    {
        captureStartProblem = juce::String::fromUTF8 (error.what());
    }
}

void StudioState::stopCaptureService()
{
    if (captureService == nullptr)
        return;

    captureService->stop();
    captureService.reset();
}

bool StudioState::accountSettled() const
{
    if (connectionKeyHash.isEmpty())
        return true;

    const auto connected = syncService->connectedAccountId();
    return connected.isNotEmpty() && connected == activeAccountId;
}

void StudioState::giveLibraryToSync (const juce::File& folder)
{
    // Until the key's account is known to own this library, the sync client gets none: any pass
    // it runs in between would otherwise upload one account's songs into another's.
    if (! accountSettled())
    {
        withholdLibraryFromSync();
        return;
    }

    syncService->setLibraryDirectory (pathOf (folder));
    syncLibraryWithheld = false;
}

void StudioState::withholdLibraryFromSync()
{
    if (syncLibraryWithheld)
        return;

    syncService->setLibraryDirectory ({});
    syncLibraryWithheld = true;
}

//==============================================================================
void StudioState::activateZibLibrary (const juce::String& accountId, const juce::String& accountName)
{
    const auto key = accountLibraryKey (accountId);
    const auto current = libraryDirectory();
    juce::File chosen;
    bool scoped = false;

    // The folder this account used before.
    if (const auto saved = folderFromSetting (properties->getValue (key)); saved != juce::File())
    {
        if (! saved.isDirectory())
            saved.createDirectory();

        if (saved.isDirectory())
            chosen = saved;
    }

    if (properties->getValue (baseLibraryKey).isEmpty())
        properties->setValue (baseLibraryKey, current.getFullPathName());

    const auto base = folderFromSetting (properties->getValue (baseLibraryKey));

    // A library synced with this very key before any account was known.
    if (chosen == juce::File())
    {
        const auto legacy = folderFromSetting (properties->getValue (legacyLibraryKey));

        if (legacy.isDirectory() && connectionKeyHash.isNotEmpty()
            && firstLine (legacy.getChildFile (tolv::sync::syncCacheFileName)) == connectionKeyHash)
            chosen = legacy;
    }

    // The library in use, when it is this account's or nobody's.
    if (chosen == juce::File() && current.isDirectory())
    {
        const auto owner = firstLine (current.getChildFile (accountMarkerName));
        const auto syncedKey = firstLine (current.getChildFile (tolv::sync::syncCacheFileName));
        const bool syncedWithThisKey = connectionKeyHash.isNotEmpty() && syncedKey == connectionKeyHash;

        if (owner == accountId)
            chosen = current;
        else if (owner.isNotEmpty())
            ; // another account's library
        else if (activeAccountId.isNotEmpty())
            chosen = syncedWithThisKey ? current : juce::File();
        else if (syncedKey.isEmpty() || syncedWithThisKey)
            chosen = current;
        else
            properties->setValue (legacyLibraryKey, current.getFullPathName());
    }

    // An unowned legacy library holding this account's songs wins over everything above.
    if (const auto legacy = folderFromSetting (properties->getValue (legacyLibraryKey));
        legacy.isDirectory() && legacy != chosen && firstLine (legacy.getChildFile (accountMarkerName)).isEmpty()
        && syncService->connectedAccountOwnsIndexedSongs (pathOf (legacy)))
        chosen = legacy;

    // A new folder beside the base library, only when there is a base library to stand beside.
    if (chosen == juce::File() && base.isDirectory())
    {
        const auto name = base.getFileName() + " - " + cleanedAccountName (accountName);
        auto sibling = base.getSiblingFile (name);

        if (sibling.exists() && firstLine (sibling.getChildFile (accountMarkerName)) != accountId)
            sibling = base.getSiblingFile (name + "-" + juce::String (tolv::sync::sha256 (accountId.toStdString())).substring (0, 8));

        sibling.createDirectory();

        if (sibling.isDirectory())
        {
            chosen = sibling;
            scoped = true;
        }
    }

    if (! chosen.isDirectory())
    {
        withholdLibraryFromSync();
        return;
    }

    writeAccountMarker (chosen, accountId);

    if (scoped)
        chosen.getChildFile (tolv::sync::scopedLibraryMarkerName).replaceWithText (accountId + "\n", false, false, "\r\n");

    properties->setValue (key, chosen.getFullPathName());
    properties->setValue (activeAccountKey, accountId);
    activeAccountId = accountId;

    startServiceForDirectory (chosen, true);
    republishSongs();
    properties->saveIfNeeded();
}
