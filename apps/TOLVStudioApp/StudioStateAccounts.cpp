// The studio state's accounts: which library a connected account uses, and when the sync client
// may see it.

#include "StudioState.h"

#include "StudioStateSettings.h"
#include "ZibSyncStateFiles.h"

using namespace tolv::app::settings;

namespace
{

// Letters and digits of the account's name; every run of anything else becomes one "-".
juce::String cleanedAccountName (const juce::String& name)
{
    juce::String cleaned;
    bool pendingDash = false;

    for (auto p = name.trim().getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (! juce::CharacterFunctions::isLetterOrDigit (c))
        {
            pendingDash = cleaned.isNotEmpty();
            continue;
        }

        if (pendingDash)
            cleaned += "-";

        cleaned += juce::String::charToString (c);
        pendingDash = false;
    }

    return cleaned.isEmpty() ? juce::String ("ZIB-Account") : cleaned;
}

} // namespace

//==============================================================================
bool StudioState::accountSettled() const
{
    if (connectionKeyHash.isEmpty())
        return true;

    const auto connected = syncService->connectedAccountId();
    return connected.isNotEmpty() && connected == activeAccountId;
}
void StudioState::giveLibraryToSync (const juce::File& folder)
{
    // Until the key's account is known to own this library, the sync client gets none: any pass
    // it runs in between would otherwise upload one account's songs into another's.
    if (! accountSettled())
    {
        withholdLibraryFromSync();
        return;
    }

    syncService->setLibraryDirectory (pathOf (folder));
    syncLibraryWithheld = false;
}
void StudioState::withholdLibraryFromSync()
{
    if (syncLibraryWithheld)
        return;

    syncService->setLibraryDirectory ({});
    syncLibraryWithheld = true;
}

//==============================================================================
void StudioState::activateZibLibrary (const juce::String& accountId, const juce::String& accountName)
{
    const auto key = accountLibraryKey (accountId);
    const auto current = libraryDirectory();
    juce::File chosen;
    bool scoped = false;

    // The folder this account used before.
    if (const auto saved = folderFromSetting (properties->getValue (key)); saved != juce::File())
    {
        if (! saved.isDirectory())
            saved.createDirectory();

        if (saved.isDirectory())
            chosen = saved;
    }

    if (properties->getValue (baseLibraryKey).isEmpty())
        properties->setValue (baseLibraryKey, current.getFullPathName());

    const auto base = folderFromSetting (properties->getValue (baseLibraryKey));

    // A library synced with this very key before any account was known.
    if (chosen == juce::File())
    {
        const auto legacy = folderFromSetting (properties->getValue (legacyLibraryKey));

        if (legacy.isDirectory() && connectionKeyHash.isNotEmpty()
            && firstLine (legacy.getChildFile (tolv::sync::syncCacheFileName)) == connectionKeyHash)
            chosen = legacy;
    }

    // The library in use, when it is this account's or nobody's.
    if (chosen == juce::File() && current.isDirectory())
    {
        const auto owner = firstLine (current.getChildFile (accountMarkerName));
        const auto syncedKey = firstLine (current.getChildFile (tolv::sync::syncCacheFileName));
        const bool syncedWithThisKey = connectionKeyHash.isNotEmpty() && syncedKey == connectionKeyHash;

        if (owner == accountId)
            chosen = current;
        else if (owner.isNotEmpty())
            ; // another account's library
        else if (activeAccountId.isNotEmpty())
            chosen = syncedWithThisKey ? current : juce::File();
        else if (syncedKey.isEmpty() || syncedWithThisKey)
            chosen = current;
        else
            properties->setValue (legacyLibraryKey, current.getFullPathName());
    }

    // An unowned legacy library holding this account's songs wins over everything above.
    if (const auto legacy = folderFromSetting (properties->getValue (legacyLibraryKey));
        legacy.isDirectory() && legacy != chosen && firstLine (legacy.getChildFile (accountMarkerName)).isEmpty()
        && syncService->connectedAccountOwnsIndexedSongs (pathOf (legacy)))
        chosen = legacy;

    // A new folder beside the base library, only when there is a base library to stand beside.
    if (chosen == juce::File() && base.isDirectory())
    {
        const auto name = base.getFileName() + " - " + cleanedAccountName (accountName);
        auto sibling = base.getSiblingFile (name);

        if (sibling.exists() && firstLine (sibling.getChildFile (accountMarkerName)) != accountId)
            sibling = base.getSiblingFile (name + "-" + juce::String (tolv::sync::sha256 (accountId.toStdString())).substring (0, 8));

        sibling.createDirectory();

        if (sibling.isDirectory())
        {
            chosen = sibling;
            scoped = true;
        }
    }

    if (! chosen.isDirectory())
    {
        withholdLibraryFromSync();
        return;
    }

    writeAccountMarker (chosen, accountId);

    if (scoped)
        writeLibraryMarker (chosen, tolv::sync::scopedLibraryMarkerName, accountId);

    properties->setValue (key, chosen.getFullPathName());
    properties->setValue (activeAccountKey, accountId);
    activeAccountId = accountId;

    startServiceForDirectory (chosen, true);
    republishSongs();
    properties->saveIfNeeded();
}
