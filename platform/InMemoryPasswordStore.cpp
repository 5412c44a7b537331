/*
 * Items sit in a multimap keyed by the service and account pair, guarded by one mutex, so add
 * never refuses and keeps duplicates side by side. find returns the bytes of one matching item,
 * remove erases every match, and size counts duplicates too.
 */
#include "GenericPasswordStore.h"

namespace tolv::app
{

std::optional<std::string> InMemoryPasswordStore::find (const std::string& service, const std::string& account)
{
    const std::scoped_lock lock (mutex);

    if (const auto it = items.find ({ service, account }); it != items.end())
        return it->second;

    return std::nullopt;
}

bool InMemoryPasswordStore::add (const std::string& service, const std::string& account, const std::string& secret)
{
    const std::scoped_lock lock (mutex);
    // Adding twice under the same pair makes two items, so size then reports 2 and a single remove
    // deletes both.
    items.emplace (std::pair { service, account }, secret);
    return true;
}

bool InMemoryPasswordStore::remove (const std::string& service, const std::string& account)
{
    const std::scoped_lock lock (mutex);
    return items.erase ({ service, account }) > 0;
}

std::size_t InMemoryPasswordStore::size() const
{
    const std::scoped_lock lock (mutex);
    return items.size();
}

} // namespace tolv::app
