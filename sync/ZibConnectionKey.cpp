/*
 * Keeps the cloud connection token as one generic password item under a fixed service and account
 * pair, and offers each operation twice: once on a given store and once on the system password
 * store.
 */
#include "ZibConnectionKey.h"

#include "GenericPasswordStore.h"

namespace
{

// The studio application's identifier and the item's account, as every earlier release stored them.
constexpr const char* keyService = "audio.velmoran.tolv.studio";
constexpr const char* keyAccount = "zib-studio-connection";

} // namespace

std::string loadZibConnectionToken (tolv::app::GenericPasswordStore& store)
{
    // A missing item and an unreadable one both come back as an empty string, so callers cannot
    // tell them apart.
    return store.find (keyService, keyAccount).value_or (std::string {});
}

bool saveZibConnectionToken (tolv::app::GenericPasswordStore& store, const std::string& key)
{
    // Removing first turns the add into a replacement; the removal's own result is ignored, so the
    // returned value reflects only the add.
    store.remove (keyService, keyAccount);
    return store.add (keyService, keyAccount, key);
}

void clearZibConnectionToken (tolv::app::GenericPasswordStore& store)
{
    store.remove (keyService, keyAccount);
}

std::string loadZibConnectionToken()
{
    return loadZibConnectionToken (tolv::app::systemPasswordStore());
}

bool saveZibConnectionToken (const std::string& key)
{
    return saveZibConnectionToken (tolv::app::systemPasswordStore(), key);
}

void clearZibConnectionToken()
{
    clearZibConnectionToken (tolv::app::systemPasswordStore());
}
