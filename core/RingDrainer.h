#pragma once

#include "SharedCaptureReader.h"

#include <cstddef>
#include <stop_token>
#include <thread>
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

private:
    std::vector<std::byte> bytes;
    std::size_t readOffset = 0;
};

/** Keeps every live ring drained while the capture worker is busy with slow file work
    (finalising a pass, rendering mixes, scanning storage): a ring holds well under a second
    of audio when the host uses small blocks, far less than a render of a long song takes.

    While a Scope lives, a helper thread moves every registered ring's packets into its
    backlog; the worker reads the backlog before the ring afterwards, so no packet is lost or
    reordered. Only the worker thread registers readers and opens scopes, and never while a
    scope is open; joining the helper hands the readers and backlogs back to the worker.
*/
class RingDrainer
{
public:
    class Scope
    {
    public:
        explicit Scope (RingDrainer& owner);
        ~Scope();

        Scope (const Scope&) = delete;
        Scope& operator= (const Scope&) = delete;

    private:
        RingDrainer& drainer;
        bool outermost;
    };

    void add (velmoran::bridge::SharedCaptureReader& reader, PacketBacklog& backlog);
    void remove (const velmoran::bridge::SharedCaptureReader& reader);

    /** Runs slow work with every ring kept drained. Scopes nest; only the outermost drains. */
    [[nodiscard]] Scope keepDrained() { return Scope (*this); }

private:
    void drainUntil (std::stop_token stopToken);

    std::vector<std::pair<velmoran::bridge::SharedCaptureReader*, PacketBacklog*>> rings;
    int depth = 0;
    std::jthread helper;
};

} // namespace tolv::studio
