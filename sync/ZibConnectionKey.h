#pragma once

// The cloud connection key outlives a program run only in the user's key store, as one generic
// password item of the studio. The key's bytes are stored unchanged; nothing else ever holds it
// on disk.

#include <string>

namespace tolv::app
{
class GenericPasswordStore;
}

/** The stored key, or an empty string when there is no item or it cannot be read. */
std::string loadZibConnectionToken();
std::string loadZibConnectionToken (tolv::app::GenericPasswordStore& store);

/** Replaces the stored item with one holding the key; true when the key was stored. */
bool saveZibConnectionToken (const std::string& key);
bool saveZibConnectionToken (tolv::app::GenericPasswordStore& store, const std::string& key);

/** Deletes the stored item when there is one; failures are ignored. */
void clearZibConnectionToken();
void clearZibConnectionToken (tolv::app::GenericPasswordStore& store);
