// The system store on Linux: items of the session's Secret Service, found by the string
// attributes "service" and "account". Secrets travel as binary values, so any bytes round-trip.

#include "GenericPasswordStore.h"

#include <libsecret/secret.h>

namespace tolv::app
{
namespace
{

const SecretSchema& genericPasswordSchema()
{
    // With SECRET_SCHEMA_DONT_MATCH_NAME, items match only by the "service" and "account"
    // attributes, whatever schema stored them. The attribute list ends with a null-named entry,
    // and the remaining fields stay zero.
    static const SecretSchema schema {
        "audio.velmoran.tolv.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            { "service", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
            { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING },
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
    };
    return schema;
}

// Errors only mean "no answer": callers see an empty result or false, never the message, which
// could name the item.
struct ErrorSlot
{
    // The destructor frees any error on every return path, and failed() lets callers test for one
    // without reading its message.
    GError* error = nullptr;
    ~ErrorSlot() { g_clear_error (&error); }
    bool failed() const noexcept { return error != nullptr; }
};

class SecretServicePasswordStore final : public GenericPasswordStore
{
public:
    std::optional<std::string> find (const std::string& service, const std::string& account) override
    {
        ErrorSlot slot;
        // A null result stands for both "no such item" and a failed lookup; either way the caller
        // gets nothing.
        SecretValue* value = secret_password_lookup_binary_sync (&genericPasswordSchema(), nullptr, &slot.error,
                                                                 "service", service.c_str(),
                                                                 "account", account.c_str(),
                                                                 nullptr);
        if (value == nullptr)
            return std::nullopt;

        gsize length = 0;
        const gchar* bytes = secret_value_get (value, &length);
        std::optional<std::string> secret;

        // The length comes from the value, so zero bytes inside the secret survive; a value
        // without bytes yields nothing rather than an empty string.
        if (bytes != nullptr)
            secret.emplace (bytes, length);

        secret_value_unref (value);
        return secret;
    }

    bool add (const std::string& service, const std::string& account, const std::string& secret) override
    {
        // The size is passed explicitly so that a secret holding zero bytes is not cut short at
        // the first of them.
        SecretValue* value = secret_value_new (secret.data(), static_cast<gssize> (secret.size()),
                                               "application/octet-stream");
        // The label is only what the keyring shows; service "a" and account "b" give "a b".
        const auto label = service + " " + account;
        ErrorSlot slot;
        const gboolean stored = secret_password_store_binary_sync (&genericPasswordSchema(), SECRET_COLLECTION_DEFAULT,
                                                                   label.c_str(), value, nullptr, &slot.error,
                                                                   "service", service.c_str(),
                                                                   "account", account.c_str(),
                                                                   nullptr);
        secret_value_unref (value);
        // Success needs both a TRUE result and no error set.
        return stored != FALSE && ! slot.failed();
    }

    bool remove (const std::string& service, const std::string& account) override
    {
        ErrorSlot slot;
        const gboolean removed = secret_password_clear_sync (&genericPasswordSchema(), nullptr, &slot.error,
                                                             "service", service.c_str(),
                                                             "account", account.c_str(),
                                                             nullptr);
        // False both when no item matched and when the Secret Service could not be reached.
        return removed != FALSE && ! slot.failed();
    }
};

} // namespace

GenericPasswordStore& systemPasswordStore()
{
    // Built once, on the first call, and shared by every caller after that.
    static SecretServicePasswordStore store;
    return store;
}

} // namespace tolv::app
