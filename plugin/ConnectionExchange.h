#pragma once

// Hands the plug-in's capture connections from the message side to the host's audio thread.
// Kept free of JUCE so that the hand-over can be exercised under the sanitizers on its own.

#include "CaptureRecords.h"

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

namespace tolv::bridge
{

/** The current capture connection of one plug-in instance, the connections already ended but
    possibly still in use by the audio thread, and the hazard slot in which the audio thread
    announces the connection it is using.

    The audio thread announces a connection before it touches it and then checks that it is still
    the active one. The message side first withdraws a connection from the active pointer and
    frees it only when a later look into the hazard slot does not find it there. Every access to
    the two pointers is sequentially consistent, so of "announce, re-check" and "withdraw, look"
    at least one sees the other: a connection the audio thread may still touch is never freed.

    Connection must have a member `writer` with deactivate (EndpointTermination). The operations
    ending in Locked expect the caller to hold its connection lock; announce and withdraw are the
    audio thread's and neither lock nor allocate. */
template <typename Connection>
class ConnectionExchange
{
public:
    using EndpointTermination = velmoran::bridge::EndpointTermination;

    ConnectionExchange() = default;
    ConnectionExchange (const ConnectionExchange&) = delete;
    ConnectionExchange& operator= (const ConnectionExchange&) = delete;

    /** The audio thread has stopped calling in: retired connections go from the last to the
        first, then the current one. */
    ~ConnectionExchange()
    {
        activeConnection.store (nullptr);

        while (! retiredConnections.empty())
            retiredConnections.pop_back();

        currentConnection.reset();
    }

    /** True while a connection is published to the audio thread. Any thread. */
    bool isActive() const noexcept { return activeConnection.load (std::memory_order_acquire) != nullptr; }

    /** Audio thread: announces the active connection in the hazard slot and returns it once the
        active pointer still holds it after the announcement; null when there is none. */
    Connection* announce() noexcept
    {
        auto* connection = activeConnection.load();

        for (;;)
        {
            audioThreadConnection.store (connection);
            auto* const confirmed = activeConnection.load();

            if (confirmed == connection)
                return connection;

            connection = confirmed;
        }
    }

    /** Audio thread: the callback no longer uses its connection. */
    void withdraw() noexcept { audioThreadConnection.store (nullptr); }

    /** Withdraws the current connection from the audio thread, ends its endpoint with reason and
        keeps it among the retired ones until a reclaim finds it unused. */
    void retireCurrentLocked (EndpointTermination reason)
    {
        reserveRetiredSlotLocked();
        activeConnection.store (nullptr);
        retireLocked (std::move (currentConnection), reason);
    }

    /** Publishes next to the audio thread in place of the current connection, which ends with
        reason and is retired. */
    void replaceCurrentLocked (std::unique_ptr<Connection> next, EndpointTermination reason)
    {
        reserveRetiredSlotLocked();
        activeConnection.exchange (next.get());
        retireLocked (std::exchange (currentConnection, std::move (next)), reason);
    }

    /** Frees every retired connection the audio thread does not announce; an announced one stays
        for a later reclaim. */
    void reclaimRetiredLocked()
    {
        const auto* const inUse = audioThreadConnection.load();
        std::vector<std::unique_ptr<Connection>> kept;

        for (auto& retired : retiredConnections)
            if (retired.get() == inUse)
                kept.push_back (std::move (retired));

        retiredConnections.swap (kept);
    }

    std::size_t retiredCountLocked() const noexcept { return retiredConnections.size(); }

private:
    /** Room for one more retired connection, made before anything is withdrawn: once withdrawn,
        a connection must reach the retired list, or it could be freed under the audio thread. */
    void reserveRetiredSlotLocked() { retiredConnections.reserve (retiredConnections.size() + 1); }

    void retireLocked (std::unique_ptr<Connection> connection, EndpointTermination reason)
    {
        if (connection == nullptr)
            return;

        connection->writer.deactivate (reason);
        retiredConnections.push_back (std::move (connection)); // cannot throw: room was reserved
    }

    std::unique_ptr<Connection> currentConnection;
    std::vector<std::unique_ptr<Connection>> retiredConnections;
    std::atomic<Connection*> activeConnection { nullptr };
    std::atomic<Connection*> audioThreadConnection { nullptr };
};

} // namespace tolv::bridge
