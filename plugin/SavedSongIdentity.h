#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolv::bridge
{

/** The song identity a plug-in instance keeps in its host's project.

    The block: a 32-bit little-endian format version; the song id as 32 lowercase hexadecimal
    digits; from version 2 the name and the creation date; from version 3 a byte that is non-zero
    when the name still waits for the studio; in version 5 a byte that is 1 when the studio
    confirmed the song. Every text is UTF-8 followed by one zero byte. Versions 1 to 5 are read,
    version 5 is written. */
struct SavedSongIdentity
{
    static constexpr std::int32_t currentVersion = 5;

    std::int32_t version = currentVersion;
    std::array<std::uint8_t, 16> songId {};
    std::string name;               ///< as saved, untrimmed; empty in version 1
    std::string creationDate;       ///< empty in version 1
    bool namePending = false;       ///< false before version 3
    bool confirmed = true;          ///< before version 5 every saved song counts as confirmed
};

/** The block of format 5 for the identity (its version is not looked at). A text is written up
    to its first zero byte, which the format cannot carry. */
std::string encodeSavedSongIdentity (const SavedSongIdentity& identity);

/** The identity in a saved block; none unless the block holds, within its size, every item its
    version calls for, with each text ended by its zero byte, a version from 1 to 5 and an id that
    is a non-null UUID. Bytes after the last item are ignored. */
std::optional<SavedSongIdentity> decodeSavedSongIdentity (const void* data, std::size_t size);

/** A song id from its text: 32 hexadecimal digits in either case, bare or dashed 8-4-4-4-12;
    none for anything else and for the null id. */
std::optional<std::array<std::uint8_t, 16>> parseSongIdText (std::string_view text);

} // namespace tolv::bridge
