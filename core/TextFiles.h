#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolv::studio
{

/** Whether a replaced file is on disk when the replacement returns. A file that is written
    again whenever it is found missing or empty need not be: after a power cut it is at worst
    empty, and syncing each one costs two waits for the disk. */
enum class Durability
{
    Synced,
    Unsynced
};

/** Writes text to the path plus temporarySuffix through a stream that throws on failure,
    then renames it over the path, so readers only ever see a complete file. When synced, the
    text and the rename are on disk when it returns. */
void replaceFileWithText (const std::filesystem::path& path, std::string_view text, std::string_view temporarySuffix,
                          Durability durability = Durability::Synced);

/** The first whitespace-delimited token of a small text file; empty when it is missing or unreadable. */
std::string readFirstToken (const std::filesystem::path& path);

/** The file's text up to its first LF; empty when it is missing or unreadable. */
std::string readFirstLine (const std::filesystem::path& path);

/** True when the file's own status, links followed, reads without error as a regular file. */
bool isRegularFileQuietly (const std::filesystem::path& path) noexcept;

/** True for the ten ASCII digits only, whatever the locale. */
constexpr bool isAsciiDigit (char c) noexcept { return c >= '0' && c <= '9'; }

/** The folder's own path even when given with a trailing separator: "Library/Song/" names "Library/Song". */
std::filesystem::path withoutTrailingSeparator (const std::filesystem::path& folder);

} // namespace tolv::studio
