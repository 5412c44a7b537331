#pragma once

#include "SharedCaptureReader.h"

#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>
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
        ring's pop throws for a corrupt ring. */
    bool next (velmoran::bridge::SharedCapturePacket& packet);

    /** Moves every pending packet of the ring into the backlog; false once the ring failed. */
    bool drainIntoBacklog (velmoran::bridge::SharedCapturePacket& scratch);

    /** The endpoint and its termination word never change under a reader's feet. */
    const velmoran::bridge::SharedCaptureReader& reader() const noexcept { return ring; }

private:
    std::mutex mutex;
    velmoran::bridge::SharedCaptureReader ring;
    PacketBacklog backlog;
    std::size_t backlogLimit;
    bool failed = false;
};

/** Keeps every live ring drained on a thread of its own. The capture worker does slow file
    work inline (storing a pass renders both mixes of a whole song, and writes can stall on a
    busy disk), while a ring holds well under a second of audio when the host uses small
    blocks: a ring that nobody drains drops packets. */
class RingDrainer
{
public:
    RingDrainer();
    ~RingDrainer();

    RingDrainer (const RingDrainer&) = delete;
    RingDrainer& operator= (const RingDrainer&) = delete;

    void add (DrainedRing& ring);
    void remove (DrainedRing& ring);

private:
    void run (std::stop_token stopToken);

    std::mutex listMutex;
    std::vector<DrainedRing*> rings;
    std::jthread helper;
};

} // namespace tolv::studio
