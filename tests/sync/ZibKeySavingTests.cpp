// The connection key reaches the key store outside the sync service's lock: a store that takes
// its time (a keyring asking the user to unlock it) never blocks the window's polls.

#include "CloudServerFixture.h"
#include "GenericPasswordStore.h"
#include "ZibConnectionKey.h"
#include "ZibSyncService.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

namespace
{
using namespace std::chrono_literals;
using tolv::testing::LocalCloudServer;

/** A store whose additions wait until the test lets them through. */
class SlowPasswordStore final : public tolv::app::GenericPasswordStore
{
public:
    std::optional<std::string> find (const std::string& service, const std::string& account) override
    {
        return items.find (service, account);
    }

    bool add (const std::string& service, const std::string& account, const std::string& secret) override
    {
        std::unique_lock lock (mutex);
        adding = true;
        changed.notify_all();
        changed.wait (lock, [this] { return released; });
        lock.unlock();
        return items.add (service, account, secret);
    }

    bool remove (const std::string& service, const std::string& account) override
    {
        return items.remove (service, account);
    }

    bool waitUntilAdding()
    {
        std::unique_lock lock (mutex);
        return changed.wait_for (lock, 20s, [this] { return adding; });
    }

    void release()
    {
        const std::scoped_lock lock (mutex);
        released = true;
        changed.notify_all();
    }

    tolv::app::InMemoryPasswordStore items;

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool adding = false;
    bool released = false;
};

class KeySavingTest : public ::testing::TestWithParam<bool>
{
protected:
    // A failed check must not leave the sync thread waiting in the store forever.
    ~KeySavingTest() override
    {
        store->release();
        service.reset();
    }

    std::unique_ptr<ZibSyncService> makeService()
    {
        ZibSyncEnvironment environment;
        environment.settings.serviceBase = server.baseUrl();
        environment.settings.keyPrefix = "zib_test_k_";
        environment.keyStore = store;
        environment.passInterval = 20ms;
        return std::make_unique<ZibSyncService> (std::move (environment));
    }

    LocalCloudServer server;
    std::shared_ptr<SlowPasswordStore> store = std::make_shared<SlowPasswordStore>();
    std::unique_ptr<ZibSyncService> service;
};

// Parameter: whether the key is cleared while the store is still saving it.
TEST_P (KeySavingTest, PollsAnswerWhileTheStoreSavesAndAClearedKeyIsNotLeftBehind)
{
    const bool clearWhileSaving = GetParam();
    service = makeService();
    service->setConnectionToken (LocalCloudServer::defaultKey);
    ASSERT_TRUE (store->waitUntilAdding());

    auto poll = std::async (std::launch::async, [&] { return std::make_pair (service->statusText(), service->isConnected()); });
    ASSERT_EQ (poll.wait_for (10s), std::future_status::ready) << "a poll waited for the key store";
    EXPECT_TRUE (poll.get().second);

    if (clearWhileSaving)
    {
        // As the studio does: the client forgets the key first, then the store.
        service->clearConnectionToken();
        clearZibConnectionToken (*store);
    }

    store->release();
    service.reset();   // waits for the sync thread, and with it the end of the save

    EXPECT_EQ (loadZibConnectionToken (*store), clearWhileSaving ? "" : LocalCloudServer::defaultKey);
}

INSTANTIATE_TEST_SUITE_P (Cases, KeySavingTest, ::testing::Values (false, true),
                          [] (const auto& testInfo) { return testInfo.param ? "ClearedMeanwhile" : "Kept"; });

} // namespace
