/*
 * Exercises the shared-memory ring between SharedCaptureWriter and SharedCaptureReader. It covers
 * drops when the ring is full, ordering across threads and laps, and readers that take over where
 * earlier ones stopped. It also covers process-wide holding of a ring by its readers, partial
 * packet copies, termination reasons, validation of names, formats and indices, metadata limits,
 * and running out of shared memory. Some tests map the ring raw through MappedObject to inspect or
 * corrupt it as another process could. Others use ChildProcess to act as another studio or to work
 * inside a private mount namespace.
 */
#include "CaptureRing.h"
#include "ChildProcess.h"
#include "SharedCaptureReader.h"
#include "SharedCaptureWriter.h"
#include "TransportTest.h"

#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <sched.h>
#include <thread>

namespace velmoran::bridge::test
{
namespace
{

using Packet = CapturePacket<framesPerPacket>;

class CaptureRingTest : public TransportTest
{
protected:
    // Each n gives a distinct runtime id and so a distinct ring name. The project id is always
    // songId (7).
    SharedCaptureWriter makeWriter (int n = 1, std::string displayName = "Song", std::string date = "240131")
    {
        return SharedCaptureWriter (songId (7), runtimeId (n), std::move (displayName), std::move (date));
    }

    // Looks the writer up by channel name and throws if it is missing, so a test never goes on
    // with some other endpoint.
    static CaptureEndpoint endpointOf (const SharedCaptureWriter& writer)
    {
        for (auto& endpoint : SharedCaptureReader::discover())
            if (endpoint.channelName == writer.channelName())
                return endpoint;
        throw std::runtime_error ("writer not discovered: " + writer.channelName());
    }

    /** The ring mapped directly, as a foreign or broken peer would see and change it. */
    static CaptureRing& rawRing (const MappedObject& mapping)
    {
        return *static_cast<CaptureRing*> (mapping.data());
    }

    // Sample i holds sequence + i / 4, so each value identifies both its packet and its position.
    // Only the first frames * 2 samples are set.
    static Packet numbered (std::uint64_t sequence, std::uint32_t frames)
    {
        Packet packet;
        packet.sequence = sequence;
        packet.frameCount = frames;
        for (std::uint32_t i = 0; i < frames * 2; ++i)
            packet.samples[i] = static_cast<float> (sequence) + static_cast<float> (i) * 0.25f;
        return packet;
    }

    /** Checks a popped packet against numbered (sequence, frames), data part only. */
    static void expectNumbered (const Packet& packet, std::uint64_t sequence, std::uint32_t frames)
    {
        ASSERT_EQ (sequence, packet.sequence);
        ASSERT_EQ (frames, packet.frameCount);
        const auto expected = numbered (sequence, frames);
        ASSERT_EQ (0, std::memcmp (packet.samples.data(), expected.samples.data(), frames * 2 * sizeof (float)));
    }

    Packet popped; // reused for every pop, like the studio's single buffer
};

TEST_F (CaptureRingTest, FullRingDropsAndCountsUntilThePopMakesRoom)
{
    auto writer = makeWriter();
    SharedCaptureReader reader (endpointOf (writer));

    for (std::uint64_t i = 0; i < ringSlotCount; ++i)
        ASSERT_TRUE (writer.tryPush (numbered (i, 1)));
    // With every slot full, the next push is refused and counted. It does not overwrite the oldest
    // packet.
    EXPECT_FALSE (writer.tryPush (numbered (128, 1)));
    EXPECT_EQ (1u, writer.droppedPacketCount());

    ASSERT_TRUE (reader.tryPop (popped));
    expectNumbered (popped, 0, 1);
    EXPECT_TRUE (writer.tryPush (numbered (129, 1)));

    const auto health = reader.health();
    // 128 pushes filled the ring and one more went in after the pop, giving 129 accepted. The
    // refused push is counted only as dropped.
    EXPECT_EQ (129u, health.pushedPackets);
    EXPECT_EQ (1u, health.droppedPackets);

    for (std::uint64_t i = 1; i < ringSlotCount; ++i)
    {
        ASSERT_TRUE (reader.tryPop (popped));
        expectNumbered (popped, i, 1);
    }
    ASSERT_TRUE (reader.tryPop (popped));
    expectNumbered (popped, 129, 1);
    EXPECT_FALSE (reader.tryPop (popped));
}

TEST_F (CaptureRingTest, ManyLapsBetweenTwoThreadsKeepEveryPacketInOrder)
{
    auto writer = makeWriter();
    SharedCaptureReader reader (endpointOf (writer));
    // 40 full laps plus 37 packets makes the run end partway through a lap. Frame counts cycle
    // modulo 97, zero included.
    constexpr std::uint64_t total = 40 * ringSlotCount + 37;

    std::thread producer ([&] {
        for (std::uint64_t i = 0; i < total;)
        {
            if (writer.tryPush (numbered (i, static_cast<std::uint32_t> (i % 97))))
                ++i;
            else
                std::this_thread::yield();
        }
    });

    for (std::uint64_t expected = 0; expected < total;)
    {
        if (! reader.tryPop (popped))
        {
            std::this_thread::yield();
            continue;
        }
        expectNumbered (popped, expected, static_cast<std::uint32_t> (expected % 97));
        // An ASSERT inside expectNumbered returns only from the helper. This check stops the loop
        // at the first mismatch instead of reporting every packet after it.
        if (HasFatalFailure())
            break;
        ++expected;
    }
    producer.join();
    EXPECT_EQ (total, reader.health().pushedPackets);
}

TEST_F (CaptureRingTest, ALateReaderStillSeesThePendingPacketsInOrder)
{
    auto writer = makeWriter();
    for (std::uint64_t i = 0; i < 3 * ringSlotCount; ++i)
    {
        ASSERT_TRUE (writer.tryPush (numbered (i, 3)));
        // From packet 50 on, each push is followed by one pop from a short-lived reader, so the
        // backlog stays at 50. The read position is kept in the ring, so each new reader continues
        // from where the last one stopped.
        if (i >= 50)
        {
            // A first reader drains and goes away; the next one starts where it stopped.
            SharedCaptureReader drain (endpointOf (writer));
            ASSERT_TRUE (drain.tryPop (popped));
            expectNumbered (popped, i - 50, 3);
        }
    }
    SharedCaptureReader late (endpointOf (writer));
    // The late reader finds exactly the last 50 packets, 3 * ringSlotCount - 50 through 3 *
    // ringSlotCount - 1, and then nothing more.
    for (std::uint64_t i = 3 * ringSlotCount - 50; i < 3 * ringSlotCount; ++i)
    {
        ASSERT_TRUE (late.tryPop (popped));
        expectNumbered (popped, i, 3);
    }
    EXPECT_FALSE (late.tryPop (popped));
}

// A studio may open a ring it reads a second time (its drainer attaches a ring again while the
// worker lets the endpoint's reader go): whichever of its readers goes first, another studio finds
// the ring held until the last one has gone, and never reads beside it.
TEST_F (CaptureRingTest, ARingStaysHeldByItsProcessUntilItsLastReaderThereGoes)
{
    auto writer = makeWriter();
    const auto endpoint = endpointOf (writer);

    // Another studio's process asks for the ring's lock as its reader would.
    const auto anotherProcessFinds = [&]
    {
        // The child runs in a separate process. Its attempt to hold the ring exclusively shows
        // whether this process's readers are holding the ring against other processes.
        ChildProcess other ([&] (LineChannel& channel)
        {
            MappedObject ring (endpoint.channelName, ringSize, false);
            channel.send (ring.tryHoldExclusively() ? "free" : "held");
        });
        const auto answer = other.readLine();
        EXPECT_EQ (0, other.wait());
        return answer;
    };

    std::optional<SharedCaptureReader> first (endpoint);
    std::optional<SharedCaptureReader> second (endpoint);
    EXPECT_EQ ("held", anotherProcessFinds());

    first.reset();
    // Dropping one of the two readers must not release the hold that the remaining reader depends
    // on.
    EXPECT_EQ ("held", anotherProcessFinds()) << "the reader that went gave up the ring the other one still reads";

    second.reset();
    EXPECT_EQ ("free", anotherProcessFinds()) << "the last reader that went kept the ring held";
}

TEST_F (CaptureRingTest, OnlyTheDataCarryingPartOfAPacketCrossesTheRing)
{
    auto writer = makeWriter();
    SharedCaptureReader reader (endpointOf (writer));
    // A second raw mapping lets the test read slot contents directly.
    MappedObject mapping (writer.channelName(), ringSize, false);

    // Packet 0 fills slot 0 with all 2048 frames. The 127 empty packets that follow bring the next
    // push round to slot 0 again.
    ASSERT_TRUE (writer.tryPush (numbered (0, framesPerPacket)));
    ASSERT_TRUE (reader.tryPop (popped));
    for (std::uint64_t i = 1; i < ringSlotCount; ++i)
    {
        ASSERT_TRUE (writer.tryPush (numbered (i, 0)));
        ASSERT_TRUE (reader.tryPop (popped));
    }

    // Slot 0 again: ten frames go in, the rest of the slot keeps packet 0's samples, and the
    // reader's buffer beyond the ten frames keeps what it held.
    auto shortPacket = numbered (ringSlotCount, 10);
    // Samples past the first ten frames (index 20 on) are set to -1, so they would show up in the
    // slot or the popped buffer if they were copied.
    std::fill (shortPacket.samples.begin() + 20, shortPacket.samples.end(), -1.0f);
    ASSERT_TRUE (writer.tryPush (shortPacket));
    std::fill (popped.samples.begin(), popped.samples.end(), 9.0f);
    ASSERT_TRUE (reader.tryPop (popped));

    expectNumbered (popped, ringSlotCount, 10);
    EXPECT_EQ (9.0f, popped.samples[20]);
    EXPECT_EQ (9.0f, popped.samples.back());
    const auto& slot = rawRing (mapping).slots[0];
    EXPECT_EQ (numbered (0, framesPerPacket).samples[20], slot.samples[20]);
    EXPECT_EQ (numbered (0, framesPerPacket).samples.back(), slot.samples.back());
}

// The first reason passed to deactivate sticks and later ones are ignored. Destroying a writer
// that was never deactivated reports Disconnected.
TEST_F (CaptureRingTest, TheFirstTerminationReasonWins)
{
    struct Case
    {
        std::vector<EndpointTermination> deactivations;
        EndpointTermination expected;
    };
    const Case cases[] = {
        { {}, EndpointTermination::Disconnected },
        { { EndpointTermination::SongIdentityChanged }, EndpointTermination::SongIdentityChanged },
        { { EndpointTermination::SongIdentityChanged, EndpointTermination::Disconnected }, EndpointTermination::SongIdentityChanged },
        { { EndpointTermination::Disconnected, EndpointTermination::SongIdentityChanged }, EndpointTermination::Disconnected },
    };

    int n = 0;
    for (const auto& c : cases)
    {
        std::optional<SharedCaptureWriter> writer (makeWriter (++n));
        SharedCaptureReader reader (endpointOf (*writer));
        EXPECT_EQ (EndpointTermination::None, reader.termination());

        for (const auto reason : c.deactivations)
            writer->deactivate (reason);
        if (! c.deactivations.empty())
        {
            // The slot is free at once; the ring stays mapped and still takes packets.
            EXPECT_TRUE (SharedCaptureReader::discover().empty());
            EXPECT_TRUE (writer->tryPush (numbered (0, 4)));
        }
        writer.reset();

        EXPECT_EQ (c.expected, reader.termination()) << "case " << n;
        EXPECT_FALSE (sharedObjectExists (reader.endpoint().channelName));
        // Only the cases that deactivated pushed a packet, and that packet can still be popped
        // after the ring is unlinked.
        EXPECT_EQ (! c.deactivations.empty(), reader.tryPop (popped)) << "packets outlive the unlinked ring";
    }
}

TEST_F (CaptureRingTest, AReaderRefusesRingsThatAreNotTheAnnouncedOne)
{
    auto writer = makeWriter();
    const auto good = endpointOf (writer);

    // Three endpoints that must be refused: one with a project id differing in one byte, one with
    // a name not in ring form, and one with a namespaced-form name that does not carry this
    // process's prefix.
    auto otherSong = good;
    otherSong.projectId[0] ^= 0xFF;
    auto foreignName = good;
    foreignName.channelName = "/not_a_tolv_ring";
    auto otherNamespace = good;
    otherNamespace.channelName = "/vlt_" + std::to_string (::getuid()) + "_zzzzzz_0123456789ab";

    for (const auto& endpoint : { otherSong, foreignName, otherNamespace })
    {
        try
        {
            SharedCaptureReader reader (endpoint);
            ADD_FAILURE() << "opened " << endpoint.channelName;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_STREQ ("TOLV capture channel is incompatible or stale", e.what()) << endpoint.channelName;
        }
    }

    MappedObject mapping (writer.channelName(), ringSize, false);
    // A format revision other than the one this reader expects makes the announced ring
    // incompatible.
    rawRing (mapping).header.formatRevision = 3;
    EXPECT_THROW (SharedCaptureReader { good }, std::runtime_error);

    const auto name = writer.channelName();
    // Assigning a new writer destroys the old one and unlinks its ring, so opening the old
    // endpoint fails in shm_open.
    writer = makeWriter (2);
    try
    {
        SharedCaptureReader reader (good);
        ADD_FAILURE() << "opened an unlinked ring";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_EQ ("shm_open " + name + ": No such file or directory", std::string (e.what()));
    }
}

TEST_F (CaptureRingTest, AReaderReportsCorruptIndicesInsteadOfReadingStaleSlots)
{
    struct Case
    {
        std::uint64_t readIndex;
        std::uint64_t writeIndex;
        bool corrupt;
    };
    // Pending packets are writeIndex - readIndex. 128 pending is a full ring and is valid. 129
    // pending, or a write index behind the read index, is corrupt.
    const Case cases[] = {
        { 1000, 1128, false }, // exactly full
        { 1000, 1129, true },  // more pending than slots
        { 1000, 999, true },   // write index behind
        { 0, ~std::uint64_t {}, true },
    };

    auto writer = makeWriter();
    MappedObject mapping (writer.channelName(), ringSize, false);
    auto& header = rawRing (mapping).header;

    for (const auto& c : cases)
    {
        header.readIndex = c.readIndex;
        header.writeIndex = c.writeIndex;
        // Construction succeeds even with bad indices. The check happens on tryPop.
        SharedCaptureReader reader (endpointOf (writer));
        if (c.corrupt)
        {
            try
            {
                reader.tryPop (popped);
                ADD_FAILURE() << "read " << c.readIndex << ".." << c.writeIndex;
            }
            catch (const std::runtime_error& e)
            {
                EXPECT_STREQ ("TOLV capture channel is corrupt", e.what());
            }
            // A corrupt ring throws on tryPop and its read index is left as it was.
            EXPECT_EQ (c.readIndex, header.readIndex) << "a corrupt ring is never advanced";
        }
        else
        {
            EXPECT_TRUE (reader.tryPop (popped));
            EXPECT_EQ (c.readIndex + 1, header.readIndex);
        }
    }
}

// With the namespace variable unset or empty, names use the vlmr form keyed by uid. With a
// namespace set, the registry name carries the whole 8-digit hash and ring names carry its first
// 6. A ring name ends in the runtime id's first 12 hex digits, hyphens dropped and case kept.
// isRingName accepts exactly 12 hex digits after the prefix.
TEST_F (CaptureRingTest, NamesAndLengthLimits)
{
    const auto uid = std::to_string (::getuid());
    struct Case
    {
        const char* space; // nullptr: variable unset
        std::string registry;
        std::string ringPrefix;
    };
    // FNV-1a of "a" is e40c292c and of "foobar" bf9cf968.
    const Case names[] = {
        { nullptr, "/vlmr_reg_2_" + uid, "/vlmr_" + uid + "_" },
        { "", "/vlmr_reg_2_" + uid, "/vlmr_" + uid + "_" },
        { "a", "/vlt_reg_" + uid + "_e40c292c", "/vlt_" + uid + "_e40c29_" },
        { "foobar", "/vlt_reg_" + uid + "_bf9cf968", "/vlt_" + uid + "_bf9cf9_" },
    };
    for (const auto& c : names)
    {
        if (c.space == nullptr)
            ::unsetenv ("VELMORAN_CAPTURE_NAMESPACE");
        else
            ::setenv ("VELMORAN_CAPTURE_NAMESPACE", c.space, 1);
        EXPECT_EQ (c.registry, registryName());
        EXPECT_EQ (c.ringPrefix + "1A2B3C4D5E6F", ringName ("1A2B3C4D-5E6F-7a8b-9c0d-ef0123456789"));
        EXPECT_TRUE (isRingName (c.ringPrefix + "abcdef012345"));
        EXPECT_FALSE (isRingName (c.ringPrefix + "abcdef01234"));
        EXPECT_FALSE (isRingName (c.ringPrefix + "abcdef0123456"));
        EXPECT_FALSE (isRingName (c.ringPrefix + "abcdef01234g"));
    }
    SetUp();

    struct Limit
    {
        std::string runtime;
        std::string displayName;
        std::string date;
        const char* error; // nullptr: accepted
    };
    // A display name of 191 bytes is accepted and 192 is rejected. A 6-character date is accepted
    // and 7 is rejected. A runtime id with only 11 hex digits is rejected.
    const Limit limits[] = {
        { runtimeId (1), std::string (191, 'n'), "240131", nullptr },
        { runtimeId (2), "", "", nullptr },
        { runtimeId (3), std::string (192, 'n'), "240131", "TOLV shared metadata is too long" },
        { runtimeId (4), "Song", "2401311", "TOLV shared metadata is too long" },
        { "xyz:12345678901", "Song", "240131", "Runtime instance ID must contain at least 12 hex characters" },
    };
    for (const auto& c : limits)
    {
        try
        {
            SharedCaptureWriter writer (songId (1), c.runtime, c.displayName, c.date);
            EXPECT_EQ (nullptr, c.error) << c.runtime;
            const auto endpoint = endpointOf (writer);
            EXPECT_EQ (c.displayName, endpoint.displayName);
            EXPECT_EQ (c.date, endpoint.creationDate);
        }
        catch (const std::invalid_argument& e)
        {
            ASSERT_NE (nullptr, c.error) << e.what();
            EXPECT_STREQ (c.error, e.what());
        }
    }
    // Accepted writers were destroyed at the end of each try block, so a slot still listed here
    // would come from a rejected writer.
    EXPECT_TRUE (SharedCaptureReader::discover().empty()) << "failed writers leave no slot behind";
}

TEST_F (CaptureRingTest, AFullSharedMemoryFailsWhenTheRingIsCreated)
{
    // The child gets its own mount namespace with a 1 MiB tmpfs on /dev/shm, so the ring cannot be
    // allocated and the host's /dev/shm is left alone. The test is skipped where unshare or mount
    // is not permitted.
    ChildProcess child ([] (LineChannel& channel) {
        // A private, nearly full /dev/shm of this child's own.
        if (::unshare (CLONE_NEWNS) != 0 || ::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount ("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m") != 0)
        {
            channel.send ("skip");
            return;
        }
        try
        {
            SharedCaptureWriter writer (songId (1), runtimeId (1), "Song", "240131");
            channel.send ("created");
        }
        catch (const std::runtime_error& e)
        {
            channel.send (e.what());
            channel.send (sharedObjectExists (ringName (runtimeId (1))) ? "left behind" : "removed");
        }
    });

    const auto first = child.readLine();
    if (first == "skip")
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    // Creation fails in posix_fallocate, and the next line reports that the partly created ring
    // was removed.
    EXPECT_EQ ("posix_fallocate " + ringName (runtimeId (1)) + ": No space left on device", first);
    EXPECT_EQ ("removed", child.readLine());
    EXPECT_EQ (0, child.wait());
}

} // namespace
} // namespace velmoran::bridge::test
