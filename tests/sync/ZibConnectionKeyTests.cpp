// Runs against the session's real Secret Service (see with-secret-service.sh).

#include "GenericPasswordStore.h"
#include "ZibConnectionKey.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

namespace
{

using tolv::app::GenericPasswordStore;
using tolv::app::systemPasswordStore;

// How many items of the studio's service and account the Secret Service holds, asked directly.
int storedItemCount()
{
    // Matching by attributes alone (SECRET_SCHEMA_DONT_MATCH_NAME) counts the studio's item
    // whatever schema name it was stored under. The entry with a null name ends the attribute
    // list.
    static const SecretSchema anySchema {
        "tolv.test.AnyGenericPassword", SECRET_SCHEMA_DONT_MATCH_NAME,
        { { "service", SECRET_SCHEMA_ATTRIBUTE_STRING }, { "account", SECRET_SCHEMA_ATTRIBUTE_STRING },
          { nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING } },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr
    };
    GError* error = nullptr;
    // SECRET_SEARCH_ALL returns every match rather than only the first. A save that added a second
    // item instead of replacing the first would therefore show up as a count of 2.
    GList* items = secret_password_search_sync (&anySchema, SECRET_SEARCH_ALL, nullptr, &error,
                                                "service", "audio.velmoran.tolv.studio",
                                                "account", "zib-studio-connection", nullptr);
    // EXPECT rather than ASSERT, because the function returns a value: a failed search is
    // recorded, and the length of whatever list came back is still returned.
    EXPECT_EQ (error, nullptr);
    g_clear_error (&error);
    const auto count = static_cast<int> (g_list_length (items));
    g_list_free_full (items, g_object_unref);
    return count;
}

TEST (ConnectionKeyStorage, LoadingWithNoItemGivesAnEmptyKey)
{
    EXPECT_EQ (loadZibConnectionToken(), "");
}

TEST (ConnectionKeyStorage, SavingTwiceLeavesOneItemWithTheSecondKey)
{
    // Two saves under the same service and account must replace the item. The load gives the
    // second key, and the search finds a single item.
    ASSERT_TRUE (saveZibConnectionToken ("orbalin_sk_first"));
    ASSERT_TRUE (saveZibConnectionToken ("orbalin_sk_second"));
    EXPECT_EQ (loadZibConnectionToken(), "orbalin_sk_second");
    EXPECT_EQ (storedItemCount(), 1);
}

TEST (ConnectionKeyStorage, ClearingWithNoItemDoesNothing)
{
    // Clearing when no item exists must neither fail nor create anything. The final clear repeats
    // this after a real removal.
    clearZibConnectionToken();
    EXPECT_EQ (loadZibConnectionToken(), "");

    ASSERT_TRUE (saveZibConnectionToken ("orbalin_sk_key"));
    EXPECT_EQ (storedItemCount(), 1);
    clearZibConnectionToken();
    EXPECT_EQ (storedItemCount(), 0);
    clearZibConnectionToken();
}

TEST (ConnectionKeyStorage, KeyBytesRoundTripUnchanged)
{
    // The explicit length keeps the embedded null byte and the bytes after it, which the
    // pointer-only constructor would cut off.
    const std::string key ("orbalin_sk_\xc3\xa9\xff\x01 \t\x80z\0end", 24);
    ASSERT_TRUE (saveZibConnectionToken (key));
    EXPECT_EQ (loadZibConnectionToken(), key);
}

TEST (ConnectionKeyStorage, ItemsOfOtherAccountsAreLeftAlone)
{
    // Same service, other account: clearing the studio's key must match on both attributes and
    // leave this item in place.
    ASSERT_TRUE (systemPasswordStore().add ("audio.velmoran.tolv.studio", "someone-else", "other"));
    ASSERT_TRUE (saveZibConnectionToken ("orbalin_sk_key"));
    clearZibConnectionToken();
    EXPECT_EQ (systemPasswordStore().find ("audio.velmoran.tolv.studio", "someone-else"), "other");
}

TEST (ConnectionKeyStorageWithoutSecretService, LoadsNothingAndCannotSave)
{
    // A fresh process, so that no connection to the session's service exists yet.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // The threadsafe style re-runs the test binary for the child. Pointing the session bus at a
    // missing path makes the Secret Service unreachable there. The child exits 0 only if the save
    // reported failure and the load came back empty, and the clear must not crash it.
    EXPECT_EXIT (
        {
            ::setenv ("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolv-no-bus", 1);
            const auto saved = saveZibConnectionToken ("orbalin_sk_key");
            const auto loaded = loadZibConnectionToken();
            clearZibConnectionToken();
            std::exit (! saved && loaded.empty() ? 0 : 1);
        },
        ::testing::ExitedWithCode (0), "");
}

} // namespace
