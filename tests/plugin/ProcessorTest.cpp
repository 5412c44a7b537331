// The bridge processor in this process, with a test play head: what it publishes for each
// transport state, when it sends idle timing events, how prepare and release replace and free
// its connections, and that its audio passes through bit for bit in every state.

#include "AllocationCounter.h"
#include "PluginProcessor.h"
#include "ScopedUserFolders.h"
#include "ScriptedPlayHead.h"
#include "SharedCaptureReader.h"
#include "TransportTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace
{
using namespace velmoran::bridge;
using PositionInfo = juce::AudioPlayHead::PositionInfo;

constexpr double sampleRate = 48000.0;

// Builds a playing position whose quarter-note position follows from the sample and tempo, so the
// expected timing values can be worked out by hand. For example, sample 48000 at 90 bpm gives
// 48000 * 90 / (48000 * 60) = 1.5, which is the value the timing test expects. The last bar start
// stays at 4.0 and the meter at 3/4, whatever the sample.
PositionInfo playing (juce::int64 sample, double bpm = 120.0)
{
    PositionInfo info;
    info.setIsPlaying (true);
    info.setTimeInSamples (sample);
    info.setPpqPosition (static_cast<double> (sample) * bpm / (sampleRate * 60.0));
    info.setPpqPositionOfLastBarStart (4.0);
    info.setBpm (bpm);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 3, 4 });
    return info;
}

// Only the playing flag is set: there is no time in samples, position or tempo. The packetising
// cases expect such a block to count as unpositioned and to publish at most one zero-frame
// PlayingWithoutPosition event.
PositionInfo playingWithoutPosition()
{
    PositionInfo info;
    info.setIsPlaying (true);
    return info;
}

// The transport is not playing and sits at sample 0. std::nullopt leaves the tempo unset. A
// numerator or denominator of 0 is allowed so the idle cases can feed a meter the processor must
// ignore.
PositionInfo stopped (std::optional<double> bpm, int numerator = 4, int denominator = 4)
{
    PositionInfo info;
    info.setTimeInSamples (0);

    if (bpm.has_value())
        info.setBpm (*bpm);

    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { numerator, denominator });
    return info;
}

/** One audio callback of a scripted host: how long, what the play head says, how many channels,
    and whether the host renders offline. */
struct Block
{
    // The default of 512 matches the block size given to prepare. Larger values such as 3000 and
    // 5000 are run anyway, to exercise splitting.
    int frames = 512;
    // An empty Optional means the play head reports no position at all, which the health counters
    // record as an unpositioned callback.
    juce::Optional<PositionInfo> position;
    // Any count other than 2 is counted as a non-stereo callback and publishes nothing.
    int channels = 2;
    // This is passed to setNonRealtime before the block. Offline blocks are counted but publish
    // nothing.
    bool offline = false;
};

// Each test gets a fresh, unprepared processor with the scripted play head already attached. Tests
// that publish call prepare() first.
class ProcessorTest : public test::TransportTest
{
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        processor = std::make_unique<TOLVBridgeProcessor>();
        processor->setPlayHead (&playHead);
    }

    void TearDown() override
    {
        // The processor is destroyed before the base teardown, so its connections are released
        // before TransportTest::TearDown runs.
        processor.reset();
        TransportTest::TearDown();
    }

    void prepare()
    {
        // Like a host, this sets the rate and block size on the processor before prepareToPlay.
        // Each call to prepare() sets up a new connection, as the prepare-twice test shows.
        processor->setRateAndBufferSizeDetails (sampleRate, 512);
        processor->prepareToPlay (sampleRate, 512);
    }

    /** Runs a block of noise through the processor; the audio must come out unchanged. */
    void run (const Block& block)
    {
        // The buffer is filled with noise in [-1, 1). A copy is kept so the output can be compared
        // against the input after processBlock.
        juce::AudioBuffer<float> buffer (block.channels, block.frames);

        for (int channel = 0; channel < block.channels; ++channel)
            for (int i = 0; i < block.frames; ++i)
                buffer.setSample (channel, i, noise.nextFloat() * 2.0f - 1.0f);

        const juce::AudioBuffer<float> input (buffer);
        // The play head is scripted before processBlock, so the processor reads this block's
        // position during the call.
        playHead.setPosition (block.position);
        processor->setNonRealtime (block.offline);
        processor->processBlock (buffer, midi);

        // memcmp compares raw bytes. A change of sign on zero, or any rewrite of a sample, fails
        // the check, not just changes in value.
        for (int channel = 0; channel < block.channels; ++channel)
            ASSERT_EQ (std::memcmp (buffer.getReadPointer (channel), input.getReadPointer (channel), sizeof (float) * static_cast<size_t> (block.frames)), 0)
                << "channel " << channel << " changed";
    }

    // The blocks share one processor and one connection in order, so state from earlier blocks,
    // such as whether audio was sent, carries into later ones.
    void run (const std::vector<Block>& blocks)
    {
        for (const auto& block : blocks)
            run (block);
    }

    // Members are built in declaration order, so the JUCE initialiser and the user folders exist
    // before the play head and processor, and outlive them.
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    const tolv::testing::ScopedUserFolders users;
    tolv::tools::ScriptedPlayHead playHead;
    std::unique_ptr<TOLVBridgeProcessor> processor;
    juce::MidiBuffer midi;
    // The fixed seed gives each run the same noise.
    juce::Random noise { 42 };
};

//==============================================================================
TEST_F (ProcessorTest, DescribesItselfAsTheBridge)
{
    EXPECT_EQ (processor->getName(), "VORN DRAVLIN Bridge");
    EXPECT_EQ (processor->getBusCount (true), 1);
    EXPECT_EQ (processor->getBusCount (false), 1);
    EXPECT_EQ (processor->getBus (true, 0)->getName(), "Master Input");
    EXPECT_EQ (processor->getBus (false, 0)->getName(), "Master Output");
    EXPECT_EQ (processor->getMainBusNumInputChannels(), 2);
    EXPECT_EQ (processor->getMainBusNumOutputChannels(), 2);
    EXPECT_TRUE (processor->getParameters().isEmpty());
    EXPECT_EQ (processor->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (processor->acceptsMidi() || processor->producesMidi() || processor->isMidiEffect());
    EXPECT_EQ (processor->getNumPrograms(), 1);

    // Builds a layout with exactly one input bus and one output bus.
    const auto layout = [] (juce::AudioChannelSet in, juce::AudioChannelSet out) {
        juce::AudioProcessor::BusesLayout l;
        l.inputBuses.add (in);
        l.outputBuses.add (out);
        return l;
    };
    // Of the four layouts tried, only stereo in and stereo out is accepted.
    EXPECT_TRUE (processor->checkBusesLayoutSupported (layout (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::stereo())));
    EXPECT_FALSE (processor->checkBusesLayoutSupported (layout (juce::AudioChannelSet::mono(), juce::AudioChannelSet::mono())));
    EXPECT_FALSE (processor->checkBusesLayoutSupported (layout (juce::AudioChannelSet::stereo(), juce::AudioChannelSet::mono())));
    EXPECT_FALSE (processor->checkBusesLayoutSupported (layout (juce::AudioChannelSet::create5point1(), juce::AudioChannelSet::create5point1())));
}

TEST_F (ProcessorTest, PassesAudioThroughWhileUnprepared)
{
    // Blocks run before prepare must still pass audio unchanged, including a block with no
    // position, and must leave no endpoint behind.
    EXPECT_FALSE (processor->isCaptureConnected());
    run ({ { 512, playing (0) }, { 512, stopped (120.0) }, { 256, {} } });
    EXPECT_TRUE (SharedCaptureReader::discover().empty());
}

//==============================================================================
struct PacketExpectation
{
    // A frameCount of 0 marks an event with no audio, such as an idle event or a no-position
    // event.
    std::uint32_t frameCount;
    std::uint32_t flags;
    std::int64_t timeInSamples;
};

struct PacketisingCase
{
    const char* name;
    std::vector<Block> blocks;
    std::vector<PacketExpectation> packets;
    CaptureHealth health; ///< only the callback counters are compared
};

// Takes a copy of the position and adds the recording flag, so the argument is left unchanged.
PositionInfo withRecording (PositionInfo info)
{
    info.setIsRecording (true);
    return info;
}

// Loop points of 8 to 16 quarter notes are what the timing test expects to find in the packet.
PositionInfo withLoop (PositionInfo info)
{
    info.setIsLooping (true);
    info.setLoopPoints (juce::AudioPlayHead::LoopPoints { 8.0, 16.0 });
    return info;
}

// Lets gtest print the case by its name on failure instead of dumping its bytes.
void PrintTo (const PacketisingCase& c, std::ostream* out) { *out << c.name; }

class PacketisingTest : public ProcessorTest, public ::testing::WithParamInterface<PacketisingCase>
{
};

TEST_P (PacketisingTest, PublishesWhatTheTransportStateAsksFor)
{
    // Every case follows the same order: prepare, open the single endpoint, run all blocks, then
    // drain once.
    const auto& c = GetParam();
    prepare();
    auto reader = openOnlyEndpoint();
    run (c.blocks);

    const auto packets = drain (reader);
    ASSERT_EQ (packets.size(), c.packets.size());

    for (size_t i = 0; i < packets.size(); ++i)
    {
        SCOPED_TRACE ("packet " + std::to_string (i));
        // Sequence numbers start at 0 in a new ring and rise by one per packet, zero-frame events
        // included.
        EXPECT_EQ (packets[i].sequence, i);
        EXPECT_EQ (packets[i].frameCount, c.packets[i].frameCount);
        EXPECT_EQ (packets[i].transport.flags, c.packets[i].flags);
        EXPECT_EQ (packets[i].transport.timeInSamples, c.packets[i].timeInSamples);
        EXPECT_EQ (packets[i].transport.sampleRate, sampleRate);
        // Every packet carries the same project id as the first one.
        EXPECT_EQ (packets[i].projectId, packets[0].projectId);
    }

    const auto health = reader.health();
    // audioCallbacks is checked against the number of blocks instead of the case's own value, so
    // every block counts whatever its state.
    EXPECT_EQ (health.audioCallbacks, c.blocks.size());
    EXPECT_EQ (health.playingCallbacks, c.health.playingCallbacks);
    EXPECT_EQ (health.nonRealtimeCallbacks, c.health.nonRealtimeCallbacks);
    EXPECT_EQ (health.nonStereoCallbacks, c.health.nonStereoCallbacks);
    EXPECT_EQ (health.unpositionedCallbacks, c.health.unpositionedCallbacks);
    // No drops are expected, since the drain happens only once all the blocks have run.
    EXPECT_EQ (health.droppedPackets, 0u);
}

using Flags = std::uint32_t;
constexpr Flags playingFlag = TransportFlags::Playing;

// Worked example for the split case: 5000 frames starting at sample 1000 leave as 2048 + 2048 +
// 904 = 5000 frames, at samples 1000, 3048 and 5096. In the no-position case, two unpositioned
// blocks after audio yield a single zero-frame event, and audio resumes at sample 768 = 3 * 256.
// Stopping after audio sends one idle event with flags 0. Offline, mono and six-channel blocks
// publish nothing but are still counted.
INSTANTIATE_TEST_SUITE_P (
    TransportStates,
    PacketisingTest,
    ::testing::Values (
        PacketisingCase { "Playing",
                          { { 512, playing (1000) } },
                          { { 512, playingFlag, 1000 } },
                          { 1, 1, 0, 0, 0 } },
        PacketisingCase { "PlayingLongBlockIsSplit",
                          { { 5000, playing (1000) } },
                          { { 2048, playingFlag, 1000 }, { 2048, playingFlag, 3048 }, { 904, playingFlag, 5096 } },
                          { 1, 1, 0, 0, 0 } },
        PacketisingCase { "Recording",
                          { { 256, withRecording (playing (0)) } },
                          { { 256, playingFlag | TransportFlags::Recording, 0 } },
                          { 1, 1, 0, 0, 0 } },
        PacketisingCase { "Looping",
                          { { 256, withLoop (playing (0)) } },
                          { { 256, playingFlag | TransportFlags::Looping, 0 } },
                          { 1, 1, 0, 0, 0 } },
        PacketisingCase { "NoPositionAfterAudioSendsOneEvent",
                          { { 256, playing (0) }, { 256, playingWithoutPosition() }, { 256, playingWithoutPosition() }, { 256, playing (768) } },
                          { { 256, playingFlag, 0 }, { 0, TransportFlags::PlayingWithoutPosition, 0 }, { 256, playingFlag, 768 } },
                          { 4, 4, 0, 0, 2 } },
        PacketisingCase { "NoPositionWithoutAudioSendsNothing",
                          { { 256, playingWithoutPosition() } },
                          {},
                          { 1, 1, 0, 0, 1 } },
        PacketisingCase { "StoppedAfterAudioSendsOneIdleEvent",
                          { { 256, playing (0) }, { 256, stopped (std::nullopt) }, { 256, stopped (std::nullopt) } },
                          { { 256, playingFlag, 0 }, { 0, 0, 0 } },
                          { 3, 1, 0, 0, 0 } },
        PacketisingCase { "NoPlayHeadPositionAfterAudioSendsOneIdleEvent",
                          { { 256, playing (0) }, { 256, {} }, { 256, {} } },
                          { { 256, playingFlag, 0 }, { 0, 0, 0 } },
                          { 3, 1, 0, 0, 2 } },
        PacketisingCase { "OfflineRenderPublishesNothing",
                          { { 512, playing (0), 2, true }, { 512, playing (512), 2, true } },
                          {},
                          { 2, 2, 2, 0, 0 } },
        PacketisingCase { "MonoBufferPublishesNothing",
                          { { 512, playing (0), 1 } },
                          {},
                          { 1, 1, 0, 1, 0 } },
        PacketisingCase { "SurroundBufferPublishesNothing",
                          { { 512, playing (0), 6 } },
                          {},
                          { 1, 1, 0, 1, 0 } }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

// 3000 frames split into 2048 + 952, which gives two packets. The second packet's position moves
// on by 90 * 2048 / 2880000 = 0.064, to 1.564. The last bar start is carried over as 4.0, not
// recomputed.
TEST_F (ProcessorTest, FramesCarryTheHostTimingAndSplitPacketsAdvanceTheirPosition)
{
    prepare();
    auto reader = openOnlyEndpoint();
    run ({ { 3000, withLoop (playing (48000, 90.0)) } });

    const auto packets = drain (reader);
    ASSERT_EQ (packets.size(), 2u);
    const auto& first = packets[0].transport;
    // Exact equality holds because 48000 * 90 / 2880000 is exactly 1.5.
    EXPECT_EQ (first.ppqPosition, 1.5);
    EXPECT_EQ (first.lastBarStartPpq, 4.0);
    EXPECT_EQ (first.loopStartPpq, 8.0);
    EXPECT_EQ (first.loopEndPpq, 16.0);
    EXPECT_EQ (first.bpm, 90.0);
    EXPECT_EQ (first.numerator, 3);
    EXPECT_EQ (first.denominator, 4);
    EXPECT_DOUBLE_EQ (packets[1].transport.ppqPosition, 1.5 + 90.0 * 2048 / (sampleRate * 60.0));
    EXPECT_EQ (packets[1].transport.lastBarStartPpq, 4.0);
}

TEST_F (ProcessorTest, PacketsCarryTheAudioThatPassedThrough)
{
    prepare();
    auto reader = openOnlyEndpoint();
    // A ramp makes each sample traceable: the left channel holds i and the right holds -i.
    juce::AudioBuffer<float> buffer (2, 300);

    for (int i = 0; i < 300; ++i)
    {
        buffer.setSample (0, i, static_cast<float> (i));
        buffer.setSample (1, i, -static_cast<float> (i));
    }

    playHead.setPosition (playing (0));
    // processBlock is called directly, without the pass-through check run() performs. 300 frames
    // fit in one packet.
    processor->processBlock (buffer, midi);

    const auto packets = drain (reader);
    ASSERT_EQ (packets.size(), 1u);

    for (int i = 0; i < 300; ++i)
    {
        // Samples are interleaved, left then right for each frame, so frame i sits at indices 2i
        // and 2i + 1.
        ASSERT_EQ (packets[0].samples[static_cast<size_t> (2 * i)], static_cast<float> (i));
        ASSERT_EQ (packets[0].samples[static_cast<size_t> (2 * i + 1)], -static_cast<float> (i));
    }
}

//==============================================================================
struct IdleCase
{
    const char* name;
    std::vector<juce::Optional<PositionInfo>> stoppedBlocks; ///< each after the previous, on one connection
    // The expected number of idle events. lastEventBpm and lastEventNumerator are only checked
    // when this is non-zero.
    size_t events;
    double lastEventBpm;
    int lastEventNumerator;
};

void PrintTo (const IdleCase& c, std::ostream* out) { *out << c.name; }

class IdleTimingTest : public ProcessorTest, public ::testing::WithParamInterface<IdleCase>
{
};

TEST_P (IdleTimingTest, SendsIdleTimingOnlyWhenItChanged)
{
    const auto& c = GetParam();
    prepare();
    auto reader = openOnlyEndpoint();

    // Each position is run as a 128-frame block, one after another on the same connection.
    for (const auto& position : c.stoppedBlocks)
        run (Block { 128, position });

    const auto packets = drain (reader);
    ASSERT_EQ (packets.size(), c.events);

    for (const auto& packet : packets)
    {
        // Idle events carry no audio and no transport flags.
        EXPECT_EQ (packet.frameCount, 0u);
        EXPECT_EQ (packet.transport.flags, 0u);
    }

    if (! packets.empty())
    {
        EXPECT_EQ (packets.back().transport.bpm, c.lastEventBpm);
        EXPECT_EQ (packets.back().transport.numerator, c.lastEventNumerator);
    }
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// A change of 0.00005 bpm sends nothing, while 0.0001 sends an event, so the tempo threshold lies
// between the two. A zero numerator or denominator, NaN and either infinity are ignored, and never
// count as a known tempo. When a block has a tempo but its signature is cleared, the event takes
// the new tempo of 96 and keeps the earlier numerator of 7.
INSTANTIATE_TEST_SUITE_P (
    StoppedTransport,
    IdleTimingTest,
    ::testing::Values (
        IdleCase { "TempoNeverKnownSendsNothing", { stopped (std::nullopt), stopped (std::nullopt), {} }, 0, 0.0, 0 },
        IdleCase { "FirstStoppedBlockWithTempoSendsOne", { stopped (120.0), stopped (120.0), stopped (120.0) }, 1, 120.0, 4 },
        IdleCase { "TinyTempoChangeSendsNothing", { stopped (120.0), stopped (120.00005) }, 1, 120.0, 4 },
        IdleCase { "TempoChangeSendsOne", { stopped (120.0), stopped (120.0001), stopped (120.0001) }, 2, 120.0001, 4 },
        IdleCase { "MeterChangeSendsOne", { stopped (120.0), stopped (120.0, 3, 4), stopped (120.0, 3, 4) }, 2, 120.0, 3 },
        IdleCase { "DenominatorChangeSendsOne", { stopped (120.0), stopped (120.0, 4, 8) }, 2, 120.0, 4 },
        IdleCase { "ZeroMeterIsIgnored", { stopped (120.0), stopped (120.0, 0, 4), stopped (120.0, 4, 0) }, 1, 120.0, 4 },
        IdleCase { "NaNTempoIsIgnored", { stopped (nan), stopped (120.0), stopped (nan) }, 1, 120.0, 4 },
        IdleCase { "InfiniteTempoIsIgnored", { stopped (infinity), stopped (-infinity) }, 0, 0.0, 0 },
        IdleCase { "TempoWithoutSignatureKeepsTheLastMeter", { stopped (120.0, 7, 8), [] { auto p = stopped (96.0); p.setTimeSignature ({}); return p; }() }, 2, 96.0, 7 }),
    [] (const auto& testCase) { return std::string (testCase.param.name); });

TEST_F (ProcessorTest, AfterAPassWithoutAnyTempoOneIdleEventCarriesTheDefaults)
{
    prepare();
    auto reader = openOnlyEndpoint();
    // Playing with a time but no tempo, position or meter. The first packet is expected to carry
    // 120 bpm and 4 beats per bar.
    PositionInfo noTempo;
    noTempo.setIsPlaying (true);
    noTempo.setTimeInSamples (0);
    run ({ { 256, noTempo }, { 256, stopped (std::nullopt) }, { 256, stopped (std::nullopt) } });

    const auto packets = drain (reader);
    ASSERT_EQ (packets.size(), 2u);
    EXPECT_EQ (packets[0].transport.bpm, 120.0);
    EXPECT_EQ (packets[0].transport.numerator, 4);
    EXPECT_EQ (packets[1].frameCount, 0u);
    // The single idle event after the stop still carries the default 120 bpm, even though no block
    // ever gave a tempo.
    EXPECT_EQ (packets[1].transport.bpm, 120.0);
}

//==============================================================================
TEST_F (ProcessorTest, PrepareTwiceReplacesTheEndpointAndReleaseEndsIt)
{
    prepare();
    auto first = openOnlyEndpoint();
    const auto firstName = first.endpoint().channelName;
    EXPECT_TRUE (processor->isCaptureConnected());
    EXPECT_TRUE (sharedObjectExists (firstName));

    // A second prepare with no release in between must hand out a new channel, keep the song's
    // project id, disconnect the first reader and remove the first shared object before it
    // returns.
    prepare();
    auto second = openOnlyEndpoint();
    EXPECT_NE (second.endpoint().channelName, firstName);
    EXPECT_EQ (second.endpoint().projectId, first.endpoint().projectId) << "the same song";
    EXPECT_EQ (first.termination(), EndpointTermination::Disconnected);
    EXPECT_EQ (second.termination(), EndpointTermination::None);
    EXPECT_FALSE (sharedObjectExists (firstName)) << "the retired ring is reclaimed at the end of prepare";

    run ({ { 256, playing (0) } });
    // One block gives one packet in the new ring, and nothing more reaches the old one.
    EXPECT_EQ (drain (second).size(), 1u) << "sequence numbers start again in the new ring";
    EXPECT_TRUE (drain (first).empty());

    // Release disconnects the current reader and removes its shared object, so discovery finds
    // nothing.
    processor->releaseResources();
    EXPECT_FALSE (processor->isCaptureConnected());
    EXPECT_EQ (second.termination(), EndpointTermination::Disconnected);
    EXPECT_FALSE (sharedObjectExists (second.endpoint().channelName));
    EXPECT_TRUE (SharedCaptureReader::discover().empty());

    // A block after release must still pass through unchanged, which run() asserts.
    run ({ { 256, playing (256) } });
}

TEST_F (ProcessorTest, AnEndpointAnnouncesTheSongsIdentity)
{
    prepare();
    const auto endpoints = SharedCaptureReader::discover();
    ASSERT_EQ (endpoints.size(), 1u);
    // The endpoint names this process as its owner. The first six characters of its ten-character
    // display name equal its six-character creation date.
    EXPECT_EQ (endpoints[0].ownerPid, ::getpid());
    EXPECT_EQ (endpoints[0].displayName.size(), 10u);
    EXPECT_EQ (endpoints[0].creationDate.size(), 6u);
    EXPECT_EQ (endpoints[0].displayName.substr (0, 6), endpoints[0].creationDate);
    EXPECT_NE (endpoints[0].projectId, ProjectId {});
}

TEST_F (ProcessorTest, ANewConnectionStartsItsOwnIdleTimingEvenWhereTheOldOneLived)
{
    prepare();
    auto first = openOnlyEndpoint();
    // Two stopped blocks at 120 bpm give one idle event on the first connection.
    run ({ { 128, stopped (120.0) }, { 128, stopped (120.0) } });
    EXPECT_EQ (drain (first).size(), 1u);

    processor->releaseResources();
    prepare();
    auto second = openOnlyEndpoint();
    // The same tempo that the old connection already sent is sent again, with sequence 0, so idle
    // state does not carry over to a new connection.
    run ({ { 128, stopped (120.0) }, { 128, stopped (120.0) } });

    const auto packets = drain (second);
    ASSERT_EQ (packets.size(), 1u);
    EXPECT_EQ (packets[0].sequence, 0u);
}

TEST_F (ProcessorTest, FullRegistryLeavesTheProcessorWithoutConnectionAndTheAudioUnchanged)
{
    std::vector<std::unique_ptr<SharedCaptureWriter>> occupants;

    // Thirty-two other writers are created with distinct runtime ids before the processor is
    // prepared.
    for (int i = 0; i < 32; ++i)
        occupants.push_back (std::make_unique<SharedCaptureWriter> (songId (9), runtimeId (i), "Occupant", "261212"));

    prepare();
    // With those writers present, prepare leaves the processor unconnected. Blocks of every kind,
    // offline included, must then pass audio unchanged, and the endpoint count stays at 32.
    EXPECT_FALSE (processor->isCaptureConnected());
    run ({ { 512, playing (0) }, { 512, withRecording (playing (512)) }, { 512, stopped (120.0) }, { 512, playing (1024), 2, true } });
    EXPECT_EQ (SharedCaptureReader::discover().size(), 32u);

    // Freeing one writer lets the next prepare connect.
    occupants.pop_back();
    prepare();
    EXPECT_TRUE (processor->isCaptureConnected()) << "the next prepare tries again";
}

//==============================================================================
TEST_F (ProcessorTest, HostCallsAndTheMessageThreadsWorkMayOverlap)
{
    // On Linux the host prepares and releases on its own thread while JUCE runs the plug-in's
    // timer on a message thread of its own.
    std::atomic<bool> hostDone { false };
    // Reclaims in a tight loop on a second thread while the main thread plays host and prepares
    // and releases 40 times, so reclaiming overlaps both calls.
    std::thread messageThread ([&] {
        while (! hostDone.load())
            processor->reclaimRetiredConnections();
    });

    for (int cycle = 0; cycle < 40; ++cycle)
    {
        prepare();
        EXPECT_TRUE (processor->isCaptureConnected());
        processor->releaseResources();
    }

    hostDone = true;
    messageThread.join();
    // After the last release, neither a connection nor an endpoint may remain.
    EXPECT_FALSE (processor->isCaptureConnected());
    EXPECT_TRUE (SharedCaptureReader::discover().empty());
}

TEST_F (ProcessorTest, TheAudioThreadAllocatesNothingAcrossBlocksAndConnectionSwaps)
{
    constexpr int bursts = 20;
    constexpr int blocksPerBurst = 200;
    // The handshake works through phase. The main thread sets the odd value 2b + 1 once prepare
    // for burst b returns, and the audio thread sets the even value 2b + 2 when its blocks are
    // done. prepare therefore never overlaps processBlock, but reclaiming does.
    std::atomic<int> phase { 0 };
    std::size_t audioThreadAllocations = 0;

    prepare();
    auto* const processorPointer = processor.get();
    // The six states and three buffer lengths are indexed by block % 6 and block % 3. Each state
    // therefore always meets the same length: block 2, for example, runs playingWithoutPosition on
    // 3000 frames.
    const std::vector<juce::Optional<PositionInfo>> states { playing (0), withLoop (playing (0)), playingWithoutPosition(), stopped (120.0), stopped (121.0), {} };

    // Buffers and positions are made up front: the counter sees only what processBlock does.
    std::vector<juce::AudioBuffer<float>> buffers;
    for (int frames : { 64, 512, 3000 })
        buffers.emplace_back (2, frames);

    // The play head and setPlayHead come before the counter is created, so only work done inside
    // processBlock is counted.
    std::thread audioThread ([&] {
        juce::MidiBuffer noMidi;
        tolv::tools::ScriptedPlayHead head;
        processorPointer->setPlayHead (&head);
        const tolv::testing::ScopedAllocationCounter counter;

        for (int burst = 0; burst < bursts; ++burst)
        {
            while (phase.load() != 2 * burst + 1)
                std::this_thread::yield();

            for (int block = 0; block < blocksPerBurst; ++block)
            {
                head.setPosition (states[static_cast<size_t> (block) % states.size()]);
                processorPointer->processBlock (buffers[static_cast<size_t> (block) % buffers.size()], noMidi);
            }

            phase = 2 * burst + 2;
        }

        // Written before the thread ends and read only after join, so the main thread sees the
        // final count.
        audioThreadAllocations = counter.count();
    });

    for (int burst = 0; burst < bursts; ++burst)
    {
        // Bursts 4, 9, 14 and 19 release before preparing, so the audio thread meets both a
        // replaced connection and a re-created one.
        if (burst % 5 == 4)
            processor->releaseResources();
        prepare();
        phase = 2 * burst + 1;

        // The main thread reclaims retired connections while the audio thread runs its 200 blocks.
        while (phase.load() != 2 * burst + 2)
            processor->reclaimRetiredConnections();
    }

    audioThread.join();
    EXPECT_EQ (audioThreadAllocations, 0u);
}

} // namespace
