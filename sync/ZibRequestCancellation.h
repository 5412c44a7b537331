#pragma once

// Lets the service's destructor abort the one network request its thread is waiting on, so that
// shutting down never waits for a request that cannot end.

#include <functional>
#include <mutex>

class ZibRequestCancellation
{
public:
    /** While alive, a cancelAll() calls the request's cancel function (at most once). */
    class Scope
    {
    public:
        ~Scope();
        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;

        /** False when the service is shutting down: the request was cancelled before it began. */
        bool active() const;

    private:
        friend class ZibRequestCancellation;
        explicit Scope (ZibRequestCancellation& ownerToUse);
        ZibRequestCancellation& owner;
    };

    /** Registers the request about to start. Usage, on the sync thread:
            juce::WebInputStream stream (url, usePost);
            const auto scope = cancellation.enter ([&stream] { stream.cancel(); });
            if (! scope.active()) return failure;
            stream.connect (nullptr);
        Only one request is registered at a time.
    */
    [[nodiscard]] Scope enter (std::function<void()> cancelRequest);

    /** Cancels the registered request, now and any registered later; called once, at shut-down. */
    void cancelAll();

    /** True once cancelAll() was called; a transfer's progress callback polls it. */
    bool isCancelled() const;

private:
    mutable std::mutex mutex;
    std::function<void()> current;
    bool cancelled = false;
};
