#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>

namespace velmoran::bridge
{

/** Notices at little cost when plug-in endpoints come or go, so that a new ring is read long
    before it fills: a look at the registry's slots, without the checks and clean-up of a full
    discovery (which still decides what is live).

    It also says when a look is worth making, so that a studio with no plug-in sleeps: a plug-in
    makes its ring just before it announces it and removes it after it left, and the system tells
    of every object made or removed in shared memory. */
class EndpointWatch
{
public:
    using Duration = std::chrono::steady_clock::duration;

    /** How often the registry is looked at while an announcement may be on its way: the smallest
        ring (128 blocks of 64 frames at 192 kHz) holds about 40 ms, at 48 kHz 170 ms. */
    static constexpr Duration lookInterval = std::chrono::milliseconds (10);

    /** How long after a ring of this namespace came or went an announcement may still follow:
        the plug-in claims its slot right after it made its ring, unless its thread is held up. */
    static constexpr Duration announcementWindow = std::chrono::seconds (1);

    /** Opens the registry, creating it when no process has yet; throws std::runtime_error. */
    EndpointWatch();
    ~EndpointWatch();

    EndpointWatch (const EndpointWatch&) = delete;
    EndpointWatch& operator= (const EndpointWatch&) = delete;

    /** True when the announced endpoints differ from those of the previous call (the first
        call compares with an empty registry). */
    bool changed() noexcept;

    /** How often notices are read at most. Every program's objects in shared memory are noticed,
        and a busy program (a browser, a test suite) makes hundreds a second: read together, they
        cost the caller no more than the looks on the clock that the notices replaced, and a ring's
        notice waits no longer than the look interval. */
    static constexpr Duration noticeInterval = lookInterval;

    /** How the caller sleeps until it asks nextLook() again: on noticeDescriptor (readable when a
        ring of any namespace may have been made or removed) for as long as it likes, or, for the
        rest of the notice interval after a read that found notices, without it. The descriptor is -1 when the system gives no such notices, and then
        nextLook() always asks for the look interval. */
    struct Rest
    {
        int noticeDescriptor = -1;
        std::optional<Duration> longest;
    };

    Rest rest() const noexcept;

    /** Reads the notices waiting on the descriptor when they are due, then says whether the
        registry needs a look now and how long it may be left without one after that: the look
        interval within the announcement window of a notice (and of the watch's start, which may
        have missed one), or without notices; otherwise nothing, until the descriptor turns
        readable. Notices of other objects (any program's) wake the caller for this answer only. */
    std::optional<Duration> nextLook() noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace velmoran::bridge
