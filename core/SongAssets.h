#pragma once

#include <filesystem>

namespace tolv::studio
{

/** The marker that hides a song folder from the listing; see abandonSongIfNoAudio. */
inline constexpr const char* abandonedSongMarkerName = ".tolv-provisional-abandoned";

/** Creates the Artwork, Master, Edit and Mix folders with their README files in an existing song
    folder and moves mixes of the older layout into place. Never creates the song folder itself:
    throws std::runtime_error "The selected DRAVLIN song is unavailable" when it is gone. */
void ensureSongAssetDirectories (const std::filesystem::path& songFolder);

std::filesystem::path latestFullMixPath (const std::filesystem::path& songFolder);
std::filesystem::path latestEditsPath (const std::filesystem::path& songFolder);

/** The chosen file of each asset folder (the alphabetically first supported one), or an empty path. */
std::filesystem::path newestMaster (const std::filesystem::path& songFolder);
std::filesystem::path newestEdit (const std::filesystem::path& songFolder);
std::filesystem::path newestMix (const std::filesystem::path& songFolder);
std::filesystem::path newestArtwork (const std::filesystem::path& songFolder);

/** Whether the song was captured or holds a master, edit or mix. Never throws. */
bool songHasAudio (const std::filesystem::path& songFolder);

void markSongHasAudio (const std::filesystem::path& songFolder);

/** Hides a song without audio from the listing until its plug-in announces it again. */
void abandonSongIfNoAudio (const std::filesystem::path& songFolder);

/** Removes a song folder that has no audio and holds nothing but the system's own files and
    asset folders with only their README; returns whether it was removed. */
bool deleteSongIfNoAudio (const std::filesystem::path& songFolder);

/** Refuses a file that cannot be a master, as importMaster would, before anything is made for it:
    throws std::runtime_error "The selected master file does not exist", "The selected master
    must be a WAV file" or "The selected master is not a readable WAV file" (see holdsWaveAudio). */
void checkMasterSource (const std::filesystem::path& sourceFile);

/** Copies a WAV into the song as "00-TOLV Master.wav", replacing the previous import; returns its
    path. A source that checkMasterSource refuses, or whose copy is not a readable WAV, replaces
    nothing. */
std::filesystem::path importMaster (const std::filesystem::path& songFolder, const std::filesystem::path& sourceFile);

} // namespace tolv::studio
