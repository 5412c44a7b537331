#pragma once

#include "CaptureRing.h"
#include "EndpointWatch.h"
#include "SharedCaptureReader.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tolv::studio
{

/** Packets taken out of a ring ahead of time, kept in arrival order. Each holds only the
    bytes in use (header and its frames), so a long backlog of small blocks stays small. */
class PacketBacklog
{
public:
    void push (const velmoran::bridge::SharedCapturePacket& packet);

    /** Moves the oldest packet into the buffer; false when the backlog is empty. */
    bool pop (velmoran::bridge::SharedCapturePacket& packet);

    bool empty() const noexcept { return readOffset == bytes.size(); }

    void swap (PacketBacklog& other) noexcept
    {
        bytes.swap (other.bytes);
        std::swap (readOffset, other.readOffset);
    }

    /** Bytes of the packets not yet popped. */
    std::size_t pendingBytes() const noexcept { return bytes.size() - readOffset; }

private:
    std::vector<std::byte> bytes;
    std::size_t readOffset = 0;
};

/** One endpoint's ring together with the packets already taken out of it. Its reader and
    backlog are used under its own lock, so the ring keeps exactly one consumer at a time.

    The backlog stops growing at its limit: a worker that stays behind for longer than that
    (a disk that stalls for minutes) leaves the rest in the ring, which drops what it cannot
    hold, as it would without a drainer, instead of using up the studio's memory. */
class DrainedRing
{
public:
    /** About a minute of 48 kHz audio in the smallest host blocks. */
    static constexpr std::size_t defaultBacklogLimit = std::size_t (32) << 20;

    explicit DrainedRing (velmoran::bridge::SharedCaptureReader readerToUse,
                          std::size_t backlogLimitBytes = defaultBacklogLimit);

    /** The next packet in arrival order: the backlog first, then the ring. Throws what the
        ring's pop throws for a corrupt ring. Only one thread may take packets. The backlog is
        taken over whole under the lock, so its packets cost no lock each. */
    bool next (velmoran::bridge::SharedCapturePacket& packet);

    /** Moves every pending packet of the ring into the backlog and returns how many it moved;
        none once the ring failed. */
    std::size_t drainIntoBacklog (velmoran::bridge::SharedCapturePacket& scratch);

    /** The endpoint and its termination word never change under a reader's feet. */
    const velmoran::bridge::SharedCaptureReader& reader() const noexcept { return ring; }

private:
    std::mutex mutex;
    velmoran::bridge::SharedCaptureReader ring;
    PacketBacklog backlog;
    PacketBacklog taken;    // the backlog as the taking thread took it over; that thread's alone
    std::size_t backlogLimit;
    bool failed = false;
};

/** Keeps every live ring drained on a thread of its own. The capture worker does slow file
    work inline (storing a pass renders mixes, and writes can stall on a busy disk), while a
    ring holds well under a second of audio when the host uses small blocks: a ring that
    nobody drains drops packets.

    It looks as rarely as the rings allow: after each look it sleeps until the busiest ring,
    at the rate it filled since the previous look, would be half full, and never longer than
    a ring of the smallest host blocks at the highest rates takes to fill.

    A drainer that attaches endpoints also watches the registry itself and reads the ring of
    every endpoint a plug-in announces within about ten milliseconds, whatever the worker is
    doing meanwhile; the worker takes the ring over when it sets the endpoint up. With no ring to
    read and no plug-in coming or going it sleeps until the system tells of a new ring, and
    however many objects other programs make in shared memory, it wakes for them at most as
    often as it would look on the clock. */
class RingDrainer
{
public:
    using Duration = std::chrono::steady_clock::duration;

    /** Drains only the rings it is given. */
    RingDrainer();

    /** Also attaches the ring of every endpoint that plug-ins announce, and calls
        onAnnouncement on its own thread whenever the announced endpoints changed. */
    explicit RingDrainer (std::function<void()> onAnnouncement);

    ~RingDrainer();

    RingDrainer (const RingDrainer&) = delete;
    RingDrainer& operator= (const RingDrainer&) = delete;

    void add (DrainedRing& ring);
    void remove (DrainedRing& ring);

    /** The drained ring of the endpoint: the one attached ahead of the caller, or one opened
        now. It stays drained until it is removed. Throws what opening the ring throws. */
    std::unique_ptr<DrainedRing> attach (const velmoran::bridge::CaptureEndpoint& endpoint);

    /** The endpoints whose rings were attached ahead and not yet taken over by attach. */
    std::vector<velmoran::bridge::CaptureEndpoint> attachedAhead() const;

    /** How often it has looked at the registry for endpoints that came or went. */
    long registryLooks() const noexcept { return looks.load (std::memory_order_relaxed); }

    /** How often it has woken from a sleep, for whatever reason. */
    long wakeUps() const noexcept { return wakeCount.load (std::memory_order_relaxed); }

    /** The longest sleep: 128 slots last this long at 16,000 packets a second (16-frame blocks at 192 kHz, or 32-frame blocks at 384 kHz, published without pause). */
    static constexpr Duration longestSleep = std::chrono::milliseconds (8);
    static constexpr Duration shortestSleep = std::chrono::microseconds (250);

    /** How long a ring that received this many packets in this time may be left alone. */
    static Duration nextLookAfter (std::size_t packetsMoved, Duration since) noexcept;

private:
    struct WatchedRing
    {
        DrainedRing* ring = nullptr;
        std::chrono::steady_clock::time_point lastLook;
    };

    void run (std::stop_token stopToken);
    void rest (std::optional<Duration> duration, const velmoran::bridge::EndpointWatch::Rest& watchRest);
    void wake() noexcept;
    Duration drainAll (velmoran::bridge::SharedCapturePacket& scratch);
    void attachAnnounced();
    bool drains (const std::string& channel) const;
    void addLocked (DrainedRing& ring);

    std::function<void()> announced;
    std::atomic<long> looks { 0 };
    std::atomic<long> wakeCount { 0 };
    mutable std::mutex listMutex;
    int doorbell;    // wakes the drainer when a ring is added and to stop: it may sleep with no end
    std::vector<WatchedRing> rings;
    std::vector<std::unique_ptr<DrainedRing>> ahead;    // attached here, not yet taken over
    std::unordered_set<std::string> refused;            // channels whose ring could not be opened here
    std::jthread helper;
};

} // namespace tolv::studio
