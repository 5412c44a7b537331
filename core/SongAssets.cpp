/*
 * Keeps each song folder's four asset folders and their READMEs, picks the file each folder
 * offers, and decides whether a song has audio, may be hidden or may be removed. kAssetFolders is
 * the single list read by folder creation, README writing, the deletion check and the folder-name
 * test, so an entry added there reaches all four. Files that several threads may write at once go
 * through a temporary file and a rename, and a failed rename is accepted when a complete file is
 * already in place. importMaster checks, sets up folders, copies, rechecks, replaces and marks, in
 * that order.
 */
#include "SongAssets.h"

#include "SongFolders.h"
#include "TextFiles.h"
#include "WaveAudioCheck.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tolv::studio
{

namespace fs = std::filesystem;

namespace
{

// Its presence alone makes songHasAudio true; markSongHasAudio writes it.
constexpr const char* kAudioCapturedFile = ".tolv-audio-captured";
constexpr const char* kReadmeName = "README.txt";
constexpr const char* kImportedMasterName = "00-TOLV Master.wav";
constexpr const char* kUnreadableMaster = "The selected master is not a readable WAV file";

// Matched against the ASCII-lowercased extension with its dot, so entries must stay lowercase:
// "Take.WAV" gives ".wav" and matches, while a file with no extension gives an empty string and
// matches none.
constexpr std::array<std::string_view, 2> kAudioExtensions { ".wav", ".wave" };
constexpr std::array<std::string_view, 4> kArtworkExtensions { ".jpg", ".jpeg", ".png", ".webp" };

constexpr std::string_view kArtworkReadme =
    "VORN ORBALIN ARTWORK DROP FOLDER\n"
    "\n"
    "Drop JPG, JPEG, PNG or WEBP artwork here.\n"
    "- Use a square image (1:1). 1000 x 1000 pixels or larger is recommended.\n"
    "- Keep the file at 1 MB or less.\n"
    "- If there is more than one supported image, the alphabetically first filename wins.\n"
    "- Prefix the preferred file with 01- to make the choice explicit.\n"
    "- The README file is ignored.\n"
    "\n"
    "When VORN DRAVLIN is connected to VORN ORBALIN, changes sync automatically.\n";

constexpr std::string_view kMasterReadme =
    "VORN ORBALIN MASTER DROP FOLDER\n"
    "\n"
    "Drop the finished WAV master for this song here.\n"
    "- WAV and WAVE files are supported.\n"
    "- Use a lossless final master; 24-bit PCM or 32-bit float is recommended.\n"
    "- If there is more than one supported master, the alphabetically first filename wins.\n"
    "- Prefix the preferred file with 01- to make the choice explicit.\n"
    "- Wait for an export or copy to finish before renaming it into this folder.\n"
    "- The README file is ignored.\n"
    "\n"
    "When VORN DRAVLIN is connected to VORN ORBALIN, changes sync automatically.\n";

constexpr std::string_view kEditReadme =
    "VORN ORBALIN EDIT DROP FOLDER\n"
    "\n"
    "Drop a full-edit WAV for this song here.\n"
    "- WAV and WAVE files are supported.\n"
    "- If there is more than one supported edit, the alphabetically first filename wins.\n"
    "- Prefix the preferred file with 01- to make the choice explicit.\n"
    "- Wait for an export or copy to finish before renaming it into this folder.\n"
    "- The README file is ignored.\n"
    "\n"
    "A file here takes priority over DRAVLIN's automatically assembled Latest Edits.wav.\n"
    "When VORN DRAVLIN is connected to VORN ORBALIN, changes sync automatically.\n";

constexpr std::string_view kMixReadme =
    "VORN ORBALIN MIX DROP FOLDER\n"
    "\n"
    "Drop a full-mix WAV for this song here.\n"
    "- WAV and WAVE files are supported.\n"
    "- If there is more than one supported mix, the alphabetically first filename wins.\n"
    "- Prefix the preferred file with 01- to make the choice explicit.\n"
    "- Wait for an export or copy to finish before renaming it into this folder.\n"
    "- The README file is ignored.\n"
    "\n"
    "A file here takes priority over DRAVLIN's automatically assembled Latest Full Mix.wav.\n"
    "When VORN DRAVLIN is connected to VORN ORBALIN, changes sync automatically.\n";

struct AssetFolder
{
    const char* name;
    std::string_view readme;
};

constexpr std::array<AssetFolder, 4> kAssetFolders { { { "Artwork", kArtworkReadme },
                                                        { "Master", kMasterReadme },
                                                        { "Edit", kEditReadme },
                                                        { "Mix", kMixReadme } } };

// Folds only A to Z, with no locale, so bytes of UTF-8 names pass unchanged: "01-Cover.PNG"
// becomes "01-cover.png".
std::string asciiLowerCase (std::string text)
{
    std::transform (text.begin(), text.end(), text.begin(),
                    [] (char c) { return c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c; });
    return text;
}

bool hasExtensionIn (const fs::path& file, const auto& extensions)
{
    const auto extension = asciiLowerCase (file.extension().string());
    return std::find (extensions.begin(), extensions.end(), extension) != extensions.end();
}

/** True only when examining the path reports that nothing is there. */
bool nothingAt (const fs::path& path) noexcept
{
    // Any failure other than absence, such as a denied permission, yields a different type, so a
    // path that cannot be examined counts as occupied.
    std::error_code error;
    return fs::symlink_status (path, error).type() == fs::file_type::not_found;
}

/** Writes a file whose content every writer agrees on. The capture worker, the sync thread and the
    message thread may write the same file at once, each through a fresh file of its own; a rename
    that fails leaves it to a complete file that is already in place. */
void writeSharedFile (const fs::path& file, std::string_view text, std::string_view temporarySuffix,
                      Durability durability = Durability::Synced)
{
    try
    {
        replaceFileWithText (file, text, temporarySuffix, durability);
    }
    catch (const fs::filesystem_error&)
    {
        // A failure is rethrown only when no regular file is left at the target; otherwise the
        // file another writer put there stands, since its content is the same.
        if (! isRegularFileQuietly (file))
            throw;
    }
}

/** An empty README is what a power cut leaves of one that was written unsynced: it is written
    again like a missing one. A README the user edited or replaced stays. */
bool readmeIsMissing (const fs::path& file)
{
    std::error_code error;
    const auto status = fs::symlink_status (file, error);
    // A link is neither not_found nor regular, so it counts as present; when the size cannot be
    // read, error is set and the README is left alone as well.
    return status.type() == fs::file_type::not_found
        || (status.type() == fs::file_type::regular && fs::file_size (file, error) == 0 && ! error);
}

void writeReadmeIfMissing (const fs::path& file, std::string_view text)
{
    if (readmeIsMissing (file))
        writeSharedFile (file, text, ".tmp", Durability::Unsynced);
}

void moveOldLayoutFile (const fs::path& from, const fs::path& to)
{
    // Never overwrites: the old-layout file moves only when it is a regular file and nothing is at
    // the new place, and a failed rename leaves it where it was.
    if (isRegularFileQuietly (from) && nothingAt (to))
    {
        std::error_code ignored;
        fs::rename (from, to, ignored);
    }
}

fs::path firstAlphabeticalFileWithExtensions (const fs::path& folder, const auto& extensions)
{
    fs::path chosen;
    std::string chosenKey;
    std::error_code error;

    // A listing error ends the loop and returns whatever was chosen so far, so a missing or
    // unreadable folder yields an empty path.
    for (fs::directory_iterator it (folder, error), end; ! error && it != end; it.increment (error))
    {
        const auto& path = it->path();
        if (! isRegularFileQuietly (path) || ! hasExtensionIn (path, extensions))
            continue;

        // Keys are lowercased filenames, so "01-Alt.WAV" beats "02-final.wav"; with equal keys
        // such as "A.wav" and "a.wav", the strict comparison keeps whichever the directory listed
        // first. README.txt never qualifies by its extension.
        auto key = asciiLowerCase (path.filename().string());
        if (chosen.empty() || key < chosenKey)
        {
            chosen = path;
            chosenKey = std::move (key);
        }
    }

    return chosen;
}

void writeSongMarker (const fs::path& file)
{
    // The content is always "1\n", so concurrent writers agree as writeSharedFile requires; unlike
    // the READMEs it is written with the default Synced durability.
    writeSharedFile (file, "1\n", ".partial");
}

/** Whether every entry of the folder passes the test; any error counts as failing it. */
template <typename Test>
bool everyEntry (const fs::path& folder, Test&& passes)
{
    std::error_code error;
    fs::directory_iterator it (folder, error), end;

    // A folder that cannot be opened, or an error during the listing or on an entry, gives false,
    // which keeps the song; an empty folder gives true.
    for (; ! error && it != end; it.increment (error))
    {
        // symlink_status does not follow links, so a link has type symlink and passes none of the
        // tests below, which keeps the song.
        const auto type = it->symlink_status (error).type();
        if (error || ! passes (it->path().filename().string(), type))
            return false;
    }

    return ! error;
}

bool isSystemFile (const std::string& name, fs::file_type type)
{
    // Only regular files count: names starting ".tolv-", or starting "revision-" and containing
    // ".manifest" anywhere, so "revision-3.manifest.bak" counts too.
    return type == fs::file_type::regular
        && (name.starts_with (".tolv-") || (name.starts_with ("revision-") && name.find (".manifest") != std::string::npos));
}

bool isAssetFolderName (const std::string& name)
{
    return std::any_of (kAssetFolders.begin(), kAssetFolders.end(), [&name] (const AssetFolder& f) { return name == f.name; });
}

/** Whether the song folder holds nothing a user put there: the system's markers, state files
    and manifests, segment files, and asset folders with nothing but their README. A user's
    stems in a sub-folder of "Master" or notes at the song's root keep the song. */
bool holdsOnlySystemFiles (const fs::path& songFolder)
{
    const auto onlyReadme = [] (const std::string& name, fs::file_type type)
    { return type == fs::file_type::regular && name == kReadmeName; };
    const auto onlySegmentFiles = [] (const std::string&, fs::file_type type) { return type == fs::file_type::regular; };

    // An asset folder passes when empty or holding only a regular README.txt; "segments" passes
    // with regular files of any name; any other folder, such as a user's own, fails.
    return everyEntry (songFolder, [&] (const std::string& name, fs::file_type type)
    {
        if (type != fs::file_type::directory)
            return isSystemFile (name, type);

        if (isAssetFolderName (name))
            return everyEntry (songFolder / name, onlyReadme);

        return name == "segments" && everyEntry (songFolder / name, onlySegmentFiles);
    });
}

} // namespace

void ensureSongAssetDirectories (const fs::path& songFolder)
{
    // Only a song that exists gets its folders: one renamed or deleted meanwhile must not come
    // back under its old name, where no listing or sync would ever find it.
    std::error_code error;
    if (! fs::is_directory (songFolder, error) || ! isRegularFileQuietly (songFolder / songIdentityFileName))
        throw std::runtime_error ("The selected DRAVLIN song is unavailable");

    // This create_directory keeps an existing folder; any other failure throws before a single
    // README is written.
    for (const auto& folder : kAssetFolders)
        fs::create_directory (songFolder / folder.name);

    // Runs after the folders exist, since both targets lie in Mix and Edit; a rename into a
    // missing folder would fail silently and leave the file behind.
    moveOldLayoutFile (songFolder / "Latest Full Mix.wav", latestFullMixPath (songFolder));
    moveOldLayoutFile (songFolder / "Latest Edits.wav", latestEditsPath (songFolder));

    for (const auto& folder : kAssetFolders)
        writeReadmeIfMissing (songFolder / folder.name / kReadmeName, folder.readme);
}

fs::path latestFullMixPath (const fs::path& songFolder) { return songFolder / "Mix" / "Latest Full Mix.wav"; }
fs::path latestEditsPath (const fs::path& songFolder) { return songFolder / "Edit" / "Latest Edits.wav"; }

fs::path newestMaster (const fs::path& songFolder)
{
    return firstAlphabeticalFileWithExtensions (songFolder / "Master", kAudioExtensions);
}

fs::path newestEdit (const fs::path& songFolder)
{
    return firstAlphabeticalFileWithExtensions (songFolder / "Edit", kAudioExtensions);
}

fs::path newestMix (const fs::path& songFolder)
{
    return firstAlphabeticalFileWithExtensions (songFolder / "Mix", kAudioExtensions);
}

fs::path newestArtwork (const fs::path& songFolder)
{
    return firstAlphabeticalFileWithExtensions (songFolder / "Artwork", kArtworkExtensions);
}

bool songHasAudio (const fs::path& songFolder)
{
    // Artwork alone never counts as audio; the marker is checked first, so a captured song needs
    // no folder listing.
    return isRegularFileQuietly (songFolder / kAudioCapturedFile) || ! newestMaster (songFolder).empty()
        || ! newestEdit (songFolder).empty() || ! newestMix (songFolder).empty();
}

void markSongHasAudio (const fs::path& songFolder)
{
    const auto marker = songFolder / kAudioCapturedFile;
    if (! isRegularFileQuietly (marker))
        writeSongMarker (marker);
}

void abandonSongIfNoAudio (const fs::path& songFolder)
{
    std::error_code error;
    if (fs::is_directory (songFolder, error) && ! songHasAudio (songFolder))
        writeSongMarker (songFolder / abandonedSongMarkerName);
}

bool deleteSongIfNoAudio (const fs::path& songFolder)
{
    std::error_code error;
    if (! fs::is_directory (songFolder, error) || songHasAudio (songFolder))
        return false;

    // A song missing any of its four asset folders is kept, whatever else it holds.
    for (const auto& folder : kAssetFolders)
        if (! fs::is_directory (songFolder / folder.name, error))
            return false;

    if (! holdsOnlySystemFiles (songFolder))
        return false;

    const auto removed = fs::remove_all (songFolder, error);
    // Success needs no error, at least one entry removed and nothing left at the path; a partial
    // removal returns false.
    return ! error && removed > 0 && nothingAt (songFolder);
}

void checkMasterSource (const fs::path& sourceFile)
{
    // The checks run in this order, so a missing file is reported as missing even when its name
    // lacks a WAV extension.
    if (! isRegularFileQuietly (sourceFile))
        throw std::runtime_error ("The selected master file does not exist");

    if (! hasExtensionIn (sourceFile, kAudioExtensions))
        throw std::runtime_error ("The selected master must be a WAV file");

    if (! holdsWaveAudio (sourceFile))
        throw std::runtime_error (kUnreadableMaster);
}

fs::path importMaster (const fs::path& songFolder, const fs::path& sourceFile)
{
    checkMasterSource (sourceFile);
    ensureSongAssetDirectories (songFolder);
    const auto target = songFolder / "Master" / kImportedMasterName;

    std::error_code error;
    // When the source already is the imported master, as after picking that file itself, there is
    // nothing to copy; an error from equivalent falls through to the copy.
    if (! nothingAt (target) && fs::equivalent (sourceFile, target, error) && ! error)
        return target;

    std::optional<FreshFile> copy;
    try
    {
        // Every exception from making or filling the copy becomes one generic message, so the
        // underlying cause is not passed on.
        copy.emplace (target, ".partial");
        copyFileInto (*copy, sourceFile);
    }
    catch (const std::exception&)
    {
        throw std::runtime_error ("Could not copy the selected master");
    }

    // The copy is what replaces the master: a source still being written when it was checked
    // may have changed since.
    if (! holdsWaveAudio (copy->path()))
        throw std::runtime_error (kUnreadableMaster);

    // The rename replaces the previous master in one step, so a complete master exists at every moment.
    try
    {
        copy->replaceTarget (Durability::Synced);
    }
    catch (const std::exception&)
    {
        throw std::runtime_error ("Could not finish importing the selected master");
    }

    // Marked only after the replace succeeds, so a failed import never marks the song; the early
    // return above skips marking because a master is already in place.
    markSongHasAudio (songFolder);
    return target;
}

} // namespace tolv::studio
