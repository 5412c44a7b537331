// The built bundle, loaded by absolute path with JUCE's own VST3 hosting, as a DAW loads it: its
// description and buses, audio that passes through the hosted plug-in bit for bit, and the
// packets it publishes through shared memory while a scripted song plays.

#include "HostedPlugin.h"
#include "ScopedUserFolders.h"
#include "SharedCaptureReader.h"
#include "SongScript.h"
#include "TransportTest.h"

#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

namespace
{
using namespace velmoran::bridge;
using tolv::tools::PlayedPass;

/** The plug-in's VST3 component, as the framework's hosting holds it. */
Steinberg::Vst::IComponent* componentOf (const juce::AudioPluginInstance& plugin)
{
    // getExtensions calls visitVST3Client only for a VST3 instance; for any other format the
    // component stays null, which the caller asserts against.
    struct Visitor : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;

    plugin.getExtensions (visitor);
    return visitor.component;
}

juce::String toString (const Steinberg::Vst::String128 text)
{
    // String128 is a null-terminated UTF-16 array, read here through JUCE's UTF-16 pointer up to
    // the terminator.
    return juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (text)));
}

class HostedBridgeTest : public test::TransportTest
{
protected:
    static constexpr double sampleRate = 48000.0;

    void SetUp() override
    {
        TransportTest::SetUp();
        // Every test starts at 48 kHz with 64-frame blocks; a test that needs other settings loads
        // the plug-in again with them.
        load (sampleRate, 64);
    }

    void load (double rate, int blockSize)
    {
        // The new instance is built before the assignment destroys the old one.
        host = std::make_unique<tolv::tools::HostedPlugin> (juce::File (TOLV_BRIDGE_BUNDLE), rate, blockSize);
    }

    void TearDown() override
    {
        // The plug-in goes before the base class tears down its transport state.
        host.reset();
        TransportTest::TearDown();
    }

    // Declared before host, so both the user folders and the JUCE initialiser outlive the hosted
    // plug-in.
    const tolv::testing::ScopedUserFolders users;
    const juce::ScopedJuceInitialiser_GUI juceInitialiser;
    std::unique_ptr<tolv::tools::HostedPlugin> host;
};

TEST_F (HostedBridgeTest, TheHostSeesTheBridgesDescription)
{
    const auto& description = host->description();
    EXPECT_EQ (description.name, "VORN DRAVLIN Bridge");
    EXPECT_EQ (description.manufacturerName, "VORN AUDIO");
    EXPECT_EQ (description.version, "0.1.0");
    EXPECT_EQ (description.pluginFormatName, "VST3");
    EXPECT_EQ (description.category, "Fx|Analyzer");
    EXPECT_FALSE (description.isInstrument);
    EXPECT_EQ (description.numInputChannels, 2);
    EXPECT_EQ (description.numOutputChannels, 2);

    auto& plugin = host->instance();
    ASSERT_EQ (plugin.getBusCount (true), 1);
    ASSERT_EQ (plugin.getBusCount (false), 1);
    EXPECT_EQ (plugin.getBus (true, 0)->getName(), "Master Input");
    EXPECT_EQ (plugin.getBus (false, 0)->getName(), "Master Output");
    EXPECT_EQ (plugin.getMainBusNumInputChannels(), 2);
    EXPECT_EQ (plugin.getMainBusNumOutputChannels(), 2);
    EXPECT_EQ (plugin.getLatencySamples(), 0);
    EXPECT_EQ (plugin.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE (plugin.acceptsMidi());

    // The single parameter is the bypass switch, so the plug-in itself exposes none.
    ASSERT_EQ (plugin.getParameters().size(), 1) << "only the framework's bypass switch";
    EXPECT_EQ (plugin.getBypassParameter(), plugin.getParameters()[0]);
}

// The one program as a VST3 host lists it: the framework's own hosting reads program names only
// through a program-change parameter, which a single program does not get, so the test asks the
// plug-in's unit interface directly, as hosts that list presets (and the SDK's validator) do.
TEST_F (HostedBridgeTest, AVst3HostListsOneProgramWithAName)
{
    auto* component = componentOf (host->instance());
    ASSERT_NE (component, nullptr);
    // The unit interface is queried from the component itself; a null result means the plug-in
    // does not offer it.
    Steinberg::FUnknownPtr<Steinberg::Vst::IUnitInfo> units (component);
    ASSERT_NE (units.get(), nullptr) << "the component answers for its units";

    ASSERT_EQ (units->getProgramListCount(), 1);
    Steinberg::Vst::ProgramListInfo list {};
    ASSERT_EQ (units->getProgramListInfo (0, list), Steinberg::kResultOk);
    EXPECT_EQ (list.programCount, 1);

    Steinberg::Vst::UnitInfo root {};
    ASSERT_EQ (units->getUnitInfo (0, root), Steinberg::kResultOk);
    EXPECT_EQ (root.id, Steinberg::Vst::kRootUnitId);
    // The root unit must point at the program list, since that is how a host finds the program
    // names.
    EXPECT_EQ (root.programListId, list.id) << "the root unit names the list";

    Steinberg::Vst::String128 name {};
    ASSERT_EQ (units->getProgramName (list.id, 0, name), Steinberg::kResultOk);
    EXPECT_EQ (toString (name), juce::String ("Default"));
}

TEST_F (HostedBridgeTest, ASongPlayedThroughTheHostPassesThroughAndArrivesThroughSharedMemory)
{
    const auto script = tolv::tools::SongScript::parse ("rate 48000\n"
                                                        "block 64\n"
                                                        "tempo 150\n"
                                                        "meter 3 4\n"
                                                        "play 2\n"
                                                        "stop 0.05\n"
                                                        "record on\n"
                                                        "locate 2\n"
                                                        "loop 2 3 2\n"
                                                        "stop 0.05\n");
    // Preparing the plug-in creates its endpoint, so discovery must find exactly one, owned by
    // this process.
    host->prepare();
    const auto endpoints = SharedCaptureReader::discover();
    ASSERT_EQ (endpoints.size(), 1u);
    EXPECT_EQ (endpoints[0].ownerPid, ::getpid());
    SharedCaptureReader reader (endpoints[0]);

    std::vector<SharedCapturePacket> packets;
    // A single packet buffer is reused for every pop, and each popped packet is copied into the
    // list.
    auto packet = std::make_unique<SharedCapturePacket>();
    const auto drain = [&] {
        while (reader.tryPop (*packet))
            packets.push_back (*packet);
    };

    // playSong calls drain as it plays, with seed 7, so the reader is emptied while the song is
    // still going.
    const auto performance = tolv::tools::playSong (*host, script, 7, drain);
    host->release();
    // A last drain after release collects what was published up to the end, and the reader then
    // shows the Disconnected termination.
    drain();

    EXPECT_EQ (performance.blocksNotPassedThrough, 0);
    EXPECT_EQ (reader.termination(), EndpointTermination::Disconnected);
    EXPECT_EQ (reader.health().droppedPackets, 0u);
    ASSERT_EQ (performance.passes.size(), 3u);

    // The audio packets, joined where each follows on from the one before, are the passes.
    std::vector<PlayedPass> published;
    std::vector<int> idleEvents;

    for (const auto& p : packets)
    {
        // A packet with no frames is an idle event; only its flags are kept.
        if (p.frameCount == 0)
        {
            idleEvents.push_back (static_cast<int> (p.transport.flags));
            continue;
        }

        EXPECT_EQ (p.transport.flags & TransportFlags::Playing, TransportFlags::Playing);
        EXPECT_EQ (p.transport.bpm, 150.0);
        EXPECT_EQ (p.transport.numerator, 3);
        EXPECT_EQ (p.transport.sampleRate, sampleRate);

        // Samples are interleaved stereo, so a pass ends at startSample plus half its sample
        // count. For example, a pass at 0 holding 128 samples ends at 64, and a packet at 64
        // extends it, while any other time starts a new pass.
        if (published.empty() || published.back().startSample + static_cast<std::int64_t> (published.back().samples.size() / 2) != p.transport.timeInSamples)
            published.push_back ({ p.transport.timeInSamples, p.transport.ppqPosition, {} });

        // Only the first 2 * frameCount floats of the packet are filled, so only those are copied.
        published.back().samples.insert (published.back().samples.end(), p.samples.begin(), p.samples.begin() + 2 * p.frameCount);
    }

    // The script stops twice, and each stop yields one idle event whose flags are 0.
    EXPECT_EQ (idleEvents, (std::vector<int> { 0, 0 })) << "one idle event after each stop";
    ASSERT_EQ (published.size(), performance.passes.size());

    for (size_t i = 0; i < published.size(); ++i)
    {
        SCOPED_TRACE ("pass " + std::to_string (i));
        EXPECT_EQ (published[i].startSample, performance.passes[i].startSample);
        EXPECT_DOUBLE_EQ (published[i].startPpq, performance.passes[i].startPpq);
        EXPECT_TRUE (published[i].samples == performance.passes[i].samples);
    }

    EXPECT_EQ (performance.passes[1].startPpq, 3.0) << "bar 2 of 3/4";
    // One quarter at 150 bpm is 48000 * 60 / 150 = 19200 samples, and a 3/4 bar is three of them,
    // 57600; bar 2 starts after three quarters, at ppq 3.
    EXPECT_EQ (performance.passes[1].samples.size() / 2, 57600u) << "one bar of 3/4 at 150 bpm";
}

TEST_F (HostedBridgeTest, TheHostCanReportPositionsWithADawsRoundingAndBarNumbering)
{
    const auto script = tolv::tools::SongScript::parse ("rate 44100\n"
                                                        "block 100\n"
                                                        "tempo 120\n"
                                                        "meter 3 4\n"
                                                        "ppqgrid 1920\n"
                                                        "barstart fourquarters\n"
                                                        "locate 9\n"
                                                        "play 1\n");
    // The script asks for 44.1 kHz and 100-frame blocks, so the instance made in SetUp at 48 kHz
    // is replaced.
    load (script.sampleRate, script.blockSize);
    host->prepare();
    SharedCaptureReader reader (SharedCaptureReader::discover().at (0));
    std::vector<SharedCapturePacket> packets;
    auto packet = std::make_unique<SharedCapturePacket>();
    const auto performance = tolv::tools::playSong (*host, script, 3, [&] {
        while (reader.tryPop (*packet))
            packets.push_back (*packet);
    });
    host->release();

    ASSERT_EQ (performance.passes.size(), 1u);
    // Bar 9 of 3/4 starts after 8 bars of 3 quarters, at ppq 24.
    EXPECT_EQ (performance.passes[0].startPpq, 24.0) << "bar 9 of 3/4, exact in the pass";
    ASSERT_GT (packets.size(), 2u);

    for (const auto& p : packets)
    {
        // The fourquarters habit reports the bar start as the bar number times four, 9 * 4 = 36,
        // whatever the meter.
        EXPECT_EQ (p.transport.lastBarStartPpq, 36.0) << "bar number times 4";
        // Positions lie on the 1/1920 grid, so each one times 1920 must be a whole number.
        EXPECT_EQ (p.transport.ppqPosition * 1920.0, std::round (p.transport.ppqPosition * 1920.0));
    }
}

} // namespace
