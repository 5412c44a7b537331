#include "ZibRequestCancellation.h"

#include <utility>

ZibRequestCancellation::Scope::Scope (ZibRequestCancellation& ownerToUse) : owner (ownerToUse) {}

ZibRequestCancellation::Scope::~Scope()
{
    const std::scoped_lock lock (owner.mutex);
    owner.current = nullptr;
}

bool ZibRequestCancellation::Scope::active() const
{
    return ! owner.isCancelled();
}

ZibRequestCancellation::Scope ZibRequestCancellation::enter (std::function<void()> cancelRequest)
{
    const std::scoped_lock lock (mutex);

    // A request that begins after the shut-down is cancelled before it can connect.
    if (cancelled)
        cancelRequest();
    else
        current = std::move (cancelRequest);

    return Scope (*this);
}

void ZibRequestCancellation::cancelAll()
{
    // The lock keeps the request object alive while it is cancelled: its Scope ends only after.
    const std::scoped_lock lock (mutex);
    cancelled = true;

    if (current)
        std::exchange (current, nullptr)();
}

bool ZibRequestCancellation::isCancelled() const
{
    const std::scoped_lock lock (mutex);
    return cancelled;
}
