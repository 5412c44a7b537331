// The studio state's songs: the library's listing, the catalog the plug-ins read, and the song
// operations of the song manager and the window, each with capture stopped while it runs.

#include "StudioState.h"

#include "MixUpdater.h"
#include "SongIdentityCatalog.h"
#include "StudioStateSettings.h"
#include "UserFolders.h"
#include "ZibSyncStateFiles.h"

#include <algorithm>

namespace fs = std::filesystem;
using tolv::app::settings::pathOf;

namespace
{

// How often the songs are listed whatever the library's change notification says: it cannot
// see what another computer sharing the volume changes. Without notification, far more often.
constexpr auto songListingInterval = std::chrono::minutes (5);
constexpr auto unwatchedSongListingInterval = std::chrono::seconds (10);

std::string lowerAscii (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(),
                    [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return text;
}

// Within a song, the list shows what its own markers and its take folders hold.
const std::vector<std::string> listedSongFolders { "Master", "Edit", "Mix" };

// Whether a change under these names of the library can change its song list: a folder (or a
// link to one) that is there now, or a song that was listed. A file that the sync client keeps
// at the library's top cannot.
bool touchesSongs (const fs::path& library, const std::vector<std::string>& names,
                   const std::vector<tolv::studio::SongEntry>& songs)
{
    return std::any_of (names.begin(), names.end(), [&] (const std::string& name)
    {
        std::error_code error;
        return fs::is_directory (library / name, error)
            || std::any_of (songs.begin(), songs.end(), [&] (const auto& song) { return song.directory.filename() == name; });
    });
}

bool sameSongs (const std::vector<tolv::studio::SongEntry>& a, const std::vector<tolv::studio::SongEntry>& b)
{
    return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const auto& x, const auto& y)
    {
        return x.hasAudio == y.hasAudio && x.identity == y.identity && x.displayName == y.displayName
            && x.creationDate == y.creationDate && x.directory == y.directory;
    });
}

// Anything the operation throws becomes the failure's text.
template <typename Operation>
juce::Result resultOf (Operation&& operation)
{
    try
    {
        operation();
        return juce::Result::ok();
    }
    catch (const std::exception& error)
    {
        return juce::Result::fail (juce::String::fromUTF8 (error.what()));
    }
    catch (...)
    {
        return juce::Result::fail ("The operation failed");
    }
}

// Runs a song operation with capture stopped; capture comes back for the saved library whatever
// happens.
template <typename Operation, typename Restart>
juce::Result withCaptureRestarted (Operation&& operation, Restart&& restart)
{
    auto result = resultOf (std::forward<Operation> (operation));
    restart();
    return result;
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
    {
        if (fs::remove (wave, error); error)
            throw fs::filesystem_error ("Could not remove version", wave, error);

        // A rendered mix takes the hidden copy that capture keeps beside it along, record first.
        std::error_code ignored;
        fs::remove (tolv::studio::spareRecordPath (wave), ignored);
        fs::remove (tolv::studio::spareMixPath (wave), ignored);
    }
}

} // namespace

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
    return deleteSongs ({ songFolder }).front();
}

// Stopping and starting capture costs far more than deleting a song in a large library (the
// service walks every song as it starts), so a selection is deleted between one stop and one start.
std::vector<juce::Result> StudioState::deleteSongs (const std::vector<fs::path>& songFolders)
{
    std::vector<juce::Result> results (songFolders.size(), juce::Result::ok());

    if (captureService != nullptr)
    {
        const auto current = captureService->snapshot();
        const auto& live = current.liveSongDirectories;

        for (std::size_t i = 0; i < songFolders.size(); ++i)
        {
            if (current.capturingCount != 0)
                results[i] = juce::Result::fail ("Stop DAW playback before deleting a song from DRAVLIN.");
            else if (std::find (live.begin(), live.end(), songFolders[i]) != live.end())
                results[i] = juce::Result::fail ("This song is still open in your DAW. Close that project or remove its "
                                                 "VORN DRAVLIN Bridge, then try again.");
        }
    }

    if (std::none_of (results.begin(), results.end(), [] (const juce::Result& result) { return result.wasOk(); }))
        return results;

    stopCaptureService();

    for (std::size_t i = 0; i < songFolders.size(); ++i)
        if (results[i].wasOk())
            results[i] = resultOf ([&] { deleteSongFolder (songFolders[i]); });

    startServiceForSavedLibrary();
    reloadSongs();
    return results;
}

void StudioState::deleteSongFolder (const fs::path& songFolder)
{
    // Only a well-formed id may name the marker file: a hand-edited id file or identity names none.
    auto cloudId = lowerAscii (tolv::sync::compactUuid (tolv::sync::storedCloudId (songFolder)));
    const auto identity = lowerAscii (tolv::studio::deleteSongDirectory (songFolder));

    if (! tolv::studio::isSongIdentityText (cloudId))
        cloudId = identity;

    if (tolv::studio::isSongIdentityText (cloudId))
        tolv::sync::writeSongDeletionMarker (pathOf (libraryDirectory()), cloudId);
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

// Listing every song reads several files per song, so a library of thousands costs its size
// in every listing: the songs are listed again only when the library's change notification
// reports a change the list can show, or capture reported something (a pass stored, a bridge
// connected).
void StudioState::checkSongList()
{
    const auto log = activities();
    const auto newest = log.empty() ? std::chrono::system_clock::time_point {} : log.front().time;
    bool changed = newest != newestActivityTime;
    newestActivityTime = newest;

    auto interval = std::chrono::steady_clock::duration (unwatchedSongListingInterval);
    if (const auto library = libraryDirectory(); library != juce::File())
    {
        if (libraryWatch == nullptr || libraryWatch->folder() != pathOf (library))
            libraryWatch = std::make_unique<tolv::studio::LibraryWatch> (pathOf (library), listedSongFolders);

        const auto changes = libraryWatch->takeChanges();
        if (libraryWatch->watching())
        {
            changed = changed || changes.everything || touchesSongs (pathOf (library), changes.folders, songList);
            interval = songListingInterval;
        }
    }

    if (changed || ! songsListed || std::chrono::steady_clock::now() - lastListing >= interval)
        reloadSongs();
}
