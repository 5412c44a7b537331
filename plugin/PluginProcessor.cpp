#include "PluginProcessor.h"

#include "PluginEditor.h"

#include <atomic>

namespace
{
using velmoran::bridge::EndpointTermination;

/** A generated song name: the local time as ten digits yymmddHHMM. */
juce::String generatedBaseName()
{
    return juce::Time::getCurrentTime().formatted ("%y%m%d%H%M");
}

/** Today's local date as six digits yymmdd. */
juce::String currentCreationDate()
{
    return juce::Time::getCurrentTime().formatted ("%y%m%d");
}

std::uint64_t nextConnectionSerial()
{
    static std::atomic<std::uint64_t> lastSerial { 0 };
    return lastSerial.fetch_add (1, std::memory_order_relaxed) + 1;
}

/** What the host's play head says about the current block; empty without a play head or position. */
std::optional<tolv::bridge::HostPosition> hostPositionFrom (juce::AudioPlayHead* playHead)
{
    if (playHead == nullptr)
        return std::nullopt;

    const auto info = playHead->getPosition();

    if (! info.hasValue())
        return std::nullopt;

    tolv::bridge::HostPosition position;
    position.playing = info->getIsPlaying();
    position.recording = info->getIsRecording();
    position.looping = info->getIsLooping();

    if (const auto samples = info->getTimeInSamples())
        position.timeInSamples = *samples;

    if (const auto ppq = info->getPpqPosition())
        position.ppqPosition = *ppq;

    if (const auto barStart = info->getPpqPositionOfLastBarStart())
        position.lastBarStartPpq = *barStart;

    if (const auto loop = info->getLoopPoints())
        position.loopPoints = tolv::bridge::HostPosition::LoopPoints { loop->ppqStart, loop->ppqEnd };

    if (const auto bpm = info->getBpm())
        position.bpm = *bpm;

    if (const auto meter = info->getTimeSignature())
        position.timeSignature = tolv::bridge::HostPosition::TimeSignature { meter->numerator, meter->denominator };

    return position;
}
} // namespace

//==============================================================================
TOLVBridgeProcessor::CaptureConnection::CaptureConnection (std::array<std::uint8_t, 16> projectId,
                                                           const juce::String& displayName,
                                                           const juce::String& creationDateText)
    : writer (projectId, juce::Uuid().toString().toStdString(), displayName.toStdString(), creationDateText.toStdString()),
      publisher (writer, projectId),
      serial (nextConnectionSerial())
{
}

//==============================================================================
TOLVBridgeProcessor::TOLVBridgeProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Master Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Master Output", juce::AudioChannelSet::stereo(), true)),
      baseName (generatedBaseName()),
      creationDate (currentCreationDate())
{
    startTimer (1000);
}

TOLVBridgeProcessor::~TOLVBridgeProcessor()
{
    stopTimer();

    // A timer callback already running on JUCE's message thread finishes before the connections
    // go; the members then end every endpoint (retired ones first, then the current one).
    const juce::ScopedLock messageScope (messageLock);
}

const juce::String TOLVBridgeProcessor::getName() const
{
    return "VORN DRAVLIN Bridge";
}

void TOLVBridgeProcessor::prepareToPlay (double, int)
{
    const juce::ScopedLock messageScope (messageLock);
    setLatencySamples (0);
    audioPath.endPass();

    const juce::ScopedLock connectionScope (connectionLock);
    connections.retireCurrentLocked (EndpointTermination::Disconnected);

    if (auto next = openConnectionForIdentity())
        connections.replaceCurrentLocked (std::move (next), EndpointTermination::Disconnected);

    connections.reclaimRetiredLocked();
}

void TOLVBridgeProcessor::releaseResources()
{
    const juce::ScopedLock messageScope (messageLock);
    const juce::ScopedLock connectionScope (connectionLock);
    connections.retireCurrentLocked (EndpointTermination::Disconnected);
    connections.reclaimRetiredLocked();
    audioPath.endPass();
}

void TOLVBridgeProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    const tolv::bridge::AudioBlockView block { buffer.getArrayOfReadPointers(),
                                               buffer.getNumChannels(),
                                               static_cast<std::uint32_t> (buffer.getNumSamples()),
                                               getSampleRate(),
                                               isNonRealtime() };
    audioPath.process (block, [this] { return hostPositionFrom (getPlayHead()); });
}

double TOLVBridgeProcessor::getTailLengthSeconds() const { return 0.0; }
bool TOLVBridgeProcessor::acceptsMidi() const { return false; }
bool TOLVBridgeProcessor::producesMidi() const { return false; }
bool TOLVBridgeProcessor::isMidiEffect() const { return false; }
juce::AudioProcessorEditor* TOLVBridgeProcessor::createEditor() { return new TOLVBridgeEditor (*this); }
bool TOLVBridgeProcessor::hasEditor() const { return true; }
int TOLVBridgeProcessor::getNumPrograms() { return 1; }
int TOLVBridgeProcessor::getCurrentProgram() { return 0; }
void TOLVBridgeProcessor::setCurrentProgram (int) {}
const juce::String TOLVBridgeProcessor::getProgramName (int) { return {}; }
void TOLVBridgeProcessor::changeProgramName (int, const juce::String&) {}

// The saved state carries the song identity. Until an instance keeps its identity in the host's
// project, every instance starts a fresh song and saves nothing.
void TOLVBridgeProcessor::getStateInformation (juce::MemoryBlock&) {}
void TOLVBridgeProcessor::setStateInformation (const void*, int) {}

bool TOLVBridgeProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    return input == juce::AudioChannelSet::stereo() && layouts.getMainOutputChannelSet() == input;
}

bool TOLVBridgeProcessor::isCaptureConnected() const
{
    return connections.isActive();
}

void TOLVBridgeProcessor::reclaimRetiredConnections()
{
    const juce::ScopedLock messageScope (messageLock);
    const juce::ScopedLock connectionScope (connectionLock);
    connections.reclaimRetiredLocked();
}

std::array<std::uint8_t, 16> TOLVBridgeProcessor::projectIdFor (const juce::Uuid& id)
{
    std::array<std::uint8_t, 16> bytes {};
    std::copy_n (id.getRawData(), bytes.size(), bytes.begin());
    return bytes;
}

void TOLVBridgeProcessor::timerCallback()
{
    const juce::ScopedLock messageScope (messageLock);
    const juce::ScopedLock connectionScope (connectionLock);
    connections.reclaimRetiredLocked();
}

std::unique_ptr<TOLVBridgeProcessor::CaptureConnection> TOLVBridgeProcessor::openConnectionForIdentity()
{
    try
    {
        return std::make_unique<CaptureConnection> (projectIdFor (songId), baseName, creationDate);
    }
    catch (...)
    {
        return nullptr;
    }
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TOLVBridgeProcessor();
}
