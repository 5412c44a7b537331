/*
 * A helper thread keeps shared capture rings from filling while the worker is slow: it moves each
 * ring's packets into a backlog held by that ring's DrainedRing, and the worker's
 * DrainedRing::next reads that backlog before the ring itself, so packet order is kept. The helper
 * holds listMutex except while it rests or runs the announcement callback, so add, remove and
 * attach wait for a pass over the rings to end. When the endpoint watch reports a change, readers
 * for new endpoints are opened ahead of the worker, and attach later hands them over. Between
 * passes it sleeps on an eventfd doorbell for a time set by how fast the rings filled.
 */
#include "RingDrainer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace tolv::studio
{

using velmoran::bridge::CaptureEndpoint;
using velmoran::bridge::SharedCaptureReader;
using velmoran::bridge::SharedCapturePacket;

namespace
{

/** A backlog emptied after a burst keeps at most this much memory. */
constexpr std::size_t kRetainedBacklogBytes = std::size_t (1) << 20;

int openDoorbell()
{
    // Non-blocking, so a wake never blocks even when the counter is full, and the counter sums
    // every wake until one read clears it.
    const int doorbell = ::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (doorbell < 0)
        throw std::system_error (errno, std::generic_category(), "Unable to start reading the capture rings");

    return doorbell;
}

} // namespace

// Each packet is stored at its in-use size only, so the backlog holds packets of different lengths
// back to back.
void PacketBacklog::push (const SharedCapturePacket& packet)
{
    // While the worker pops and the drainer pushes, the backlog may never run empty: the
    // packets already popped are dropped from the front once they make up half of it.
    if (readOffset > 0 && readOffset >= bytes.size() / 2)
    {
        // For example, with 800 KiB stored and 500 KiB already popped, the first 500 KiB are
        // erased and reading starts again at the front.
        bytes.erase (bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t> (readOffset));
        readOffset = 0;
    }

    // Only the header and the frames in use are copied, so a short packet takes fewer bytes than a
    // full one.
    const auto size = velmoran::bridge::packetBytesInUse<velmoran::bridge::framesPerPacket> (packet.frameCount);
    const auto* first = reinterpret_cast<const std::byte*> (&packet);
    bytes.insert (bytes.end(), first, first + size);
}

bool PacketBacklog::pop (SharedCapturePacket& packet)
{
    if (empty())
        return false;

    auto* target = reinterpret_cast<std::byte*> (&packet);
    // The header comes first because its frameCount gives the length of the rest; the target must
    // have room for a full packet.
    std::memcpy (target, bytes.data() + readOffset, velmoran::bridge::packetHeaderSize);

    const auto size = velmoran::bridge::packetBytesInUse<velmoran::bridge::framesPerPacket> (packet.frameCount);
    std::memcpy (target + velmoran::bridge::packetHeaderSize,
                 bytes.data() + readOffset + velmoran::bridge::packetHeaderSize,
                 size - velmoran::bridge::packetHeaderSize);
    readOffset += size;

    if (empty())
    {
        // Dropping the buffer gives back what a burst took; a smaller one is kept, which saves
        // reallocating it on the next push.
        if (bytes.capacity() > kRetainedBacklogBytes)
            std::vector<std::byte>().swap (bytes);

        bytes.clear();
        readOffset = 0;
    }

    return true;
}

//==============================================================================
DrainedRing::DrainedRing (velmoran::bridge::SharedCaptureReader readerToUse, std::size_t backlogLimitBytes)
    : ring (std::move (readerToUse)), backlogLimit (backlogLimitBytes)
{
}

bool DrainedRing::next (SharedCapturePacket& packet)
{
    // Only next touches taken, so it is popped without the lock, which is taken only once taken
    // runs dry.
    if (taken.pop (packet))
        return true;

    const std::lock_guard lock (mutex);
    if (! backlog.empty())
    {
        // Taken is empty here, so the swap hands the worker every backlogged packet in order and
        // leaves the drainer an empty buffer to fill.
        taken.swap (backlog);
        return taken.pop (packet);
    }

    // The ring is read directly only when both backlogs are empty, so no packet overtakes one
    // still held in a backlog.
    return ring.tryPop (packet);
}

std::size_t DrainedRing::drainIntoBacklog (SharedCapturePacket& scratch)
{
    const std::lock_guard lock (mutex);
    std::size_t moved = 0;
    // Once the ring has failed, the drainer stops reading it and leaves the error to the worker.
    if (failed)
        return moved;

    try
    {
        // At the limit the packets stay in the ring, so the backlog's memory stays near
        // backlogLimit.
        while (backlog.pendingBytes() < backlogLimit && ring.tryPop (scratch))
        {
            backlog.push (scratch);
            ++moved;
        }
    }
    catch (const std::exception&)
    {
        // A corrupt ring: the worker's own pop meets the same error and drops the endpoint.
        failed = true;
    }

    return moved;
}

//==============================================================================
RingDrainer::RingDrainer() : RingDrainer (nullptr)
{
}

RingDrainer::RingDrainer (std::function<void()> onAnnouncement)
    : announced (std::move (onAnnouncement)),
      doorbell (openDoorbell()),
      helper ([this] (std::stop_token stopToken) { run (stopToken); })
{
}

RingDrainer::~RingDrainer()
{
    // The wake makes a rest with a long or no timeout return at once; the join comes before the
    // close, so the thread never polls a closed descriptor.
    helper.request_stop();
    wake();
    helper.join();
    ::close (doorbell);
}

void RingDrainer::wake() noexcept
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write (doorbell, &one, sizeof one);    // full only when woken already
}

void RingDrainer::rest (std::optional<Duration> duration, const velmoran::bridge::EndpointWatch::Rest& watchRest)
{
    // The watch's longest rest caps the sleep; with neither value set, ppoll waits until the
    // doorbell rings or the watch gives notice.
    if (watchRest.longest)
        duration = std::min (duration.value_or (*watchRest.longest), *watchRest.longest);

    pollfd descriptors[] = { { doorbell, POLLIN, 0 }, { watchRest.noticeDescriptor, POLLIN, 0 } };
    timespec timeout {};
    if (duration)
    {
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds> (*duration).count();
        // For example, 2.5 ms becomes 0 seconds and 2,500,000 nanoseconds.
        timeout.tv_sec = static_cast<time_t> (nanoseconds / 1'000'000'000);
        timeout.tv_nsec = static_cast<long> (nanoseconds % 1'000'000'000);
    }

    // A negative descriptor is left out by poll itself.
    ::ppoll (descriptors, 2, duration ? &timeout : nullptr, nullptr);
    wakeCount.fetch_add (1, std::memory_order_relaxed);

    std::uint64_t wakes = 0;
    // Reading clears the counter so the next ppoll waits again.
    if ((descriptors[0].revents & POLLIN) != 0)
        [[maybe_unused]] const auto taken = ::read (doorbell, &wakes, sizeof wakes);
}

void RingDrainer::add (DrainedRing& ring)
{
    const std::lock_guard lock (listMutex);
    addLocked (ring);
}

void RingDrainer::addLocked (DrainedRing& ring)
{
    rings.push_back ({ &ring, std::chrono::steady_clock::now() });
    wake();
}

void RingDrainer::remove (DrainedRing& ring)
{
    const std::lock_guard lock (listMutex);
    std::erase_if (rings, [&ring] (const WatchedRing& watched) { return watched.ring == &ring; });
}

std::unique_ptr<DrainedRing> RingDrainer::attach (const CaptureEndpoint& endpoint)
{
    // Under the lock, so that the ring never gets a second reader from the drainer's thread.
    const std::lock_guard lock (listMutex);
    // A ring the drainer opened ahead is handed over rather than opened again.
    const auto found = std::find_if (ahead.begin(), ahead.end(), [&] (const auto& ring)
                                     { return ring->reader().endpoint().channelName == endpoint.channelName; });
    if (found != ahead.end())
    {
        auto ring = std::move (*found);
        ahead.erase (found);
        return ring;
    }

    auto ring = std::make_unique<DrainedRing> (SharedCaptureReader (endpoint));
    addLocked (*ring);
    return ring;
}

std::vector<CaptureEndpoint> RingDrainer::attachedAhead() const
{
    const std::lock_guard lock (listMutex);
    std::vector<CaptureEndpoint> endpoints;
    for (const auto& ring : ahead)
        endpoints.push_back (ring->reader().endpoint());

    return endpoints;
}

// Called with listMutex held, from attachAnnounced.
bool RingDrainer::drains (const std::string& channel) const
{
    return std::any_of (rings.begin(), rings.end(), [&] (const WatchedRing& watched)
                        { return watched.ring->reader().endpoint().channelName == channel; });
}

void RingDrainer::attachAnnounced()
{
    std::vector<CaptureEndpoint> live;
    try
    {
        live = SharedCaptureReader::discover();
    }
    catch (const std::exception&)
    {
        return;    // the worker's own discovery meets and reports the same failure
    }

    std::unordered_set<std::string> liveChannels;
    for (const auto& endpoint : live)
    {
        liveChannels.insert (endpoint.channelName);
        // A channel refused once is not retried while it stays announced.
        if (drains (endpoint.channelName) || refused.contains (endpoint.channelName))
            continue;

        try
        {
            ahead.push_back (std::make_unique<DrainedRing> (SharedCaptureReader (endpoint)));
            addLocked (*ahead.back());
        }
        catch (const std::exception&)
        {
            // Not tried again here: the worker opens it when it sets the endpoint up, and
            // reports why it cannot.
            refused.insert (endpoint.channelName);
        }
    }

    // A refused channel that has gone is forgotten, so if it is announced again it is tried once
    // more.
    std::erase_if (refused, [&] (const std::string& channel) { return ! liveChannels.contains (channel); });
}

RingDrainer::Duration RingDrainer::nextLookAfter (std::size_t packetsMoved, Duration since) noexcept
{
    constexpr auto halfRing = static_cast<std::size_t> (velmoran::bridge::ringSlotCount / 2);
    if (packetsMoved == 0)
        return longestSleep;

    // For example, if half the ring were 128 slots and 32 packets came in 10 ms, the next look
    // falls 40 ms later, clamped between shortestSleep and longestSleep.
    const auto untilHalfFull = since * static_cast<Duration::rep> (halfRing) / static_cast<Duration::rep> (packetsMoved);
    return std::clamp (untilHalfFull, shortestSleep, longestSleep);
}

RingDrainer::Duration RingDrainer::drainAll (SharedCapturePacket& scratch)
{
    auto sleep = longestSleep;
    for (auto& watched : rings)
    {
        const auto moved = watched.ring->drainIntoBacklog (scratch);
        const auto now = std::chrono::steady_clock::now();
        // The busiest ring sets the sleep for all of them.
        sleep = std::min (sleep, nextLookAfter (moved, now - watched.lastLook));
        watched.lastLook = now;
    }

    return sleep;
}

void RingDrainer::run (std::stop_token stopToken)
{
    // Without the watch, new endpoints are still found by the worker's periodic discovery.
    std::optional<velmoran::bridge::EndpointWatch> watch;
    if (announced)
    {
        try
        {
            watch.emplace();
        }
        catch (const std::exception&)
        {
        }
    }

    // Heap-held: a packet is 16 KiB, more than a helper thread's stack should carry.
    auto scratch = std::make_unique<SharedCapturePacket>();
    std::unique_lock lock (listMutex);

    while (! stopToken.stop_requested())
    {
        const auto look = watch ? watch->nextLook() : std::nullopt;
        if (look)
        {
            looks.fetch_add (1, std::memory_order_relaxed);
            if (watch->changed())
            {
                attachAnnounced();
                // The lock is released during the callback so that it can call attach or remove
                // without deadlock.
                lock.unlock();
                announced();
                lock.lock();
            }
        }

        // With no ring to read, only the registry may need looking at.
        auto next = rings.empty() ? std::nullopt : std::optional (drainAll (*scratch));
        // A due watch look shortens the sleep to its own time.
        if (look)
            next = std::min (next.value_or (*look), *look);

        lock.unlock();
        rest (next, watch ? watch->rest() : velmoran::bridge::EndpointWatch::Rest {});
        lock.lock();
    }
}

} // namespace tolv::studio
