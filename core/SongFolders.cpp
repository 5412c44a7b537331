#include "SongFolders.h"

#include "CaptureStateFiles.h"
#include "FileSync.h"
#include "FreshFile.h"
#include "SongAssets.h"
#include "TextFiles.h"
#include "UserOwnership.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <tuple>
#include <stdexcept>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

constexpr const char* kBridgeNameFile = ".tolv-bridge-name";
constexpr int kMaxNameSuffix = 10000;

// The folders below a song folder that capture and the song's assets write into.
constexpr const char* kWrittenSubfolders[] = { "segments", "Artwork", "Master", "Edit", "Mix", "Full Mix History" };

bool isSixDigitDate (std::string_view text) noexcept
{
    return text.size() == 6 && std::all_of (text.begin(), text.end(), isAsciiDigit);
}

/** Position of the space that opens a " (yymmdd)" date part, if the folder name has one. */
std::optional<std::size_t> datePartPosition (std::string_view name) noexcept
{
    for (std::size_t i = 0; i + 8 < name.size(); ++i)
        if (name[i] == ' ' && name[i + 1] == '(' && name[i + 8] == ')' && isSixDigitDate (name.substr (i + 2, 6)))
            return i;

    return std::nullopt;
}

std::string compactCreationDate (std::string_view folderName)
{
    if (const auto position = datePartPosition (folderName))
        return std::string (folderName.substr (*position + 2, 6));

    return "undated";
}

/** The folder name up to its date part: what the listing shows. */
std::string displayNameOf (const std::string& folderName)
{
    const auto position = datePartPosition (folderName);
    return position ? folderName.substr (0, *position) : folderName;
}

std::string readIdentity (const fs::path& folder)
{
    return readFirstToken (folder / songIdentityFileName);
}

std::string sanitizedFolderComponent (std::string name)
{
    constexpr std::string_view forbidden = "/\\:*?<>|\"";

    for (auto& c : name)
    {
        const auto byte = static_cast<unsigned char> (c);
        if (byte < 0x20 || byte == 0x7F || forbidden.find (c) != std::string_view::npos)
            c = '-';
    }

    const auto isTrimmed = [] (char c) { return c == ' ' || c == '.'; };
    while (! name.empty() && isTrimmed (name.back()))
        name.pop_back();

    const auto firstKept = std::find_if_not (name.begin(), name.end(), isTrimmed);
    name.erase (name.begin(), firstKept);
    return name;
}

/** The name a song's folder is made from: the safe form of the song's name, or the first 8 digits
    of its identity when nothing is left of it. */
std::string safeSongName (const std::string& songName, const std::string& identity)
{
    auto safeName = sanitizedFolderComponent (songName);
    return safeName.empty() ? identity.substr (0, 8) : safeName;
}

/** A new song folder's name before any suffix: the safe name and its date part. */
std::string datedFolderName (const std::string& safeName, const std::string& creationDate)
{
    return safeName + " (" + (isSixDigitDate (creationDate) ? creationDate : "undated") + ")";
}

void writeBridgeName (const fs::path& folder, const std::string& name)
{
    replaceFileWithText (folder / kBridgeNameFile, name + "\n", ".partial");
}

/** Whether anything at all is at the path; failures other than absence throw. */
bool somethingExists (const fs::path& path)
{
    return fs::exists (fs::symlink_status (path));
}

std::string candidateName (const std::string& baseName, int number)
{
    return number == 1 ? baseName : baseName + " " + std::to_string (number);
}

bool isSongFolder (const fs::path& folder)
{
    return fs::is_directory (folder) && fs::is_regular_file (folder / songIdentityFileName);
}

void requireSongFolder (const fs::path& folder)
{
    if (! isSongFolder (folder))
        throw std::runtime_error ("The selected DRAVLIN song is unavailable");
}

std::optional<SongEntry> songEntryFor (const fs::directory_entry& entry)
{
    std::error_code error;
    const auto& path = entry.path();

    if (! entry.is_directory (error) || ! fs::is_regular_file (path / songIdentityFileName, error)
        || fs::is_regular_file (path / abandonedSongMarkerName, error))
        return std::nullopt;

    const auto folderName = path.filename().string();

    SongEntry song;
    song.directory = path;
    song.identity = readIdentity (path);
    song.displayName = displayNameOf (folderName);
    song.creationDate = compactCreationDate (folderName);
    song.hasAudio = songHasAudio (path);
    return song;
}

/** A folder, not a link to one, that counts as the user's own. */
bool isOwnFolder (const fs::path& folder) noexcept
{
    struct stat info {};
    return ::lstat (folder.c_str(), &info) == 0 && S_ISDIR (info.st_mode) && isUsersOwn (info);
}

/** What a creation of a song folder that was cut short (a kill or power cut after the folder was
    made) left: a folder of the user's own holding nothing, or only the identity's temporary file. */
bool isLeftOfInterruptedCreation (const fs::path& folder)
{
    if (! isOwnFolder (folder))
        return false;

    const std::string_view identityName = songIdentityFileName;
    std::error_code error;
    for (fs::directory_iterator it (folder, error), end; ! error && it != end; it.increment (error))
        if (const auto name = it->path().filename().string(); ! name.starts_with (identityName) || name == identityName)
            return false;

    return ! error;
}

/** The first folder of the library, in directory order, that carries this identity and is the
    user's own; passedOver hears of each other one that carries it. */
std::optional<fs::path> folderWithIdentity (const fs::path& libraryFolder, const std::string& identity,
                                            std::vector<fs::path>& passedOver)
{
    std::error_code error;
    for (fs::directory_iterator it (libraryFolder, error), end; ! error && it != end; it.increment (error))
    {
        std::error_code entryError;
        if (! fs::is_directory (it->path(), entryError) || readIdentity (it->path()) != identity)
            continue;

        if (isOwnToWriteInto (it->path()))
            return it->path();

        passedOver.push_back (it->path());
    }

    return std::nullopt;
}

[[noreturn]] void throwSystemError (int error, const fs::path& path)
{
    throw fs::filesystem_error (std::generic_category().message (error), path, std::error_code (error, std::generic_category()));
}

/** Writes the identity into a folder that holds none, unless another creation claimed the folder
    first (two songs of one name made at once, or a leftover of an interrupted creation taken up
    by two): the file is written in full under a name nobody else uses and moved into place only
    where no identity is. False when the folder was claimed by the other. */
bool claimWithIdentity (const fs::path& folder, const std::string& identity)
{
    FreshFile file (folder / songIdentityFileName, ".partial");
    const auto text = identity + "\n";
    writeAll (file.descriptor(), std::as_bytes (std::span (text)), "write " + file.path().string() + ": ");
    return file.placeUnlessTaken();
}

/** Makes the folder unless something is at its place; false when something is. */
bool madeNewFolder (const fs::path& folder)
{
    if (::mkdir (folder.c_str(), 0777) != 0)
    {
        if (errno == EEXIST)
            return false;
        throwSystemError (errno, folder);
    }

    syncParentFolder (folder);
    return true;
}

/** Makes the folder the song's: its identity first, so that it is a song folder from then on.
    An empty optional when another creation claimed it first. */
std::optional<fs::path> takeUpNewSongFolder (const fs::path& folder, const std::string& identity, const std::string& safeName)
{
    if (! claimWithIdentity (folder, identity))
        return std::nullopt;

    writeBridgeName (folder, safeName);
    ensureSongAssetDirectories (folder);
    return folder;
}

fs::path adoptSongFolder (fs::path folder, const std::string& safeName)
{
    std::error_code ignored;
    fs::remove (folder / abandonedSongMarkerName, ignored);

    const auto lastBridgeName = readFirstLine (folder / kBridgeNameFile);
    if (lastBridgeName.empty())
    {
        writeBridgeName (folder, safeName);
    }
    else if (lastBridgeName != safeName)
    {
        folder = renameSongDirectory (folder, safeName);
        writeBridgeName (folder, safeName);
    }

    ensureSongAssetDirectories (folder);
    return folder;
}

/** The first free candidate name for a new song folder, made and taken up; a folder of the
    user's own that already holds the identity there (found by name, as the scan by identity
    may have ended early) is the song's. */
fs::path makeSongFolder (const fs::path& libraryFolder, const std::string& identity, const std::string& safeName,
                         const std::string& baseName)
{
    for (int number = 1; number <= kMaxNameSuffix; ++number)
    {
        const auto candidate = libraryFolder / candidateName (baseName, number);

        if (somethingExists (candidate / songIdentityFileName))
        {
            if (readIdentity (candidate) != identity || ! isOwnToWriteInto (candidate))
                continue;

            ensureSongAssetDirectories (candidate);
            return candidate;
        }

        // Only the song's own folder: a library that went away (a drive unplugged) is not made
        // again, on whatever disk lies under its place.
        if (isLeftOfInterruptedCreation (candidate) || madeNewFolder (candidate))
            if (auto taken = takeUpNewSongFolder (candidate, identity, safeName))
                return *taken;
    }

    throw std::runtime_error ("Could not allocate a unique DRAVLIN song folder");
}

} // namespace

std::string listedSongName (const std::string& songName,
                            const std::array<std::uint8_t, 16>& projectId,
                            const std::string& creationDate)
{
    return displayNameOf (datedFolderName (safeSongName (songName, idHex (projectId)), creationDate));
}

bool isSongIdentityText (std::string_view text) noexcept
{
    return text.size() == 32
        && std::all_of (text.begin(), text.end(), [] (char c) { return isAsciiDigit (c) || (c >= 'a' && c <= 'f'); });
}

std::vector<SongEntry> listSongs (const fs::path& libraryFolder)
{
    std::vector<SongEntry> songs;
    std::error_code error;

    for (fs::directory_iterator it (libraryFolder, error), end; ! error && it != end; it.increment (error))
        if (auto song = songEntryFor (*it))
            songs.push_back (std::move (*song));

    // Songs of one name follow their folders' order, the same at every listing.
    std::sort (songs.begin(), songs.end(), [] (const SongEntry& a, const SongEntry& b) {
        return std::tie (a.displayName, a.directory) < std::tie (b.displayName, b.directory);
    });
    return songs;
}

bool isOwnToWriteInto (const fs::path& songFolder) noexcept
{
    if (! isOwnFolder (songFolder))
        return false;

    // Only a link or another user's entry is a hazard here: a file of the user's own where a
    // folder belongs is damage that capture reports when it writes there.
    return std::all_of (std::begin (kWrittenSubfolders), std::end (kWrittenSubfolders), [&] (const char* name) {
        const auto subfolder = songFolder / name;
        struct stat info {};
        if (::lstat (subfolder.c_str(), &info) != 0)
            return errno == ENOENT;
        return ! S_ISLNK (info.st_mode) && isUsersOwn (info);
    });
}

bool isOwnSongFolder (const fs::path& folder, const std::array<std::uint8_t, 16>& projectId) noexcept
{
    try
    {
        return isOwnToWriteInto (folder) && readIdentity (folder) == idHex (projectId);
    }
    catch (...)
    {
        return false;
    }
}

fs::path resolveSongDirectory (const fs::path& libraryFolder,
                               const std::array<std::uint8_t, 16>& projectId,
                               const std::string& songName,
                               const std::string& creationDate,
                               const PassedOverSongFolder& passedOver)
{
    const auto identity = idHex (projectId);
    const auto safeName = safeSongName (songName, identity);
    std::vector<fs::path> othersFolders;
    learnOwnersIn (libraryFolder);

    if (const auto adopted = folderWithIdentity (libraryFolder, identity, othersFolders))
        return adoptSongFolder (*adopted, safeName);

    const auto made = makeSongFolder (libraryFolder, identity, safeName, datedFolderName (safeName, creationDate));

    if (passedOver)
        for (const auto& folder : othersFolders)
            passedOver (folder);

    return made;
}

fs::path renameSongDirectory (const fs::path& songFolder, const std::string& newName)
{
    requireSongFolder (songFolder);

    const auto safeName = sanitizedFolderComponent (newName);
    if (safeName.empty())
        throw std::runtime_error ("Enter a valid song name");

    const auto current = withoutTrailingSeparator (songFolder);
    const auto baseName = safeName + " (" + compactCreationDate (current.filename().string()) + ")";

    for (int number = 1; number <= kMaxNameSuffix; ++number)
    {
        const auto candidate = current.parent_path() / candidateName (baseName, number);

        if (candidate == current)
            return current;

        if (! somethingExists (candidate))
        {
            fs::rename (current, candidate);
            return candidate;
        }
    }

    throw std::runtime_error ("Could not allocate a unique song folder name");
}

std::string deleteSongDirectory (const fs::path& songFolder)
{
    requireSongFolder (songFolder);

    // A song whose identity was emptied or edited by hand can still be deleted; the caller checks
    // the identity before it names a file or a request after it.
    auto identity = readIdentity (songFolder);

    std::error_code error;
    const auto removed = fs::remove_all (songFolder, error);
    std::error_code statusError;
    if (error || removed == 0 || fs::exists (fs::symlink_status (songFolder, statusError)))
        throw std::runtime_error ("Could not remove the song folder");

    return identity;
}

std::string songFolderCreationProblem (const fs::path& libraryFolder)
{
    const auto probe = libraryFolder / (".tolv-write-check-" + idHex (randomId<8>()));
    std::error_code error;

    if (! fs::create_directory (probe, error))
        return error ? error.message() : "File exists";

    fs::remove (probe, error);
    return {};
}

} // namespace tolv::studio
