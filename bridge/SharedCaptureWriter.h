#pragma once

#include "CaptureRecords.h"
#include "TransportErrors.h"

#include <memory>
#include <string>

namespace velmoran::bridge
{

/**
    The plug-in's end of one capture endpoint.

    Construction creates the endpoint's ring and announces it in the registry; destruction ends
    the endpoint (Disconnected unless a reason was already recorded) and removes the ring.
    tryPush and reportAudioCallback are real-time safe (no lock, allocation or system call) and
    run on the audio thread; everything else runs on the message thread. deactivate may run while
    the audio thread is still pushing.
*/
class SharedCaptureWriter
{
public:
    /** Throws std::invalid_argument for a bad runtime id or too long metadata,
        RegistryHeldByAnotherUser when another user's object has taken the registry's name, and
        std::runtime_error when the shared memory cannot be set up for another reason. */
    SharedCaptureWriter (ProjectId projectId,
                         std::string runtimeInstanceId,
                         std::string displayName,
                         std::string creationDate);
    ~SharedCaptureWriter();

    SharedCaptureWriter (SharedCaptureWriter&&) noexcept;
    SharedCaptureWriter& operator= (SharedCaptureWriter&&) noexcept;

    /** Stores the packet, or returns false and counts a drop when the ring is full. */
    bool tryPush (const CapturePacket<framesPerPacket>& packet) noexcept;

    /** Counts one audio callback in the ring's health counters. */
    void reportAudioCallback (bool playing, bool offline, bool stereo, bool hasSamplePosition) noexcept;

    /** Ends the endpoint with a reason (the first one recorded stays) and frees its registry slot. */
    void deactivate (EndpointTermination reason) noexcept;

    const std::string& channelName() const noexcept;
    std::uint64_t droppedPacketCount() const noexcept;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace velmoran::bridge
