#pragma once

// What the plug-in's audio callback does with each block: announce its capture connection, count
// the callback, and turn the host's transport into audio packets and timing events. Kept free of
// JUCE so that the audio path runs under the sanitizers and the allocation counter on its own.

#include "CaptureRecords.h"
#include "ConnectionExchange.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace tolv::bridge
{

/** What the host's play head says about one block; fields the host did not give are empty. */
struct HostPosition
{
    struct LoopPoints
    {
        double startPpq = 0.0;
        double endPpq = 0.0;
    };

    struct TimeSignature
    {
        int numerator = 4;
        int denominator = 4;
    };

    bool playing = false;
    bool recording = false;
    bool looping = false;
    std::optional<std::int64_t> timeInSamples;
    std::optional<double> ppqPosition;
    std::optional<double> lastBarStartPpq;
    std::optional<LoopPoints> loopPoints;
    std::optional<double> bpm;
    std::optional<TimeSignature> timeSignature;
};

/** One block as the host hands it over; the audio path only reads it. */
struct AudioBlockView
{
    const float* const* channels = nullptr;
    int numChannels = 0;
    std::uint32_t numFrames = 0;
    double sampleRate = 0.0;
    bool offline = false;
};

/** The audio thread's side of the plug-in. Connection must have a member `writer` with
    reportAudioCallback, a member `publisher` with publish and publishEvent, and a member
    `serial` that numbers connections uniquely: a new connection is recognised by its serial,
    since a new one may be allocated where a freed one lived. Only process touches the state
    below, except endPass, which prepare and release call while no callback runs. */
template <typename Connection>
class BridgeAudioPath
{
public:
    explicit BridgeAudioPath (ConnectionExchange<Connection>& exchangeToUse) noexcept
        : exchange (exchangeToUse)
    {
    }

    /** One audio callback. readPosition () → std::optional<HostPosition> asks the host's play
        head; it is called only while a connection exists. Takes no lock and allocates nothing. */
    template <typename PositionReader>
    void process (const AudioBlockView& block, PositionReader&& readPosition)
    {
        const Announcement announcement { exchange };
        auto* const connection = announcement.connection;

        if (connection == nullptr)
            return;

        if (connection->serial != lastConnectionSerial)
        {
            lastConnectionSerial = connection->serial;
            tempoKnown = false;
            idleSnapshotValid = false;
        }

        const std::optional<HostPosition> position = readPosition();
        const bool playing = position.has_value() && position->playing;
        const bool hasSamplePosition = position.has_value() && position->timeInSamples.has_value();
        const bool stereo = block.numChannels == 2;

        connection->writer.reportAudioCallback (playing, block.offline, stereo, hasSamplePosition);

        if (block.offline || ! stereo)
            return;

        auto frame = transportFrameFor (position, block.sampleRate);

        if (playing && hasSamplePosition)
            publishAudio (*connection, block, frame, *position);
        else if (playing)
            endPassWithoutPosition (*connection, frame);
        else
            sendIdleTimingIfDue (*connection, frame);
    }

    /** The next block starts a new pass: prepare and release call this between callbacks. */
    void endPass() noexcept { wasPlaying = false; }

private:
    using TransportFrame = velmoran::bridge::TransportFrame;

    /** The hazard-slot announcement of one callback, withdrawn however the callback ends. */
    struct Announcement
    {
        explicit Announcement (ConnectionExchange<Connection>& exchangeIn) noexcept
            : owner (exchangeIn), connection (exchangeIn.announce())
        {
        }

        ~Announcement() { owner.withdraw(); }

        Announcement (const Announcement&) = delete;
        Announcement& operator= (const Announcement&) = delete;

        ConnectionExchange<Connection>& owner;
        Connection* const connection;
    };

    /** The frame of this block: what the host gave, with the last valid tempo and meter. */
    TransportFrame transportFrameFor (const std::optional<HostPosition>& position, double sampleRate)
    {
        TransportFrame frame {};
        frame.sampleRate = sampleRate;

        if (position.has_value())
        {
            frame.timeInSamples = position->timeInSamples.value_or (0);
            frame.ppqPosition = position->ppqPosition.value_or (0.0);
            frame.lastBarStartPpq = position->lastBarStartPpq.value_or (0.0);

            if (position->loopPoints.has_value())
            {
                frame.loopStartPpq = position->loopPoints->startPpq;
                frame.loopEndPpq = position->loopPoints->endPpq;
            }

            if (position->bpm.has_value() && std::isfinite (*position->bpm) && *position->bpm > 0.0)
            {
                lastBpm = *position->bpm;
                tempoKnown = true;
            }

            if (position->timeSignature.has_value() && position->timeSignature->numerator >= 1
                && position->timeSignature->denominator >= 1)
            {
                lastNumerator = position->timeSignature->numerator;
                lastDenominator = position->timeSignature->denominator;
            }
        }

        frame.bpm = lastBpm;
        frame.numerator = lastNumerator;
        frame.denominator = lastDenominator;
        return frame;
    }

    void publishAudio (Connection& connection, const AudioBlockView& block, TransportFrame frame, const HostPosition& position)
    {
        namespace Flags = velmoran::bridge::TransportFlags;
        frame.flags = Flags::Playing | (position.recording ? Flags::Recording : 0u) | (position.looping ? Flags::Looping : 0u);
        connection.publisher.publish (block.channels[0], block.channels[1], block.numFrames, frame);
        wasPlaying = true;
        idleSnapshotValid = false;
    }

    /** Playing, but the host lost its sample position: the pass ends once, with a lone event. */
    void endPassWithoutPosition (Connection& connection, TransportFrame frame)
    {
        if (wasPlaying)
        {
            frame.flags = velmoran::bridge::TransportFlags::PlayingWithoutPosition;
            connection.publisher.publishEvent (frame);
        }

        wasPlaying = false;
    }

    /** Stopped: one event right after a pass, then only when a known tempo or the meter change. */
    void sendIdleTimingIfDue (Connection& connection, const TransportFrame& frame)
    {
        const bool changed = ! idleSnapshotValid || std::abs (lastBpm - idleBpm) >= 0.0001
                          || lastNumerator != idleNumerator || lastDenominator != idleDenominator;

        if (wasPlaying || (tempoKnown && changed))
        {
            connection.publisher.publishEvent (frame);

            if (tempoKnown)
            {
                idleBpm = lastBpm;
                idleNumerator = lastNumerator;
                idleDenominator = lastDenominator;
                idleSnapshotValid = true;
            }
        }

        wasPlaying = false;
    }

    ConnectionExchange<Connection>& exchange;
    bool wasPlaying = false;
    std::uint64_t lastConnectionSerial = 0;
    bool tempoKnown = false;
    bool idleSnapshotValid = false;
    double lastBpm = 120.0;
    double idleBpm = 0.0;
    int lastNumerator = 4;
    int lastDenominator = 4;
    int idleNumerator = 0;
    int idleDenominator = 0;
};

} // namespace tolv::bridge
