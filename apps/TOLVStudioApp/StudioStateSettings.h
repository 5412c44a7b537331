#pragma once

// What the studio state's parts share of its settings: the keys of the settings file, and the
// account markers it writes into libraries.

#include <juce_core/juce_core.h>

#include <filesystem>
#include <string_view>

namespace tolv::app::settings
{

inline constexpr const char* libraryDirectoryKey = "libraryDirectory";
inline constexpr const char* capturePausedKey = "capturePaused";
inline constexpr const char* activeAccountKey = "zibActiveAccountId";
inline constexpr const char* baseLibraryKey = "zibLibraryBaseDirectory";
inline constexpr const char* legacyLibraryKey = "zibLegacyLibraryDirectory";
inline constexpr const char* accountMarkerName = ".tolv-zib-account-id";

std::filesystem::path pathOf (const juce::File& file);

/** Whether the settings keep this path as it is. They hold text: a path whose bytes are not UTF-8
    would come back naming another folder, or none. */
bool keepsPath (std::string_view bytes);

/** The path for a message, each byte that is not part of UTF-8 text shown as \xHH. */
juce::String printablePath (std::string_view bytes);

/** Why a folder whose path the settings cannot keep does not become the library. */
inline constexpr const char* unkeptPathReason = "its name is not UTF-8 text, which the studio's settings cannot keep";

/** The folder a setting names; none when it names no absolute path. */
juce::File folderFromSetting (const juce::String& value);

/** The setting that keeps the library an account used. */
juce::String accountLibraryKey (const juce::String& accountId);

/** A marker's first line: the markers are written with CR LF and may have been
    edited by hand. */
juce::String firstLine (const juce::File& file);

void writeAccountMarker (const juce::File& folder, const juce::String& accountId);

/** Writes the account id and CR LF to the marker of that name in the library folder; a marker
    that cannot be written is left as it was. */
void writeLibraryMarker (const juce::File& folder, const char* name, const juce::String& accountId);

} // namespace tolv::app::settings
