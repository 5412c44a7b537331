/*
 * Decides whether a path's bytes are well-formed UTF-8, so the text-based settings can keep them,
 * and turns any other bytes into \xHH for messages; both walk the bytes with sequenceAt. The rest
 * converts between settings values and folders, derives the per-account library key, and reads and
 * writes the one-line markers kept in library folders.
 */
#include "StudioStateSettings.h"

#include "TextFiles.h"
#include "ZibSyncStateFiles.h"

namespace tolv::app::settings
{
namespace
{
    bool continues (std::string_view bytes, std::size_t at, unsigned char low = 0x80, unsigned char high = 0xbf)
    {
        if (at >= bytes.size())
            return false;
        const auto byte = static_cast<unsigned char> (bytes[at]);
        return byte >= low && byte <= high;
    }

    // The length of the well-formed UTF-8 sequence at this place (RFC 3629: no overlong forms, no
    // surrogates, nothing above U+10FFFF), or 0.
    std::size_t sequenceAt (std::string_view bytes, std::size_t at)
    {
        const auto lead = static_cast<unsigned char> (bytes[at]);

        if (lead < 0x80)
            return 1;
        // C0 and C1 are rejected because they could only encode ASCII again, in an overlong form.
        if (lead >= 0xc2 && lead <= 0xdf)
            return continues (bytes, at + 1) ? 2 : 0;
        if (lead >= 0xe0 && lead <= 0xef)
        {
            // After E0 the second byte must be at least A0, which rules out overlong three-byte
            // forms.
            const auto low = lead == 0xe0 ? 0xa0 : 0x80;
            // After ED the second byte stops at 9F, so surrogates such as ED A0 80 (U+D800) are
            // refused.
            const auto high = lead == 0xed ? 0x9f : 0xbf;
            return continues (bytes, at + 1, static_cast<unsigned char> (low), static_cast<unsigned char> (high))
                && continues (bytes, at + 2) ? 3 : 0;
        }
        if (lead >= 0xf0 && lead <= 0xf4)
        {
            // After F0 the second byte must be at least 90, which rules out overlong four-byte
            // forms.
            const auto low = lead == 0xf0 ? 0x90 : 0x80;
            // After F4 the second byte stops at 8F, so F4 90 80 80 (U+110000) is refused.
            const auto high = lead == 0xf4 ? 0x8f : 0xbf;
            return continues (bytes, at + 1, static_cast<unsigned char> (low), static_cast<unsigned char> (high))
                && continues (bytes, at + 2) && continues (bytes, at + 3) ? 4 : 0;
        }
        return 0;
    }
} // namespace

bool keepsPath (std::string_view bytes)
{
    for (std::size_t at = 0; at < bytes.size();)
    {
        // A sequence cut short at the end fails, because continues returns false past the last
        // byte.
        const auto length = sequenceAt (bytes, at);

        if (length == 0)
            return false;

        at += length;
    }
    return true;
}

juce::String printablePath (std::string_view bytes)
{
    std::string shown;

    for (std::size_t at = 0; at < bytes.size();)
    {
        if (const auto length = sequenceAt (bytes, at); length > 0)
        {
            shown.append (bytes.substr (at, length));
            at += length;
            continue;
        }

        static constexpr char digits[] = "0123456789ABCDEF";
        // Only the one bad byte is escaped, and the scan goes on at the next byte: 0xFF becomes
        // "\xFF".
        const auto byte = static_cast<unsigned char> (bytes[at++]);
        shown += { '\\', 'x', digits[byte >> 4], digits[byte & 15] };
    }

    return juce::String::fromUTF8 (shown.data(), static_cast<int> (shown.size()));
}

std::filesystem::path pathOf (const juce::File& file)
{
    return std::filesystem::path (file.getFullPathName().toStdString());
}

juce::File folderFromSetting (const juce::String& value)
{
    // Empty or relative values give the default File, which callers compare with juce::File() to
    // mean none.
    return juce::File::isAbsolutePath (value) ? juce::File (value) : juce::File();
}

juce::String accountLibraryKey (const juce::String& accountId)
{
    // The key is built from the id's SHA-256, so it has the same form whatever characters the id
    // holds.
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

void writeLibraryMarker (const juce::File& folder, const char* name, const juce::String& accountId)
{
    // Made new and renamed into place like every file of the library, which others may share.
    try
    {
        tolv::studio::replaceFileWithText (std::filesystem::path (folder.getChildFile (name).getFullPathName().toStdString()),
                                           (accountId + "\r\n").toStdString(), ".tmp");
    }
    catch (const std::exception&)
    {
    }
}

void writeAccountMarker (const juce::File& folder, const juce::String& accountId)
{
    writeLibraryMarker (folder, accountMarkerName, accountId);
}

} // namespace tolv::app::settings
