#pragma once

// The song identity catalog: the one file through which the studio tells the plug-ins what became
// of their songs. One line per song of the active library, five TAB-separated fields (identity,
// creation date, display name, has audio, folder) and an LF; the plug-in's reader parses it.
// No JUCE here, so a contract test can run the writer's formatting beside the plug-in's reader.

#include "SongFolders.h"

#include <filesystem>
#include <string>
#include <vector>

namespace tolv::studio
{

/** The catalog's exact bytes for these songs, in their order; empty for no songs. */
std::string formatSongIdentityCatalog (const std::vector<SongEntry>& songs);

/** Replaces the catalog file through its ".tmp" sibling, creating its folder. Reports nothing: on
    any failure the previous catalog (or none) stays in place. */
void writeSongIdentityCatalog (const std::filesystem::path& catalogFile, const std::vector<SongEntry>& songs);

} // namespace tolv::studio
