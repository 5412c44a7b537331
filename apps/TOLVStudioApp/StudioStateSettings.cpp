#include "StudioStateSettings.h"

#include "ZibSyncStateFiles.h"

namespace tolv::app::settings
{

std::filesystem::path pathOf (const juce::File& file)
{
    return std::filesystem::path (file.getFullPathName().toStdString());
}

juce::File folderFromSetting (const juce::String& value)
{
    return juce::File::isAbsolutePath (value) ? juce::File (value) : juce::File();
}

juce::String accountLibraryKey (const juce::String& accountId)
{
    return "zibAccountLibrary_" + juce::String (tolv::sync::sha256 (accountId.toStdString()));
}

juce::String firstLine (const juce::File& file)
{
    if (! file.existsAsFile())
        return {};

    const auto text = file.loadFileAsString();
    const auto end = text.indexOfAnyOf ("\r\n");
    return (end < 0 ? text : text.substring (0, end)).trim();
}

void writeAccountMarker (const juce::File& folder, const juce::String& accountId)
{
    folder.getChildFile (accountMarkerName).replaceWithText (accountId + "\n", false, false, "\r\n");
}

} // namespace tolv::app::settings
