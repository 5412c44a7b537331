/*
 * Turns a song identity into a self-describing byte block and back. The encoder writes a
 * little-endian version, zero-ended texts and flag bytes; the decoder reads them in the same order
 * through BlockReader and gives up on the first item it cannot read. The song id travels as
 * hexadecimal text and is turned back into its 16 bytes by parseSongIdText.
 */
#include "SavedSongIdentity.h"

#include "CaptureStateFiles.h"

#include <algorithm>
#include <iterator>

namespace tolv::bridge
{
namespace
{
// The value of one hexadecimal digit in either case; -1 for any other character, which makes the
// caller reject the whole id.
int hexValue (char c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Checks only the length and the four dash positions; the other characters are checked later as
// hex digits.
bool dashesWhereAUuidHasThem (std::string_view text) noexcept
{
    return text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-';
}

/** Reads the items of a block in order and refuses to go past its end. */
class BlockReader
{
public:
    // The reader views the caller's bytes without copying them, so they must outlive it.
    BlockReader (const void* data, std::size_t size) : bytes (static_cast<const char*> (data), size) {}

    // The first byte is the least significant: 05 00 00 00 gives 5. With fewer than 4 bytes left
    // nothing is consumed.
    std::optional<std::int32_t> littleEndianInt()
    {
        if (bytes.size() < 4)
            return std::nullopt;

        std::uint32_t value = 0;
        for (int i = 3; i >= 0; --i)
            value = (value << 8) | static_cast<unsigned char> (bytes[static_cast<std::size_t> (i)]);

        bytes.remove_prefix (4);
        return static_cast<std::int32_t> (value);
    }

    std::optional<std::string> text()
    {
        // A block cut off inside a text has no zero byte left, so the text and the whole decode
        // fail.
        const auto end = bytes.find ('\0');
        if (end == std::string_view::npos)
            return std::nullopt;

        std::string result (bytes.substr (0, end));
        bytes.remove_prefix (end + 1);
        return result;
    }

    std::optional<std::uint8_t> byte()
    {
        if (bytes.empty())
            return std::nullopt;

        const auto value = static_cast<std::uint8_t> (bytes.front());
        bytes.remove_prefix (1);
        return value;
    }

private:
    std::string_view bytes;
};

void appendText (std::string& block, const std::string& text)
{
    // c_str() makes append stop at the first zero byte.
    block.append (text.c_str());
    block.push_back ('\0');
}
} // namespace

std::optional<std::array<std::uint8_t, 16>> parseSongIdText (std::string_view text)
{
    std::string digits;

    // A 36-character text with dashes elsewhere is kept whole and then fails the 32-digit check.
    if (dashesWhereAUuidHasThem (text))
        std::remove_copy (text.begin(), text.end(), std::back_inserter (digits), '-');
    else
        digits = text;

    if (digits.size() != 32)
        return std::nullopt;

    std::array<std::uint8_t, 16> id {};
    for (std::size_t i = 0; i < id.size(); ++i)
    {
        const auto high = hexValue (digits[2 * i]);
        const auto low = hexValue (digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // The digits "1f" give 1 * 16 + 15 = 31.
        id[i] = static_cast<std::uint8_t> (high * 16 + low);
    }

    if (std::all_of (id.begin(), id.end(), [] (std::uint8_t b) { return b == 0; }))
        return std::nullopt;

    return id;
}

std::string encodeSavedSongIdentity (const SavedSongIdentity& identity)
{
    std::string block;
    // Low byte first: version 5 becomes 05 00 00 00, which littleEndianInt reads back.
    const auto version = static_cast<std::uint32_t> (SavedSongIdentity::currentVersion);
    for (int shift = 0; shift < 32; shift += 8)
        block.push_back (static_cast<char> ((version >> shift) & 0xFFu));

    appendText (block, tolv::studio::idHex (identity.songId));
    appendText (block, identity.name);
    appendText (block, identity.creationDate);
    block.push_back (identity.namePending ? '\1' : '\0');
    block.push_back (identity.confirmed ? '\1' : '\0');
    return block;
}

std::optional<SavedSongIdentity> decodeSavedSongIdentity (const void* data, std::size_t size)
{
    if (data == nullptr)
        return std::nullopt;

    BlockReader reader (data, size);
    SavedSongIdentity identity;

    const auto version = reader.littleEndianInt();
    // Rejects 0, negative versions and any above currentVersion.
    if (! version || *version < 1 || *version > SavedSongIdentity::currentVersion)
        return std::nullopt;
    identity.version = *version;

    const auto idText = reader.text();
    const auto id = idText ? parseSongIdText (*idText) : std::nullopt;
    if (! id)
        return std::nullopt;
    identity.songId = *id;

    // Version 4 reads the same items as version 3.
    if (identity.version >= 2)
    {
        auto name = reader.text();
        auto date = reader.text();
        if (! name || ! date)
            return std::nullopt;
        identity.name = std::move (*name);
        identity.creationDate = std::move (*date);
    }

    if (identity.version >= 3)
    {
        const auto pending = reader.byte();
        if (! pending)
            return std::nullopt;
        identity.namePending = *pending != 0;
    }

    if (identity.version >= 5)
    {
        const auto confirmed = reader.byte();
        if (! confirmed)
            return std::nullopt;
        identity.confirmed = *confirmed != 0;
    }

    // Fields an older version lacks keep their defaults, so confirmed stays true.
    return identity;
}

} // namespace tolv::bridge
