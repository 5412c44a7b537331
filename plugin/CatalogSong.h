#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::bridge
{

/** The longest song name, in bytes of UTF-8, that the plug-in announces or takes from the studio. */
inline constexpr std::size_t maximumSongNameBytes = 191;

/** One line of the studio's song identity catalog as the plug-in reads it: five TAB-separated
    fields (identity, creation date, name, has-audio flag, song folder), each trimmed. */
struct CatalogSong
{
    std::string identity;           ///< the first field in lower case
    std::string creationDate;
    std::string name;
    bool confirmed = false;         ///< the fourth field is "1": the song holds audio
    bool hasConfirmation = false;   ///< the line has a fourth field at all
    std::filesystem::path folder;   ///< everything after the fourth TAB; empty when the line has none

    bool isConfirmed() const noexcept { return hasConfirmation && confirmed; }
    bool isProvisional() const noexcept { return hasConfirmation && ! confirmed; }
};

/** Every line of catalog text that has an identity and a non-empty second field, in order. Lines
    end in LF, CR LF or CR. A line is not judged here beyond its shape: see isUsableCatalogSong. */
std::vector<CatalogSong> parseSongIdentityCatalog (std::string_view text);

/** Whether the plug-in follows a row: a date of exactly six ASCII digits (so never "undated")
    and a name of 1 to 191 bytes. */
bool isUsableCatalogSong (const CatalogSong& song) noexcept;

/** The first usable row of the song with this id, given as hexadecimal digits in either case,
    with or without dashes; none when the text has no such row. */
std::optional<CatalogSong> findCatalogSong (std::string_view text, std::string_view songId);

/** Every row of the catalog file, as parseSongIdentityCatalog reads them; none when the file is
    not a readable regular file. */
std::vector<CatalogSong> readSongIdentityCatalog (const std::filesystem::path& catalogFile);

/** The song's row in the catalog file, as findCatalogSong finds it; none when the file is not a
    readable regular file. */
std::optional<CatalogSong> readCatalogSong (const std::filesystem::path& catalogFile, std::string_view songId);

} // namespace tolv::bridge
