#pragma once

#include "FreshFile.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace tolv::studio
{

/** Writes text to a fresh file beside the path whose name ends in temporarySuffix (see
    FreshFile), then renames it over the path, so readers only ever see a complete file. When
    synced, the text and the rename are on disk when it returns. Throws on every failure. */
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
