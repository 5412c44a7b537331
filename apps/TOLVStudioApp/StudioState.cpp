// The studio state: its settings, the library with its capture service, the connection to the
// cloud library, and the timer that keeps them in step. Songs and accounts have files of their own.

#include "StudioState.h"

#include "GenericPasswordStore.h"
#include "LibraryPresence.h"
#include "StudioStateSettings.h"
#include "UserFolders.h"
#include "ZibConnectionKey.h"
#include "ZibSyncStateFiles.h"

namespace fs = std::filesystem;
using namespace tolv::app::settings;

namespace
{

constexpr int timerIntervalMs = 250;
constexpr int ticksPerSongCheck = 4;   // the library is looked at about once a second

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

juce::Result StudioState::setLibraryDirectory (const juce::File& folder)
{
    const std::string_view path = folder.getFullPathName().toRawUTF8();
    const auto refusal = "The folder " + printablePath (path).quoted() + " cannot be the library: ";

    if (! keepsPath (path))
        return juce::Result::fail (refusal + unkeptPathReason + ". Rename it, or choose another folder.");

    // A folder chooser that cannot carry a name (one that is not UTF-8) hands over another name.
    if (! folder.isDirectory())
        return juce::Result::fail (refusal + tolv::studio::whyNotAFolder (pathOf (folder)) + ". Choose it again; if its name is not UTF-8 text, "
                                             "rename it first.");

    properties->setValue (baseLibraryKey, folder.getFullPathName());

    if (activeAccountId.isNotEmpty())
    {
        properties->setValue (accountLibraryKey (activeAccountId), folder.getFullPathName());
        writeAccountMarker (folder, activeAccountId);
    }

    startServiceForDirectory (folder, true);
    reloadSongs();
    return juce::Result::ok();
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
    lookForMissingLibrary();
    syncService->requestRefresh();
    republishSongs();
}

void StudioState::sendListenAlert (const fs::path& songFolder, const juce::String& kind,
                                   const fs::path& versionFile, const juce::String& audience)
{
    syncService->requestAlert (songFolder, kind.toStdString(), versionFile, audience.toStdString());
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
        lookForMissingLibrary();
        checkSongList();
    }
}

// A library on a drive that is not mounted yet, or a folder moved away for a moment, is waited
// for: capture starts as soon as it is back, without a restart.
void StudioState::startServiceForSavedLibrary()
{
    const auto saved = libraryDirectory();
    libraryMissing = saved != juce::File() && ! saved.isDirectory();

    if (libraryMissing)
        captureStartProblem = juce::String::fromUTF8 (tolv::studio::libraryUnavailableMessage (pathOf (saved)).c_str());
    else if (saved != juce::File())
        startServiceForDirectory (saved, false);
}

void StudioState::lookForMissingLibrary()
{
    if (! libraryMissing || captureService != nullptr || ! libraryDirectory().isDirectory())
        return;

    startServiceForSavedLibrary();
    reloadSongs();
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
        libraryMissing = false;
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
