#pragma once

#include <filesystem>
#include <string_view>

namespace tolv::bridge
{

/** Tells the studio that a provisional song was given up: writes ".tolv-provisional-abandoned"
    ("1", CR, LF) into the song folder that the song's catalog row names.

    The folder comes from a file other programs write, so the marker goes only into a real
    directory (a symbolic link is not followed) whose ".tolv-song-id", trimmed and in lower case,
    is the song's identity; the checks and the write go through one open handle of that
    directory, so the folder cannot be swapped between them. The marker is written under a
    temporary name and renamed into place. Returns whether it was written; nothing throws. */
bool markProvisionalSongAbandoned (const std::filesystem::path& songFolder, std::string_view identity) noexcept;

} // namespace tolv::bridge
