#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::studio
{

/** The file whose presence makes a folder of a library a song folder; it holds the song's identity. */
inline constexpr const char* songIdentityFileName = ".tolv-song-id";

/** One song folder of a library, as the song listing reports it. */
struct SongEntry
{
    std::filesystem::path directory;
    std::string identity;
    std::string displayName;
    std::string creationDate;
    bool hasAudio = false;
};

/** The song folders of a library, sorted by display name, songs of one name by folder. Never throws
    for an unreadable library. */
std::vector<SongEntry> listSongs (const std::filesystem::path& libraryFolder);

/** Hears of a folder that holds the song's identity but is not the user's own to write into. */
using PassedOverSongFolder = std::function<void (const std::filesystem::path&)>;

/** Finds the folder of the song with this project id, adopting it under a changed name, or creates it.
    Only a folder of the user's own is adopted or written into: not a link, nor a folder (or a folder
    below it that capture writes into) that belongs to another user. When such a folder alone holds
    the identity, the song gets a new folder and passedOver hears of each one left alone. Whether
    the library's drive records owners at all is learned first (learnOwnersIn): on a drive without
    them, only links are left alone. */
std::filesystem::path resolveSongDirectory (const std::filesystem::path& libraryFolder,
                                            const std::array<std::uint8_t, 16>& projectId,
                                            const std::string& songName,
                                            const std::string& creationDate,
                                            const PassedOverSongFolder& passedOver = {});

/** Whether the studio may write into the song folder: a folder of the user's own, not a link, where
    what stands at the names of the folders that capture and the song's assets write into is the
    user's own and no link.
    In a library that other users can write, any other folder may lead where they choose. */
bool isOwnToWriteInto (const std::filesystem::path& songFolder) noexcept;

/** Whether the folder is still the song's to write into: a folder of the user's own that holds
    this project id, as resolveSongDirectory would adopt it. Never throws. */
bool isOwnSongFolder (const std::filesystem::path& folder, const std::array<std::uint8_t, 16>& projectId) noexcept;

/** Renames a song folder, keeping its date part; returns the new path (the old one when unchanged). */
std::filesystem::path renameSongDirectory (const std::filesystem::path& songFolder, const std::string& newName);

/** Removes a whole song folder and returns its identity as read (the first token of its identity
    file), valid or not. */
std::string deleteSongDirectory (const std::filesystem::path& songFolder);

/** The display name the song listing gives the folder of a song announced with this name, id and
    creation date: the name made safe for a folder (the first 8 digits of the id when nothing is
    left of it), cut where its first " (yymmdd)" date part begins. A plug-in compares the name it
    asked for with the studio's catalog through it. */
std::string listedSongName (const std::string& songName,
                            const std::array<std::uint8_t, 16>& projectId,
                            const std::string& creationDate);

/** Why no song folder can be created in the library: the system's reason, empty when one can.
    It finds out by creating a hidden folder there and removing it again. */
std::string songFolderCreationProblem (const std::filesystem::path& libraryFolder);

/** True for exactly 32 lowercase hexadecimal digits: the only identity text that may name a file. */
bool isSongIdentityText (std::string_view text) noexcept;

} // namespace tolv::studio
