/*
 * Builds the capture packets of a host playing at 4800 Hz, 240 bpm and 4/4, and a fixture that
 * feeds them to a PassTracker one block at a time. The fixture owns a temporary library, the
 * song's folder, a storage guard and the run's MixUpdater, and it records each activity the
 * tracker reports. Host reuses one packet, so each call overwrites what the previous call
 * returned. Host numbers every packet from its public sequence, and tests skip a value to make a
 * gap. contentOf reads back a whole file through an open descriptor.
 */
#pragma once

// The pass tracker on its own, fed packets in the test's process: a host that plays at 4800 Hz
// and a fixture with a library, a storage guard and the services of one capture run.

#include "CaptureTestSupport.h"

#include "MixUpdater.h"
#include "PassTracker.h"
#include "SongFolders.h"

#include <unistd.h>

namespace tolv::studio::test
{

namespace fs = std::filesystem;
using velmoran::bridge::SharedCapturePacket;
using Clock = PassTracker::Clock;

// 4800 Hz at 240 bpm in 4/4: one bar is 4800 frames.
constexpr std::int64_t bar = 4800;
constexpr velmoran::bridge::ProjectId songId { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };

/** Builds the packets of a host that plays at 4800 Hz, 240 bpm, 4/4 with exact positions. */
class Host
{
public:
    // Frame i takes the playerSample values of the seed, timeline frame position + i and channels
    // 0 and 1, stored interleaved at 2*i and 2*i+1.
    const SharedCapturePacket& playing (std::int64_t position, std::uint32_t frames, int seed)
    {
        next (frames, position, true);
        for (std::uint32_t i = 0; i < frames; ++i)
        {
            packet->samples[2 * i] = playerSample (seed, position + i, 0);
            packet->samples[2 * i + 1] = playerSample (seed, position + i, 1);
        }
        // A caller that needs the packet after the next call must copy it.
        return *packet;
    }

    // The packet has no frames, position 0 and no Playing flag.
    const SharedCapturePacket& stopped() { return next (0, 0, false); }

    double bpm = 240.0;
    std::uint64_t sequence = 0;

private:
    const SharedCapturePacket& next (std::uint32_t frames, std::int64_t position, bool playing)
    {
        // At 240 bpm this is 1200 frames per quarter, so a bar is 4800. For example, position 7200
        // gives ppq 6.0 and a bar start of floor(1.5)*4 = 4.0.
        const double samplesPerQuarter = 4800.0 * 60.0 / bpm;
        const double ppq = static_cast<double> (position) / samplesPerQuarter;

        *packet = SharedCapturePacket();
        packet->projectId = songId;
        packet->sequence = sequence++;
        packet->frameCount = frames;
        packet->transport = velmoran::bridge::preformattedTransport;
        packet->transport.timeInSamples = position;
        packet->transport.ppqPosition = ppq;
        // The 1e-9 keeps a position exactly on a bar line from flooring to the bar before it
        // through rounding.
        packet->transport.lastBarStartPpq = std::floor (ppq / 4.0 + 1e-9) * 4.0;
        packet->transport.bpm = bpm;
        packet->transport.sampleRate = 4800.0;
        packet->transport.flags = playing ? velmoran::bridge::TransportFlags::Playing : 0u;
        return *packet;
    }

    std::unique_ptr<SharedCapturePacket> packet = std::make_unique<SharedCapturePacket>();
};

class PassTrackerTest : public ::testing::Test
{
public:
    PassTracker::Services services()
    {
        PassTracker::Services s;
        // Each activity becomes "title / detail", which is the form count() and log() match.
        s.onActivity = [this] (ActivityKind, std::string title, std::string detail)
        { activities.push_back (title + " / " + detail); };
        s.onStorageFull = [] (std::uint64_t, std::string) {};
        s.openSegmentFiles = [] { return std::vector<fs::path>(); };
        s.storage = &storage;
        s.mixes = &mixes;
        return s;
    }

    std::unique_ptr<PassTracker> open (PassTracker::Services s) const
    {
        return std::make_unique<PassTracker> (PassTracker::Song { songId, "Night (240517)", song }, std::move (s));
    }

    std::unique_ptr<PassTracker> open() { return open (services()); }

    // Positions stay contiguous and only the last block may be shorter. For example, 12000 frames
    // in 512-frame blocks gives 23 blocks of 512 and one of 224.
    void play (PassTracker& tracker, std::int64_t start, std::int64_t frames, int seed, std::uint32_t block = 480)
    {
        for (std::int64_t done = 0; done < frames;)
        {
            const auto count = static_cast<std::uint32_t> (std::min<std::int64_t> (block, frames - done));
            tracker.consume (host.playing (start + done, count, seed), Clock::now());
            done += count;
        }
    }

    void stop (PassTracker& tracker) { tracker.consume (host.stopped(), Clock::now()); }

    int count (const std::string& entry) const { return static_cast<int> (std::count (activities.begin(), activities.end(), entry)); }

    std::string log() const
    {
        std::string text;
        for (const auto& entry : activities)
            text += entry + "\n";
        return text;
    }

    // Declaration order matters: library, song and storage are built from the members above them.
    TemporaryFolder folder;
    fs::path library = folder.path();
    fs::path song = resolveSongDirectory (library, songId, "Night", "240517");
    // The size callback answers 2^42 for every path.
    StorageSafety storage { library, { std::uint64_t (1) << 40, 1 }, [] (const fs::path&) { return std::uint64_t (1) << 42; } };
    MixUpdater mixes;    // the run's: a new one is a studio started again
    Host host;
    std::vector<std::string> activities;
};

/** The whole content of an open file, read through its descriptor. */
inline std::string contentOf (const FileDescriptor& file)
{
    std::string bytes;
    char block[65536];
    for (off_t at = 0;;)
    {
        // pread reads at an explicit offset, so the descriptor's own file position is left
        // unmoved.
        const auto got = ::pread (file.get(), block, sizeof block, at);
        // This stops at end of file (0) or on an error (-1), returning whatever was read by then.
        if (got <= 0)
            return bytes;
        bytes.append (block, static_cast<std::size_t> (got));
        at += got;
    }
}

} // namespace tolv::studio::test
