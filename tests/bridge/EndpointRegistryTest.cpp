/*
 * Checks how SharedCaptureReader::discover and SharedCaptureWriter use the shared endpoint
 * registry: slot claiming and reuse, removing rings whose owner died, refusing foreign, broken or
 * incompatible objects, and waiting for a registry that is still being made. Where separate
 * processes are needed, writers run in ChildProcess children that the test drives step by step
 * over the line channel. Each child keeps its writer alive until it reads the next line. Other
 * tests write registry slots directly through openRegistry to build states no writer would
 * produce.
 */
#include "CaptureRing.h"
#include "ChildProcess.h"
#include "SharedCaptureReader.h"
#include "SharedCaptureWriter.h"
#include "TransportTest.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>

namespace velmoran::bridge::test
{
namespace
{

using Packet = CapturePacket<framesPerPacket>;

class EndpointRegistryTest : public TransportTest
{
protected:
    // Keeps the order of endpoints, so tests can compare it with slot order.
    static std::vector<std::string> channelsOf (const std::vector<CaptureEndpoint>& endpoints)
    {
        std::vector<std::string> names;
        for (const auto& endpoint : endpoints)
            names.push_back (endpoint.channelName);
        return names;
    }

    /** A child that holds a writer until it is told to go or is killed. */
    static std::unique_ptr<ChildProcess> writerProcess (int n)
    {
        return std::make_unique<ChildProcess> ([n] (LineChannel& channel) {
            // The channel name is sent so the parent can check it. The following readLine then
            // holds the writer until the parent sends a line or kills the child; after SIGKILL the
            // writer's destructor never runs.
            SharedCaptureWriter writer (songId (static_cast<std::uint8_t> (n)), runtimeId (n), "Song " + std::to_string (n), "240131");
            channel.send (writer.channelName());
            channel.readLine();
        });
    }

    static void createObject (const std::string& name)
    {
        // Without O_EXCL an existing object is opened too; a new one is left at size zero.
        const int descriptor = ::shm_open (name.c_str(), O_RDWR | O_CREAT, 0600);
        ASSERT_GE (descriptor, 0) << name;
        ::close (descriptor);
    }
};

TEST_F (EndpointRegistryTest, AKilledWritersRingIsRemovedAndItsSlotReused)
{
    auto writer = writerProcess (1);
    // Waiting for the name guarantees the writer has registered before discover runs.
    const auto channel = writer->readLine();
    const auto pid = writer->pid();

    const auto before = SharedCaptureReader::discover();
    ASSERT_EQ (1u, before.size());
    EXPECT_EQ (channel, before[0].channelName);
    EXPECT_EQ (pid, before[0].ownerPid);

    writer->kill (SIGKILL);
    // SIGKILL skipped the writer's destructor, so its slot and ring are still there.
    ASSERT_TRUE (sharedObjectExists (channel)) << "nobody cleans up after SIGKILL but discovery";

    // Discovery itself must notice the dead owner, free the slot and unlink the ring.
    EXPECT_TRUE (SharedCaptureReader::discover().empty());
    EXPECT_FALSE (sharedObjectExists (channel));

    SharedCaptureWriter successor (songId (2), runtimeId (2), "Next", "240201");
    const auto handle = openRegistry();
    // The new writer must land in slot 0, the one the killed writer held.
    EXPECT_EQ (successor.channelName(), std::string (handle.registry->slots[0].channelName));
    EXPECT_EQ (std::vector<std::string> { successor.channelName() }, channelsOf (SharedCaptureReader::discover()));
}

TEST_F (EndpointRegistryTest, ProcessesShareAFreshRegistryAndTheThirtyThirdWriterFails)
{
    // One more than the 32 endpoints the registry is expected to hold.
    constexpr int processes = 33;
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int n = 0; n < processes; ++n)
    {
        children.push_back (std::make_unique<ChildProcess> ([n] (LineChannel& channel) {
            channel.readLine(); // start together, against a registry nobody has created yet
            SharedCaptureWriter writer (songId (static_cast<std::uint8_t> (n)), runtimeId (n), "Song", "240131");
            channel.send ("ok");
            channel.readLine();
            Packet packet;
            packet.projectId = songId (static_cast<std::uint8_t> (n));
            packet.sequence = static_cast<std::uint64_t> (n);
            channel.send (writer.tryPush (packet) ? "pushed" : "dropped");
            channel.readLine();
        }));
    }
    // No registry exists when "go" is sent, so all 33 children race to create it.
    ASSERT_FALSE (sharedObjectExists (registryName()));
    for (auto& child : children)
        child->send ("go");

    std::vector<ChildProcess*> working;
    std::vector<std::string> failures;
    for (auto& child : children)
    {
        // Each child answers "ok" or, when its writer's constructor threw, the "error: " line from
        // ChildProcess; exactly one failure is expected, whichever child loses.
        const auto line = child->readLine();
        if (line == "ok")
            working.push_back (child.get());
        else
            failures.push_back (line);
    }
    ASSERT_EQ (std::vector<std::string> { "error: TOLV shared registry has no free instance slots" }, failures);

    const auto endpoints = SharedCaptureReader::discover();
    ASSERT_EQ (32u, endpoints.size());
    for (auto* child : working)
    {
        child->send ("push");
        // Each child pushes one packet whose sequence is n and whose projectId is songId(n).
        EXPECT_EQ ("pushed", child->readLine());
    }
    for (const auto& endpoint : endpoints)
    {
        SharedCaptureReader reader (endpoint);
        auto packet = std::make_unique<Packet>();
        // Each ring must hold exactly its own writer's packet. For example, child 5 pushes
        // sequence 5, so the endpoint must carry songId(5); a packet that landed in another ring
        // would fail the second check.
        ASSERT_TRUE (reader.tryPop (*packet)) << endpoint.channelName;
        EXPECT_EQ (endpoint.projectId, packet->projectId);
        EXPECT_EQ (endpoint.projectId, songId (static_cast<std::uint8_t> (packet->sequence)));
    }

    for (auto* child : working)
    {
        // "exit" ends the child's last readLine, so the writer's destructor runs and releases its
        // slot; an uncaught throw would give status 1.
        child->send ("exit");
        EXPECT_EQ (0, child->wait());
    }
    // Every working child has released its slot; the failed child never held one.
    EXPECT_TRUE (SharedCaptureReader::discover().empty());
}

TEST_F (EndpointRegistryTest, SlotsWithForeignOrBrokenContentAreNeitherListedNorUnlinked)
{
    // One registry slot per entry, written before discovery, with the expected slot state and
    // object existence afterwards.
    struct Case
    {
        const char* what;
        std::uint32_t state;
        bool ownerAlive;
        std::string channelName; // up to 32 bytes, copied without a terminator when 32
        bool objectExists;       // a shared-memory object of that name exists before discovery
        bool listed;
        std::uint32_t stateAfter;
        bool objectAfter;
    };
    // A name outside the ring naming scheme, made unique per process with the pid.
    const auto victim = "/tolv-test-victim-" + std::to_string (::getpid());
    // The ring name a writer with runtimeId(n) would use.
    const auto ours = [] (int n) { return ringName (runtimeId (n)); };
    // Entry i goes into slot i. Only the last entry should be listed.
    const Case cases[] = {
        { "dead owner, our ring", SlotState::Active, false, ours (1), true, false, SlotState::Free, false },
        { "dead owner, foreign object", SlotState::Active, false, victim, true, false, SlotState::Free, true },
        { "live owner, foreign object", SlotState::Active, true, victim, true, false, SlotState::Active, true },
        { "live owner, unterminated name", SlotState::Active, true, std::string (32, 'x'), false, false, SlotState::Active, false },
        { "dead owner, still claiming", SlotState::Claiming, false, ours (2), true, false, SlotState::Claiming, true },
        { "live owner, our ring", SlotState::Active, true, ours (3), false, true, SlotState::Active, false },
    };

    {
        // The handle is scoped so the registry is closed before discovery runs.
        const auto handle = openRegistry();
        for (std::size_t i = 0; i < std::size (cases); ++i)
        {
            auto& slot = handle.registry->slots[i];
            const auto& c = cases[i];
            // ownerPid 0 stands for a dead owner and the test's own pid for a live one.
            slot.ownerPid = c.ownerAlive ? static_cast<std::int32_t> (::getpid()) : 0;
            slot.projectId = songId (static_cast<std::uint8_t> (i));
            std::memset (slot.channelName, 0, sizeof slot.channelName);
            // A 32-byte name fills the field with no terminator; shorter names keep the zeros from
            // the memset.
            std::memcpy (slot.channelName, c.channelName.data(), c.channelName.size());
            std::memset (slot.displayName, 'd', sizeof slot.displayName); // unterminated: reads as empty
            std::memcpy (slot.creationDate, "2401311", 8);                // longer than 6: reads as empty
            // The object exists before the slot's state is set.
            if (c.objectExists)
                createObject (c.channelName);
            slot.state = c.state;
        }
    }

    // Discovery is the only step between setting up the slots and checking them.
    const auto endpoints = SharedCaptureReader::discover();

    const auto handle = openRegistry();
    for (std::size_t i = 0; i < std::size (cases); ++i)
    {
        const auto& c = cases[i];
        EXPECT_EQ (c.stateAfter, handle.registry->slots[i].state) << c.what;
        // The 32-byte name is never created, so it is checked only through the slot state.
        if (c.channelName.size() < 32)
        {
            EXPECT_EQ (c.objectAfter, sharedObjectExists (c.channelName)) << c.what;
        }
        if (c.listed)
        {
            // Only "live owner, our ring" is listed, so a single endpoint is expected.
            ASSERT_EQ (1u, endpoints.size()) << c.what;
            EXPECT_EQ (c.channelName, endpoints[0].channelName);
            EXPECT_EQ (songId (static_cast<std::uint8_t> (i)), endpoints[0].projectId);
            // Empty because of the unterminated display name and the over-long date written above.
            EXPECT_EQ ("", endpoints[0].displayName);
            EXPECT_EQ ("", endpoints[0].creationDate);
        }
    }
    ::shm_unlink (victim.c_str());
    ::shm_unlink (ours (2).c_str());
    // Marks every slot Free again, including the Active and Claiming ones the cases left behind.
    for (auto& slot : handle.registry->slots)
        slot.state = SlotState::Free;
}

TEST_F (EndpointRegistryTest, AnOwnerOfAnotherUserCountsAsAlive)
{
    // Signalling another user's process fails with EPERM: that process exists. Run as an
    // unprivileged user, for whom process 1 is such a process.
    ChildProcess child ([] (LineChannel& channel) {
        // A root child drops to the unprivileged uid first; it skips if that fails. A non-root
        // child runs as it is.
        if (::getuid() == 0 && ::setuid (65534) != 0)
        {
            channel.send ("skip");
            return;
        }
        const auto channelName = ringName (runtimeId (1));
        {
            const auto handle = openRegistry();
            auto& slot = handle.registry->slots[0];
            // Process 1 belongs to another user, so signalling it fails with EPERM, which must
            // count as alive.
            slot.ownerPid = 1;
            // Copies the terminator as well.
            std::memcpy (slot.channelName, channelName.c_str(), channelName.size() + 1);
            slot.state = SlotState::Active;
        }
        const auto endpoints = SharedCaptureReader::discover();
        ::shm_unlink (registryName().c_str());
        channel.send (endpoints.size() == 1 && endpoints[0].ownerPid == 1 ? "listed" : "not listed");
    });

    const auto outcome = child.readLine();
    if (outcome == "skip")
        GTEST_SKIP() << "cannot switch to an unprivileged user";
    EXPECT_EQ ("listed", outcome);
    EXPECT_EQ (0, child.wait());
}

TEST_F (EndpointRegistryTest, ObjectsPlantedByAnotherUserAreRefused)
{
    // /dev/shm is shared by every user and the names are predictable: another user can create
    // this user's registry or a ring name first, open to all, to read or feed what we share.
    // Run as root, plant well-formed objects under the names of an unprivileged user, who must
    // refuse them as if they were closed to it.
    constexpr uid_t victim = 65534;
    // Takes the registry name's tail from its last '_'. The ring name reuses up to six characters
    // after that underscore, so both planted names follow the victim's naming with the victim's
    // uid.
    const auto suffix = registryName().substr (registryName().rfind ('_'));
    const auto registry = "/vlt_reg_" + std::to_string (victim) + suffix;
    const auto ring = "/vlt_" + std::to_string (victim) + "_" + suffix.substr (1, 6) + "_0123456789ab";

    // The planted object outlives its MappedObject and is opened up to every user with mode 0666,
    // so only an owner check can refuse it.
    const auto plant = [] (const std::string& name, std::size_t size, auto initialise) {
        MappedObject object (name, size, true);
        object.keepAfterCleanup();
        const int descriptor = ::shm_open (name.c_str(), O_RDWR, 0);
        ::fchmod (descriptor, 0666);
        ::close (descriptor);
        initialise (object.data());
    };

    // fork copies the captured names and plant into the child.
    ChildProcess child ([&] (LineChannel& channel) {
        if (::getuid() != 0)
        {
            channel.send ("skip");
            return;
        }
        plant (registry, registrySize, [] (void* data) {
            auto* header = static_cast<EndpointRegistry*> (data);
            header->formatVersion = captureFormatVersion;
            header->formatRevision = captureFormatRevision;
            header->magic = registryMagic;
        });
        plant (ring, ringSize, [] (void* data) {
            auto* header = static_cast<CaptureRingHeader*> (data);
            header->formatVersion = captureFormatVersion;
            header->formatRevision = captureFormatRevision;
            header->projectId = songId (1);
            header->magic = ringMagic;
        });
        // setuid comes after planting, so the planted objects belong to root.
        if (::setuid (victim) != 0)
        {
            channel.send ("skip");
            return;
        }

        // Both entry points are tried in this order, and each reports "opened" or its error
        // message; the parent reads the answers in the same order.
        const std::function<void()> opens[] = {
            [] { SharedCaptureReader::discover(); },
            [&] { SharedCaptureReader reader (CaptureEndpoint { ring, songId (1), 1, "Song", "240131" }); },
        };
        for (const auto& open : opens)
        {
            try
            {
                open();
                channel.send ("opened");
            }
            catch (const std::runtime_error& e)
            {
                channel.send (e.what());
            }
        }
    });

    // "skip" or the registry outcome.
    const auto first = child.readLine();
    if (first != "skip")
    {
        // The registry's holder is named, with what to do, since nothing can be captured meanwhile.
        EXPECT_EQ ("Capture is blocked: the user root holds the capture registry /dev/shm" + registry
                       + ". Ask an administrator to remove it, or restart the computer.",
                   first);
        // The ring is refused as if its mode had closed it.
        EXPECT_EQ ("shm_open " + ring + ": Permission denied", child.readLine());
    }
    // The child catches both errors, so it exits with status 0.
    EXPECT_EQ (0, child.wait());
    ::shm_unlink (registry.c_str());
    ::shm_unlink (ring.c_str());
    // Skipped only after the planted objects are unlinked.
    if (first == "skip")
        GTEST_SKIP() << "needs root to plant objects for an unprivileged user";
}

TEST_F (EndpointRegistryTest, DiscoveryFollowsSlotOrderNotConnectionOrder)
{
    // optional lets the first writer be destroyed mid-test, which frees slot 0.
    std::optional<SharedCaptureWriter> first (std::in_place, songId (1), runtimeId (1), "One", "240101");
    SharedCaptureWriter second (songId (2), runtimeId (2), "Two", "240102");
    SharedCaptureWriter third (songId (3), runtimeId (3), "Three", "240103");
    first.reset();
    // The fourth writer reuses slot 0, so it is listed first although it connected last.
    SharedCaptureWriter fourth (songId (4), runtimeId (4), "Four", "240104");

    EXPECT_EQ ((std::vector<std::string> { fourth.channelName(), second.channelName(), third.channelName() }),
               channelsOf (SharedCaptureReader::discover()));
}

// A studio or plug-in that makes the registry may be held back between its steps for a good part
// of a second on a busy machine: whoever opens it meanwhile waits for it, rather than failing to
// connect. Its maker is held before it sizes the object, or before it publishes the header.
TEST_F (EndpointRegistryTest, ARegistryThatIsStillBeingMadeIsWaitedFor)
{
    // The maker's stall is tested at two points: before sizing and after sizing.
    for (const bool sizedAlready : { false, true })
    {
        SCOPED_TRACE (sizedAlready ? "sized, not yet published" : "created, not yet sized");
        // O_EXCL ensures the test, not some earlier process, created this object.
        const int descriptor = ::shm_open (registryName().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE (descriptor, 0);
        if (sizedAlready)
        {
            ASSERT_EQ (0, ::ftruncate (descriptor, static_cast<off_t> (registrySize)));
        }

        std::thread maker ([descriptor]
        {
            // The maker finishes about 500 ms later, while discovery is already waiting.
            std::this_thread::sleep_for (std::chrono::milliseconds (500));
            if (::ftruncate (descriptor, static_cast<off_t> (registrySize)) != 0)
                return;
            void* const mapping = ::mmap (nullptr, registrySize, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
            if (mapping == MAP_FAILED)
                return;
            auto* const registry = static_cast<EndpointRegistry*> (mapping);
            registry->formatVersion = captureFormatVersion;
            registry->formatRevision = captureFormatRevision;
            // The magic is published last with release, so a reader that acquires it also sees the
            // version fields.
            std::atomic_ref<std::uint32_t> (registry->magic).store (registryMagic, std::memory_order_release);
            ::munmap (mapping, registrySize);
        });

        // Starts non-empty, so the emptiness check shows that discover's result was assigned.
        std::vector<CaptureEndpoint> endpoints { CaptureEndpoint {} };
        // discover must wait for the magic rather than throw, then find a registry with no active
        // slots.
        EXPECT_NO_THROW (endpoints = SharedCaptureReader::discover());
        EXPECT_TRUE (endpoints.empty());
        // Joined after discovery, so the wait happens while the maker is still sleeping.
        maker.join();
        ::close (descriptor);
        ::shm_unlink (registryName().c_str());
    }
}

TEST_F (EndpointRegistryTest, IncompatibleOrUnfinishedRegistriesAreRefused)
{
    struct Case
    {
        const char* what;
        std::size_t size;
        std::uint32_t magic;
        std::uint16_t version;
        std::string error;
    };
    // The third case expects discovery to give up eventually and name the object.
    const Case cases[] = {
        { "other version", registrySize, registryMagic, 2, "TOLV shared registry is incompatible" },
        { "creator died before publishing", registrySize, 0, 1, "TOLV shared registry is incompatible" },
        { "creator died before sizing", 0, 0, 0, "Shared-memory object did not become ready: " + registryName() },
    };

    for (const auto& c : cases)
    {
        // Size zero stands for a creator that never sized the object.
        if (c.size == 0)
        {
            createObject (registryName());
        }
        else
        {
            MappedObject registry (registryName(), c.size, true);
            // Keeps the object after registry leaves scope, so discover finds it.
            registry.keepAfterCleanup();
            auto* header = static_cast<EndpointRegistry*> (registry.data());
            header->formatVersion = c.version;
            header->formatRevision = 2;
            header->magic = c.magic;
        }

        try
        {
            SharedCaptureReader::discover();
            // Reached only if discovery accepted the registry.
            ADD_FAILURE() << c.what;
        }
        catch (const std::runtime_error& e)
        {
            EXPECT_EQ (c.error, e.what()) << c.what;
        }
        ::shm_unlink (registryName().c_str());
    }
}

} // namespace
} // namespace velmoran::bridge::test
