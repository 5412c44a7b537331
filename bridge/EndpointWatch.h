#pragma once

#include <array>
#include <memory>

namespace velmoran::bridge
{

/** Notices at little cost when plug-in endpoints come or go, so that a new ring is read long
    before it fills: a look at the registry's slots, without the checks and clean-up of a full
    discovery (which still decides what is live). */
class EndpointWatch
{
public:
    /** Opens the registry, creating it when no process has yet; throws std::runtime_error. */
    EndpointWatch();
    ~EndpointWatch();

    EndpointWatch (const EndpointWatch&) = delete;
    EndpointWatch& operator= (const EndpointWatch&) = delete;

    /** True when the announced endpoints differ from those of the previous call (the first
        call compares with an empty registry). */
    bool changed() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace velmoran::bridge
