#pragma once

#include "BridgeAudioPath.h"
#include "CapturePublisher.h"
#include "ConnectionExchange.h"
#include "SavedSongIdentity.h"
#include "SharedCaptureWriter.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>

/**
    The bridge plug-in's audio processor. It passes its stereo audio through untouched and, while
    the host plays in real time, publishes every block with the host's transport to the studio
    through its current capture connection; while the transport is stopped it sends audio-less
    timing events instead.

    Every instance stands for one song: a random id, a name and a creation date, announced by
    each of its capture connections, kept in the host's project through the plug-in state, and
    following the studio's song identity catalog (a new name, the confirmation that the song holds
    audio, or a provisional song that a restored project never confirmed and that gives way to a
    fresh one). Every change of identity while prepared replaces the endpoint.

    Threads. processBlock runs on the host's audio thread and takes no lock: it finds its
    connection through the exchange's hazard slot. Everything else runs on the message side,
    which on Linux is two threads at once: the host calls prepare, release and the state calls on
    its own thread while JUCE delivers the timer on a message thread of its own. messageLock
    serialises all of them; it is never taken on the audio thread. Locks are taken in one order:
    messageLock, then connectionLock, then identityLock.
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

    /** Why the last connection could not be made, in words for the user, when the user can do
        something about it (another user holds the capture registry); empty otherwise. */
    juce::String captureProblem() const;

    /** Frees the retired connections the audio thread no longer uses. */
    void reclaimRetiredConnections();

    /** The raw 16 bytes of a song id: the projectId of every endpoint of that song. */
    static std::array<std::uint8_t, 16> projectIdFor (const juce::Uuid& songId);

    /** Follows the studio's catalog row for the song: its name and date, its confirmation, or a
        fresh song in place of a restored one the studio lists as provisional. True when the
        identity changed. */
    bool refreshSongIdentityFromCatalog();

    /** Names the song: the endpoint is announced again under the trimmed name, which stays
        pending until the studio's catalog shows it. False when the name is empty, longer than
        191 bytes of UTF-8, or the new endpoint cannot be made. */
    bool commitSongName (const juce::String& text);

    /** The song's name as announced to the studio. */
    juce::String songBaseName() const;

    /** The name followed by the creation date in parentheses. */
    juce::String songTitle() const;

private:
    /** The identity members, copied together. */
    struct Identity
    {
        juce::Uuid songId;
        juce::String baseName;
        juce::String creationDate;
        juce::String pendingDisplayName;
    };

    void timerCallback() override;

    /** Posts one start of the studio to the message thread, at most once per prepare cycle. */
    void requestStudioWake();

    /** A new connection for a song, or null when the endpoint cannot be made; notes why in
        connectionProblem. Called under connectionLock. */
    std::unique_ptr<CaptureConnection> openConnection (const juce::Uuid& id, const juce::String& name, const juce::String& date);

    Identity copyIdentity() const;
    tolv::bridge::SavedSongIdentity savedIdentity() const;

    /** Makes the song the current identity; while prepared a new endpoint replaces the current
        one, which ends with reason. False, with nothing changed, when that endpoint cannot be made. */
    bool activateIdentity (const juce::Uuid& id, const juce::String& name, const juce::String& date,
                           velmoran::bridge::EndpointTermination reason);

    /** Gives up the song previousId for a fresh one, marking its folder abandoned when the
        catalog lists it as provisional. */
    void beginFreshIdentity (const juce::Uuid& previousId);

    void restoreIdentity (const tolv::bridge::SavedSongIdentity& saved);

    /** Lets the host know that the state it saved no longer holds. */
    void markStateChanged();

    juce::CriticalSection messageLock;

    // The song identity. pendingDisplayName is a name typed for the song that the studio's catalog
    // has not shown yet; restoredUnverified marks an identity restored from a format before 5
    // whose confirmation the catalog has not judged yet.
    juce::CriticalSection identityLock;
    juce::Uuid songId;
    juce::String baseName;
    juce::String creationDate;
    juce::String pendingDisplayName;
    bool catalogConfirmed = false;
    bool restoredUnverified = false;

    juce::CriticalSection connectionLock;
    tolv::bridge::ConnectionExchange<CaptureConnection> connections;
    juce::String connectionProblem;
    bool prepared = false;
    std::atomic<bool> wakeRequested { false };

    tolv::bridge::BridgeAudioPath<CaptureConnection> audioPath { connections };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TOLVBridgeProcessor)
};
