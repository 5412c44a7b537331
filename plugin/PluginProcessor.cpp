/*
 * Implements the bridge processor. prepareToPlay and releaseResources open and retire capture
 * connections, and processBlock hands each block, with a way to ask for the play head's position,
 * to the audio path. The other methods keep the song identity in step with the host's saved state
 * and the studio's catalog. Every change of id, name or date goes through activateIdentity, which
 * opens the new endpoint before it touches the identity, so a failed open leaves both identity and
 * connection as they were. Locks nest as messageLock, connectionLock, identityLock, and identity
 * members are read through copies taken under identityLock.
 */
#include "PluginProcessor.h"

#include "AbandonedSongMarker.h"
#include "CaptureStateFiles.h"
#include "PluginEditor.h"
#include "SongFolders.h"
#include "CatalogSong.h"
#include "StudioWakeUp.h"
#include "UserFolders.h"

#include <atomic>
#include <cstring>

namespace
{
using velmoran::bridge::EndpointTermination;

/** A generated song name: the local time as ten digits yymmddHHMM. */
juce::String generatedBaseName()
{
    // Two digits each for year, month, day, hour and minute; two songs made in the same minute
    // share a name but not an id.
    return juce::Time::getCurrentTime().formatted ("%y%m%d%H%M");
}

/** Today's local date as six digits yymmdd. */
juce::String currentCreationDate()
{
    return juce::Time::getCurrentTime().formatted ("%y%m%d");
}

bool isAcceptableName (const juce::String& name)
{
    // Counts UTF-8 bytes rather than characters, so names of multi-byte characters reach the limit
    // sooner; commitSongName trims first, so a name of only spaces fails as empty.
    return name.isNotEmpty() && name.getNumBytesAsUTF8() <= tolv::bridge::maximumSongNameBytes;
}

juce::String fromUtf8 (const std::string& text)
{
    // Passing the size reads exactly the string's bytes, with no reliance on a terminator.
    return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
}

/** A song id as the catalog and the song folders write it: 32 lowercase hexadecimal digits. */
std::string songIdText (const juce::Uuid& id)
{
    return tolv::studio::idHex (TOLVBridgeProcessor::projectIdFor (id));
}

/** The catalog row the studio publishes for the song, if it has a usable one. */
std::optional<tolv::bridge::CatalogSong> catalogSongFor (const juce::Uuid& id)
{
    // Rows are matched by the song id's hex form, so a rename never loses the row.
    return tolv::bridge::readCatalogSong (tolv::app::songIdentityCatalogFile(), songIdText (id));
}

std::uint64_t nextConnectionSerial()
{
    // One counter for every instance in the process, so serials stay unique across processors.
    static std::atomic<std::uint64_t> lastSerial { 0 };
    // fetch_add returns the previous value, so the first serial is 1; relaxed order is enough
    // because only the numbers themselves matter.
    return lastSerial.fetch_add (1, std::memory_order_relaxed) + 1;
}

/** What the host's play head says about the current block; empty without a play head or position. */
std::optional<tolv::bridge::HostPosition> hostPositionFrom (juce::AudioPlayHead* playHead)
{
    if (playHead == nullptr)
        return std::nullopt;

    // Empty when the host cannot report a position for this block.
    const auto info = playHead->getPosition();

    if (! info.hasValue())
        return std::nullopt;

    tolv::bridge::HostPosition position;
    position.playing = info->getIsPlaying();
    position.recording = info->getIsRecording();
    position.looping = info->getIsLooping();

    // Each field is copied only when the host supplies it; the rest keep HostPosition's defaults.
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
    // Polls the catalog once a second even with no editor open; an open editor polls four more
    // times a second.
    startTimer (1000);
}

TOLVBridgeProcessor::~TOLVBridgeProcessor()
{
    // Stopping first keeps new callbacks from starting; the lock below then waits out one already
    // running.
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
    // Serialises against the timer, which may run on another thread.
    const juce::ScopedLock messageScope (messageLock);
    setLatencySamples (0);
    audioPath.endPass();

    // A song renamed or replaced in the studio is picked up before the endpoint is announced.
    refreshSongIdentityFromCatalog();

    // Set before the connection opens, so identity changes from now on open endpoints of their
    // own.
    const juce::ScopedLock connectionScope (connectionLock);
    prepared = true;
    // A prepare without a release in between still ends the previous endpoint first.
    connections.retireCurrentLocked (EndpointTermination::Disconnected);

    // Copied after the catalog refresh, so the endpoint announces any name the studio gave
    // meanwhile.
    const auto identity = copyIdentity();
    // When the open fails the current connection stays retired, isCaptureConnected reports false
    // and captureProblem may say why.
    if (auto next = openConnection (identity.songId, identity.baseName, identity.creationDate))
        connections.replaceCurrentLocked (std::move (next), EndpointTermination::Disconnected);

    connections.reclaimRetiredLocked();
    // At most once per prepare cycle; releaseResources clears the flag.
    requestStudioWake();
}

void TOLVBridgeProcessor::releaseResources()
{
    const juce::ScopedLock messageScope (messageLock);
    const juce::ScopedLock connectionScope (connectionLock);
    // With prepared false, later identity changes update the members but open no endpoint.
    prepared = false;
    connections.retireCurrentLocked (EndpointTermination::Disconnected);
    connections.reclaimRetiredLocked();
    audioPath.endPass();
    // Lets the next prepare wake the studio again.
    wakeRequested = false;
}

void TOLVBridgeProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    // isNonRealtime is passed so the path can tell an offline render from live playback.
    const tolv::bridge::AudioBlockView block { buffer.getArrayOfReadPointers(),
                                               buffer.getNumChannels(),
                                               static_cast<std::uint32_t> (buffer.getNumSamples()),
                                               getSampleRate(),
                                               isNonRealtime() };
    // The lambda lets the path ask for the position only when it needs it.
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
// The framework publishes the one program in a program list that hosts show as a preset menu;
// an entry without a name reads as blank there (and fails the VST3 SDK's validator).
const juce::String TOLVBridgeProcessor::getProgramName (int) { return "Default"; }
void TOLVBridgeProcessor::changeProgramName (int, const juce::String&) {}

void TOLVBridgeProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    const juce::ScopedLock messageScope (messageLock);
    // Held so the timer cannot change the identity while it is encoded.
    const auto block = tolv::bridge::encodeSavedSongIdentity (savedIdentity());
    destData.replaceAll (block.data(), block.size());
}

void TOLVBridgeProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const juce::ScopedLock messageScope (messageLock);

    // Null or too-short data leaves the current identity as it is.
    if (data == nullptr || sizeInBytes < 4)
        return;

    const auto size = static_cast<std::size_t> (sizeInBytes);
    const auto saved = tolv::bridge::decodeSavedSongIdentity (data, size);

    // Data that does not decode is ignored the same way.
    if (! saved.has_value())
        return;

    restoreIdentity (*saved);

    // What the host keeps no longer describes the song (an older format, a name the studio gave
    // meanwhile, a fresh song): the host is asked to save again.
    const auto current = tolv::bridge::encodeSavedSongIdentity (savedIdentity());
    // Re-encoding and comparing byte for byte: when restore began a fresh song, for example, the
    // new id makes the bytes differ and the host is asked to save.
    if (current.size() != size || std::memcmp (current.data(), data, size) != 0)
        markStateChanged();
}

bool TOLVBridgeProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    // Only stereo in with stereo out; mono or other layouts are refused.
    return input == juce::AudioChannelSet::stereo() && layouts.getMainOutputChannelSet() == input;
}

bool TOLVBridgeProcessor::isCaptureConnected() const
{
    return connections.isActive();
}

juce::String TOLVBridgeProcessor::captureProblem() const
{
    // openConnection writes connectionProblem under this lock.
    const juce::ScopedLock connectionScope (connectionLock);
    return connectionProblem;
}

void TOLVBridgeProcessor::reclaimRetiredConnections()
{
    const juce::ScopedLock messageScope (messageLock);
    const juce::ScopedLock connectionScope (connectionLock);
    connections.reclaimRetiredLocked();
}

std::array<std::uint8_t, 16> TOLVBridgeProcessor::projectIdFor (const juce::Uuid& id)
{
    // Copies the Uuid's 16 raw bytes; restoreIdentity builds the Uuid back from them.
    std::array<std::uint8_t, 16> bytes {};
    std::copy_n (id.getRawData(), bytes.size(), bytes.begin());
    return bytes;
}

void TOLVBridgeProcessor::requestStudioWake()
{
    // exchange returns the old value, so only the first caller since the last reset posts the
    // wake.
    if (! wakeRequested.exchange (true))
        juce::MessageManager::callAsync (&tolv::bridge::wakeStudioAppSilently);
}

void TOLVBridgeProcessor::timerCallback()
{
    // The same work the editor's timer does, so the catalog is followed with no editor open.
    const juce::ScopedLock messageScope (messageLock);
    refreshSongIdentityFromCatalog();

    const juce::ScopedLock connectionScope (connectionLock);
    connections.reclaimRetiredLocked();
}

std::unique_ptr<TOLVBridgeProcessor::CaptureConnection> TOLVBridgeProcessor::openConnection (const juce::Uuid& id,
                                                                                             const juce::String& name,
                                                                                             const juce::String& date)
{
    // Cleared first, so a problem from an earlier attempt does not outlive a successful
    // connection.
    connectionProblem.clear();

    try
    {
        // Each connection gets its own random id string beside the song's projectId.
        return std::make_unique<CaptureConnection> (projectIdFor (id), name, date);
    }
    catch (const velmoran::bridge::RegistryHeldByAnotherUser& error)
    {
        // Only this error yields words for the user; every other failure leaves the problem empty.
        connectionProblem = juce::String::fromUTF8 (error.what());
    }
    catch (...)
    {
    }

    return nullptr;
}

//==============================================================================
TOLVBridgeProcessor::Identity TOLVBridgeProcessor::copyIdentity() const
{
    const juce::ScopedLock identityScope (identityLock);
    // One lock for all four, so the copy never mixes an old name with a new id.
    return { songId, baseName, creationDate, pendingDisplayName };
}

tolv::bridge::SavedSongIdentity TOLVBridgeProcessor::savedIdentity() const
{
    const juce::ScopedLock identityScope (identityLock);
    tolv::bridge::SavedSongIdentity saved;
    saved.songId = projectIdFor (songId);
    saved.name = baseName.toStdString();
    saved.creationDate = creationDate.toStdString();
    // Only a flag is saved: commitSongName stores the pending name in baseName too.
    saved.namePending = pendingDisplayName.isNotEmpty();
    saved.confirmed = catalogConfirmed;
    return saved;
}

juce::String TOLVBridgeProcessor::songBaseName() const
{
    const juce::ScopedLock identityScope (identityLock);
    return baseName;
}

juce::String TOLVBridgeProcessor::songTitle() const
{
    const juce::ScopedLock identityScope (identityLock);
    // A name "Intro" gives "Intro (yymmdd)", with the six date digits.
    return baseName + " (" + creationDate + ")";
}

void TOLVBridgeProcessor::markStateChanged()
{
    // A non-parameter change, so the host marks its project as modified.
    updateHostDisplay (ChangeDetails().withNonParameterStateChanged (true));
}

bool TOLVBridgeProcessor::activateIdentity (const juce::Uuid& id, const juce::String& name, const juce::String& date,
                                            EndpointTermination reason)
{
    const juce::ScopedLock messageScope (messageLock);
    const juce::ScopedLock connectionScope (connectionLock);
    std::unique_ptr<CaptureConnection> next;

    // Not prepared: no endpoint is opened and the identity always changes.
    if (prepared)
    {
        next = openConnection (id, name, date);

        // Returns before any member changes, so the old identity and connection stay.
        if (next == nullptr)
            return false;
    }

    {
        const juce::ScopedLock identityScope (identityLock);
        songId = id;
        baseName = name;
        creationDate = date;
    }

    // Null when not prepared; then no connection is replaced.
    if (next != nullptr)
        connections.replaceCurrentLocked (std::move (next), reason);

    connections.reclaimRetiredLocked();
    return true;
}

void TOLVBridgeProcessor::beginFreshIdentity (const juce::Uuid& previousId)
{
    const juce::ScopedLock messageScope (messageLock);

    // Only a provisional row that names a folder gets the abandoned marker.
    if (const auto row = catalogSongFor (previousId); row && row->isProvisional() && ! row->folder.empty())
        tolv::bridge::markProvisionalSongAbandoned (row->folder, songIdText (previousId));

    {
        // Cleared before activation, so the new song starts unconfirmed, unverified and with no
        // pending name.
        const juce::ScopedLock identityScope (identityLock);
        pendingDisplayName.clear();
        catalogConfirmed = false;
        restoredUnverified = false;
    }

    // A random new id with a generated name and today's date; the old endpoint ends with a reason
    // distinct from a rename.
    activateIdentity (juce::Uuid(), generatedBaseName(), currentCreationDate(), EndpointTermination::SongIdentityChanged);
    markStateChanged();
}

bool TOLVBridgeProcessor::refreshSongIdentityFromCatalog()
{
    const juce::ScopedLock messageScope (messageLock);
    const auto identity = copyIdentity();
    const auto row = catalogSongFor (identity.songId);

    // No usable row yet: nothing to follow.
    if (! row.has_value())
        return false;

    if (row->isProvisional())
    {
        bool unverified = false;
        {
            const juce::ScopedLock identityScope (identityLock);
            unverified = restoredUnverified;
        }

        if (unverified)
        {
            // A restored song the catalog never confirmed gives way to a fresh one.
            beginFreshIdentity (identity.songId);
            return true;
        }
    }

    if (row->isConfirmed())
    {
        bool newlyConfirmed = false;
        {
            const juce::ScopedLock identityScope (identityLock);
            // A newly confirmed or previously unverified song marks the state so the host saves
            // it; the cleared flags keep later polls from marking again.
            newlyConfirmed = ! catalogConfirmed || restoredUnverified;
            catalogConfirmed = true;
            restoredUnverified = false;
        }

        if (newlyConfirmed)
            markStateChanged();
    }

    const auto rowName = fromUtf8 (row->name);
    const auto rowDate = fromUtf8 (row->creationDate);

    // While a typed name waits, the row's older name must not overwrite it.
    if (identity.pendingDisplayName.isNotEmpty())
    {
        // The studio lists a typed name the way it names the song's folder ("What?" as "What-"):
        // the pending name is seen once the row shows that form of it.
        const auto listed = tolv::studio::listedSongName (identity.pendingDisplayName.toStdString(),
                                                          projectIdFor (identity.songId),
                                                          identity.creationDate.toStdString());
        // The catalog has not shown the typed name yet; keep waiting.
        if (row->name != listed)
            return false;

        bool cleared = false;
        {
            const juce::ScopedLock identityScope (identityLock);
            // Compared with the copy: a name committed meanwhile stays pending.
            cleared = pendingDisplayName == identity.pendingDisplayName;
            if (cleared)
                pendingDisplayName.clear();
        }

        if (cleared)
            markStateChanged();

        // False even when cleared, since baseName already holds that name.
        return false;
    }

    // Row and identity already agree.
    if (rowName == identity.baseName && rowDate == identity.creationDate)
        return false;

    // A failed open keeps the old name; the next poll tries again.
    if (! activateIdentity (identity.songId, rowName, rowDate, EndpointTermination::Disconnected))
        return false;

    markStateChanged();
    return true;
}

bool TOLVBridgeProcessor::commitSongName (const juce::String& text)
{
    const juce::ScopedLock messageScope (messageLock);
    // For example "  Verse  " becomes "Verse".
    const auto name = text.trim();

    if (! isAcceptableName (name))
        return false;

    const auto identity = copyIdentity();

    // The same name needs no new endpoint and counts as accepted.
    if (name == identity.baseName)
        return true;

    if (! activateIdentity (identity.songId, name, identity.creationDate, EndpointTermination::Disconnected))
        return false;

    {
        const juce::ScopedLock identityScope (identityLock);
        // Set only after activation succeeds, so a refused name is never marked pending.
        pendingDisplayName = name;
    }

    markStateChanged();
    return true;
}

void TOLVBridgeProcessor::restoreIdentity (const tolv::bridge::SavedSongIdentity& saved)
{
    const juce::Uuid id (saved.songId.data());
    const auto row = catalogSongFor (id);
    // Confirmed and provisional are both false when the catalog has no row.
    const auto rowConfirmed = row && row->isConfirmed();
    const auto rowProvisional = row && row->isProvisional();
    const auto hasNoConfirmation = ! row || ! row->hasConfirmation;

    // These defaults survive only for version 1, which keeps its id under a fresh name and today's
    // date.
    auto name = generatedBaseName();
    auto date = currentCreationDate();
    auto pending = false;

    if (saved.version == 1)
    {
        if (rowProvisional)
            return beginFreshIdentity (id);
    }
    else
    {
        name = fromUtf8 (saved.name).trim();
        date = fromUtf8 (saved.creationDate);
        pending = saved.namePending;

        // Names an earlier release gave every song it had not named yet.
        if (name.equalsIgnoreCase ("NEW DRAVLIN SONG") || name.equalsIgnoreCase ("NEW TOLV SONG"))
            return beginFreshIdentity (id);

        // A song neither the saved state nor the catalog confirms, or a state before version 5
        // whose row is still provisional, is replaced by a fresh one.
        if ((! saved.confirmed && ! rowConfirmed) || (saved.version < 5 && rowProvisional))
            return beginFreshIdentity (id);

        // The catalog's name and date win unless the saved name was still pending.
        if (row && ! pending)
        {
            name = fromUtf8 (row->name);
            date = fromUtf8 (row->creationDate);
        }

        // A bad name, or a date that is not six characters, leaves the identity the constructor
        // made.
        if (! isAcceptableName (name) || date.length() != 6)
            return;
    }

    if (! activateIdentity (id, name, date, EndpointTermination::Disconnected))
        return;

    const juce::ScopedLock identityScope (identityLock);
    pendingDisplayName = pending ? name : juce::String();

    if (saved.version == 1)
    {
        // Version 1 takes confirmation from the catalog and stays unverified while the catalog
        // holds none.
        catalogConfirmed = rowConfirmed;
        restoredUnverified = hasNoConfirmation;
    }
    else
    {
        catalogConfirmed = true;
        // Later versions count as confirmed; those before 5 stay unverified until the catalog
        // judges them.
        restoredUnverified = saved.version < 5 && hasNoConfirmation;
    }
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The entry point through which JUCE's plug-in wrappers create each instance.
    return new TOLVBridgeProcessor();
}
