/*
 * Parses the song identity catalog, TAB-separated text lines, into CatalogSong records and finds
 * one song by id. parseSongIdentityCatalog splits the text into lines and passes each to
 * parseLine, which checks only the line's shape. findCatalogSong normalises the wanted id as the
 * catalog writes it and returns the first matching row that isUsableCatalogSong accepts. The read
 * functions load the file once through catalogText and reuse the text functions, so file and
 * in-memory lookups agree.
 */
#include "CatalogSong.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tolv::bridge
{
namespace
{
bool isBlank (char c) noexcept
{
    // Blank means a space or the bytes 9 to 13 (TAB, LF, VT, FF, CR).
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trimmed (std::string_view text) noexcept
{
    while (! text.empty() && isBlank (text.front()))
        text.remove_prefix (1);

    while (! text.empty() && isBlank (text.back()))
        text.remove_suffix (1);

    return text;
}

// ASCII only: the bytes of multi-byte UTF-8 sequences pass unchanged.
char asciiLower (char c) noexcept
{
    return c >= 'A' && c <= 'Z' ? static_cast<char> (c - 'A' + 'a') : c;
}

std::string lowerCase (std::string_view text)
{
    std::string result (text);
    std::transform (result.begin(), result.end(), result.begin(), asciiLower);
    return result;
}

/** The field from just after a TAB (or the line's start) up to the next TAB or the line's end. */
std::string_view fieldBetween (std::string_view line, std::size_t begin, std::size_t end) noexcept
{
    // An end of npos runs the field to the line's end; otherwise its length is end - begin, e.g.
    // "a\t251231\tSong" with begin 2 and end 8 gives "251231".
    return trimmed (line.substr (begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

std::optional<CatalogSong> parseLine (std::string_view line)
{
    const auto t1 = line.find ('\t');
    // Rejects a line that starts with a TAB; a first field of only blanks still passes here and
    // gives an empty identity after trimming.
    if (t1 == std::string_view::npos || t1 < 1)
        return std::nullopt;

    const auto t2 = line.find ('\t', t1 + 1);
    // Requires a second TAB with at least one byte before it, so a line with only an identity and
    // a date is dropped.
    if (t2 == std::string_view::npos || t2 <= t1 + 1)
        return std::nullopt;

    const auto t3 = line.find ('\t', t2 + 1);
    // The fourth TAB is searched for only after a third; missing TABs leave the later fields at
    // their defaults.
    const auto t4 = t3 == std::string_view::npos ? std::string_view::npos : line.find ('\t', t3 + 1);

    CatalogSong song;
    song.identity = lowerCase (trimmed (line.substr (0, t1)));
    song.creationDate = fieldBetween (line, t1 + 1, t2);
    song.name = fieldBetween (line, t2 + 1, t3);

    if (t3 != std::string_view::npos)
    {
        song.hasConfirmation = true;
        // Only the exact trimmed text "1" confirms; "0", "yes" or an empty field make the row
        // provisional.
        song.confirmed = fieldBetween (line, t3 + 1, t4) == "1";
    }

    // Everything after the fourth TAB, further TABs included, becomes the folder.
    if (t4 != std::string_view::npos)
        song.folder = std::string (trimmed (line.substr (t4 + 1)));

    return song;
}

/** The id as the catalog writes it: dashes removed, lower case. */
std::string catalogIdentity (std::string_view songId)
{
    std::string identity;
    for (const auto c : songId)
        if (c != '-')
            identity.push_back (asciiLower (c));
    return identity;
}
/** The whole catalog file; none when it is not a regular file or cannot be read. */
std::optional<std::string> catalogText (const std::filesystem::path& catalogFile)
{
    std::error_code error;
    // The error_code overload makes a missing or inaccessible path give false instead of throwing.
    if (! std::filesystem::is_regular_file (catalogFile, error))
        return std::nullopt;

    std::ifstream in (catalogFile, std::ios::binary);
    std::string text { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };

    // An unopened stream yields empty text; is_open tells that apart from an empty file, which
    // returns an empty string and so no rows.
    if (! in.is_open() || in.bad())
        return std::nullopt;

    return text;
}
} // namespace

std::vector<CatalogSong> parseSongIdentityCatalog (std::string_view text)
{
    std::vector<CatalogSong> songs;

    while (! text.empty())
    {
        const auto end = text.find_first_of ("\r\n");
        if (auto song = parseLine (text.substr (0, end)))
            songs.push_back (std::move (*song));

        if (end == std::string_view::npos)
            break;

        // A CR followed directly by LF is one two-byte break, so "a\r\nb" gives two lines; "\n\n"
        // leaves an empty line that parseLine drops.
        const auto lineBreak = text.compare (end, 2, "\r\n") == 0 ? 2u : 1u;
        text.remove_prefix (end + lineBreak);
    }

    return songs;
}

bool isUsableCatalogSong (const CatalogSong& song) noexcept
{
    const auto& date = song.creationDate;
    // The name is counted in bytes, so a 191-byte name passes and a 192-byte one fails.
    return date.size() == 6 && std::all_of (date.begin(), date.end(), [] (char c) { return c >= '0' && c <= '9'; })
        && ! song.name.empty() && song.name.size() <= maximumSongNameBytes;
}

std::optional<CatalogSong> findCatalogSong (std::string_view text, std::string_view songId)
{
    // "AB-cd" becomes "abcd"; only dashes are removed, other characters stay.
    const auto wanted = catalogIdentity (songId);

    for (auto& song : parseSongIdentityCatalog (text))
        if (song.identity == wanted && isUsableCatalogSong (song))
            return std::move (song);

    return std::nullopt;
}

std::vector<CatalogSong> readSongIdentityCatalog (const std::filesystem::path& catalogFile)
{
    const auto text = catalogText (catalogFile);
    return text ? parseSongIdentityCatalog (*text) : std::vector<CatalogSong> {};
}

std::optional<CatalogSong> readCatalogSong (const std::filesystem::path& catalogFile, std::string_view songId)
{
    const auto text = catalogText (catalogFile);
    return text ? findCatalogSong (*text, songId) : std::nullopt;
}

} // namespace tolv::bridge
