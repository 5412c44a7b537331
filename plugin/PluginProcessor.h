#pragma once

#include "BridgeAudioPath.h"
#include "CapturePublisher.h"
#include "ConnectionExchange.h"
#include "SharedCaptureWriter.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <cstdint>

/**
    The bridge plug-in's audio processor. It passes its stereo audio through untouched and, while
    the host plays in real time, publishes every block with the host's transport to the studio
    through its current capture connection; while the transport is stopped it sends audio-less
    timing events instead.

    Threads. processBlock runs on the host's audio thread and takes no lock: it finds its
    connection through the exchange's hazard slot. Everything else runs on the message side,
    which on Linux is two threads at once: the host calls prepare, release and the state calls on
    its own thread while JUCE delivers the timer on a message thread of its own. messageLock
    serialises all of them; it is never taken on the audio thread and always before
    connectionLock.
*/
class TOLVBridgeProcessor : public juce::AudioProcessor, private juce::Timer
{
public:
    /** One capture connection: the endpoint's writer and the publisher built around it. It is
        neither copied nor moved, since the publisher refers to the writer beside it. */
    class CaptureConnection
    {
    public:
        CaptureConnection (std::array<std::uint8_t, 16> projectId, const juce::String& displayName, const juce::String& creationDate);

        CaptureConnection (const CaptureConnection&) = delete;
        CaptureConnection& operator= (const CaptureConnection&) = delete;

        velmoran::bridge::SharedCaptureWriter writer;
        velmoran::bridge::CapturePublisher<velmoran::bridge::SharedCaptureWriter, velmoran::bridge::framesPerPacket> publisher;

        /** Numbers connections in the order they were made, from 1: the audio thread tells a new
            connection from the previous one by it, never by address. */
        const std::uint64_t serial;
    };

    TOLVBridgeProcessor();
    ~TOLVBridgeProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    /** True while a capture connection is published to the audio thread. */
    bool isCaptureConnected() const;

    /** Frees the retired connections the audio thread no longer uses. */
    void reclaimRetiredConnections();

    /** The raw 16 bytes of a song id: the projectId of every endpoint of that song. */
    static std::array<std::uint8_t, 16> projectIdFor (const juce::Uuid& songId);

private:
    void timerCallback() override;

    /** A new connection for the current identity, or null when the endpoint cannot be made:
        the plug-in then runs without capture until the next prepare. */
    std::unique_ptr<CaptureConnection> openConnectionForIdentity();

    juce::CriticalSection messageLock;

    // The song identity is fixed for the instance's life: nothing restores one from saved state.
    const juce::Uuid songId;
    const juce::String baseName;
    const juce::String creationDate;

    juce::CriticalSection connectionLock;
    tolv::bridge::ConnectionExchange<CaptureConnection> connections;

    tolv::bridge::BridgeAudioPath<CaptureConnection> audioPath { connections };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TOLVBridgeProcessor)
};
