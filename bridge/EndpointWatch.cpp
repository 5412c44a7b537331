#include "EndpointWatch.h"

#include "EndpointRegistry.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

namespace velmoran::bridge
{

namespace
{
    int watchSharedMemory() noexcept
    {
        const int notifier = ::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        if (notifier >= 0 && ::inotify_add_watch (notifier, sharedMemoryFolder, IN_CREATE | IN_DELETE) < 0)
        {
            ::close (notifier);
            return -1;
        }

        return notifier;
    }
} // namespace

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

    ~Impl()
    {
        if (notifier >= 0)
            ::close (notifier);
    }

    /** Reads every waiting notice and says whether there were any; one about a ring of this
        namespace, or a lost one, opens the announcement window. A watch the system ended (its
        folder unmounted) gives way to looks on the clock. */
    bool readNotices() noexcept
    {
        alignas (inotify_event) char buffer[4096];
        bool any = false;

        while (notifier >= 0)
        {
            const auto length = ::read (notifier, buffer, sizeof buffer);
            if (length < 0 && errno == EINTR)
                continue;

            if (length <= 0)
            {
                if (length < 0 && errno != EAGAIN)
                    stopNotices();
                return any;
            }

            any = true;
            const bool tookAll = static_cast<std::size_t> (length) + sizeof (inotify_event) + NAME_MAX + 1 <= sizeof buffer;

            for (ssize_t offset = 0; offset < length;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (buffer + offset);
                offset += static_cast<ssize_t> (sizeof (inotify_event) + event->len);

                if ((event->mask & IN_IGNORED) != 0)
                    stopNotices();
                else if ((event->mask & IN_Q_OVERFLOW) != 0 || (event->len > 0 && concernsThisNamespace (event->name)))
                    lookingUntil = std::chrono::steady_clock::now() + announcementWindow;
            }

            // Room for one more notice was left: nothing else was waiting.
            if (tookAll)
                return any;
        }

        return any;
    }

    /** Most notices are of other programs' objects: a look at the name's start settles those. */
    bool concernsThisNamespace (const char* name) const
    {
        if (! std::string_view (name).starts_with (ringFilePrefix))
            return false;

        try
        {
            return isRingName ("/" + std::string (name));
        }
        catch (const std::exception&)
        {
            return true;    // better a few looks too many than a ring left unread
        }
    }

    void stopNotices() noexcept
    {
        ::close (notifier);
        notifier = -1;
    }

    /** The start of every ring's file name in this namespace: a ring name without its slash
        and its 12 digits. */
    static std::string ringFileNamePrefix()
    {
        constexpr std::size_t idDigits = 12;
        const auto name = ringName (std::string (idDigits, '0'));
        return name.substr (1, name.size() - 1 - idDigits);
    }

    RegistryHandle registry = openRegistry();
    const std::string ringFilePrefix = ringFileNamePrefix();
    std::array<SlotView, registrySlotCount> seen {};
    int notifier = watchSharedMemory();
    std::chrono::steady_clock::time_point lookingUntil = std::chrono::steady_clock::now() + announcementWindow;
    std::chrono::steady_clock::time_point noticesDue {};    // the notices are read no earlier than this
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

EndpointWatch::Rest EndpointWatch::rest() const noexcept
{
    const auto untilDue = impl->noticesDue - std::chrono::steady_clock::now();
    if (impl->notifier >= 0 && untilDue > Duration::zero())
        return { -1, untilDue };

    return { impl->notifier, std::nullopt };
}

std::optional<EndpointWatch::Duration> EndpointWatch::nextLook() noexcept
{
    // After notices, the next ones wait for the rest of the interval; after none, the first one
    // to come is read at once.
    if (const auto now = std::chrono::steady_clock::now(); now >= impl->noticesDue && impl->readNotices())
        impl->noticesDue = now + noticeInterval;

    if (impl->notifier < 0 || std::chrono::steady_clock::now() < impl->lookingUntil)
        return lookInterval;

    return std::nullopt;
}

} // namespace velmoran::bridge
