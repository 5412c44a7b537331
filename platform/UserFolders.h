#pragma once

#include <filesystem>

namespace tolv::app
{

/** Where the studio and the plug-in keep the files they share with each other.

    On this platform both the user's Application Support folder and the user's Library folder are
    the XDG configuration folder: $XDG_CONFIG_HOME when it is an absolute path, else ".config" in
    the home folder. The functions read the environment at every call, so a process (or a test)
    that changes it is followed. Nothing here creates a folder.

    Neither JUCE nor any other library is used: the plug-in and the studio link the same code.
*/
std::filesystem::path applicationSupportFolder();

/** The folder the framework calls the user's application data folder. */
std::filesystem::path userLibraryFolder();

/** "song-identities.tsv" in "Velmoran Audio"/"TOLV" of the user's Library folder. */
std::filesystem::path songIdentityCatalogFile();

/** ".automatic-launch-disabled" in "TOLV" of the user's Application Support folder. */
std::filesystem::path automaticLaunchMarkerFile();

/** The user's own executables, ".local/bin" in the home folder (the XDG base directories name
    no variable for it): where a per-user install puts the studio. */
std::filesystem::path userExecutablesFolder();

/** The user's state folder: $XDG_STATE_HOME when it is an absolute path, else ".local/state" in
    the home folder. */
std::filesystem::path userStateFolder();

} // namespace tolv::app
