#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace tolv::app
{

/** The user's store of generic passwords (the keychain's role): items found by service and
    account name, holding arbitrary bytes. Operations are safe to call from any thread.
*/
class GenericPasswordStore
{
public:
    virtual ~GenericPasswordStore() = default;

    /** The item's bytes, or nothing when there is no item or it cannot be read. */
    virtual std::optional<std::string> find (const std::string& service, const std::string& account) = 0;

    /** Adds an item; false when the store refused or cannot be reached. */
    virtual bool add (const std::string& service, const std::string& account, const std::string& secret) = 0;

    /** Deletes every item of this service and account; true when one was deleted. */
    virtual bool remove (const std::string& service, const std::string& account) = 0;
};

/** The session's Secret Service (through libsecret): the system store on this platform. Where no
    Secret Service answers, nothing is found and nothing can be added; it never falls back to a file.
*/
GenericPasswordStore& systemPasswordStore();

/** A store that lives in memory only, for tests. */
class InMemoryPasswordStore final : public GenericPasswordStore
{
public:
    std::optional<std::string> find (const std::string& service, const std::string& account) override;
    bool add (const std::string& service, const std::string& account, const std::string& secret) override;
    bool remove (const std::string& service, const std::string& account) override;

    /** How many items the store holds. */
    std::size_t size() const;

private:
    mutable std::mutex mutex;
    std::multimap<std::pair<std::string, std::string>, std::string> items;
};

} // namespace tolv::app
