#include "EndpointWatch.h"

#include "EndpointRegistry.h"

#include <atomic>
#include <cstring>

namespace velmoran::bridge
{

struct EndpointWatch::Impl
{
    /** What identifies one slot's endpoint: its state and, while active, its channel name. */
    struct SlotView
    {
        std::uint32_t state = SlotState::Free;
        char channelName[channelNameCapacity] {};

        bool operator== (const SlotView& other) const noexcept
        {
            return state == other.state && std::memcmp (channelName, other.channelName, sizeof channelName) == 0;
        }
    };

    RegistryHandle registry = openRegistry();
    std::array<SlotView, registrySlotCount> seen {};
};

EndpointWatch::EndpointWatch() : impl (std::make_unique<Impl>()) {}
EndpointWatch::~EndpointWatch() = default;

bool EndpointWatch::changed() noexcept
{
    bool differs = false;

    for (std::size_t i = 0; i < registrySlotCount; ++i)
    {
        auto& slot = impl->registry.registry->slots[i];
        Impl::SlotView view;
        view.state = std::atomic_ref<std::uint32_t> (slot.state).load (std::memory_order_acquire);

        // An active slot's name was written before its state was published and stays as it is
        // until the slot is freed.
        if (view.state == SlotState::Active)
            std::memcpy (view.channelName, slot.channelName, sizeof view.channelName);

        if (! (view == impl->seen[i]))
        {
            impl->seen[i] = view;
            differs = true;
        }
    }

    return differs;
}

} // namespace velmoran::bridge
