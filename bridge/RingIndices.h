#pragma once

// The index arithmetic of a single-producer, single-consumer ring, shared by both ends of a
// capture ring. Transport-internal.

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace velmoran::bridge
{

/**
    One end's view of the two indices of a ring with SlotCount slots. Both indices count the
    packets ever stored and taken and only grow; packet i lives in slot i mod SlotCount, and the
    pending packets are readIndex to writeIndex - 1.

    The hand-off is ordered by the indices alone: the producer fills a slot, then publishes the
    write index with release; the consumer acquires the write index before it copies a slot,
    then publishes the read index with release; the producer acquires the read index before it
    reuses a slot. Each end keeps the last value of the other end's index it loaded and loads the
    shared one again only when its copy shows the ring full (producer) or empty (consumer), so
    the cache line the other end writes is read rarely.

    The indices are shared between processes, so their atomic operations must never fall back
    to a lock.
*/
template <std::uint64_t SlotCount>
class RingIndices
{
public:
    static_assert (std::atomic_ref<std::uint64_t>::is_always_lock_free, "ring indices are shared between processes");
    static_assert (SlotCount > 0 && (SlotCount & (SlotCount - 1)) == 0, "indices wrap at 2^64, so the slot count divides it");

    /** The read index is where both ends' copies start: a lower bound of it for the producer,
        and for the consumer a value that shows the ring empty until it loads the write index. */
    RingIndices (std::uint64_t& writeIndexWord, std::uint64_t& readIndexWord) noexcept
        : writeIndex (writeIndexWord), readIndex (readIndexWord), knownOther (readIndex.load (std::memory_order_acquire))
    {
    }

    /** Producer: the slot to fill next, or nothing when the ring is full. */
    std::optional<std::uint64_t> slotToFill() noexcept
    {
        // Only this end writes writeIndex, so its own value needs no ordering.
        const auto write = writeIndex.load (std::memory_order_relaxed);

        // readIndex only grows: a stale copy that shows room is still right.
        if (write - knownOther >= SlotCount)
        {
            knownOther = readIndex.load (std::memory_order_acquire);
            if (write - knownOther >= SlotCount)
                return std::nullopt;
        }

        return write % SlotCount;
    }

    /** Producer: makes the slot just filled visible to the consumer. */
    void publishFilled() noexcept
    {
        writeIndex.store (writeIndex.load (std::memory_order_relaxed) + 1, std::memory_order_release);
    }

    /** Consumer: the slot of the oldest pending packet, or nothing when none is pending. The
        other process's index is checked, never trusted: more than a ring's worth of pending
        packets, or a write index behind the read index, means the slots no longer hold what
        the indices claim, and throws std::runtime_error "TOLV capture channel is corrupt". */
    std::optional<std::uint64_t> slotToTake()
    {
        const auto read = readIndex.load (std::memory_order_relaxed);
        auto pending = knownOther - read;

        if (pending == 0 || pending > SlotCount)
        {
            knownOther = writeIndex.load (std::memory_order_acquire);
            pending = knownOther - read;

            if (pending == 0)
                return std::nullopt;

            if (pending > SlotCount)
                throw std::runtime_error ("TOLV capture channel is corrupt");
        }

        return read % SlotCount;
    }

    /** Consumer: gives the slot just copied back to the producer. */
    void releaseTaken() noexcept
    {
        readIndex.store (readIndex.load (std::memory_order_relaxed) + 1, std::memory_order_release);
    }

private:
    std::atomic_ref<std::uint64_t> writeIndex;
    std::atomic_ref<std::uint64_t> readIndex;
    std::uint64_t knownOther;    // the other end's index as last loaded
};

} // namespace velmoran::bridge
