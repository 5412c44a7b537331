#pragma once

#include "BarEligibilityEngine.h"
#include "CaptureService.h"
#include "CaptureStateFiles.h"
#include "FloatWaveWriter.h"
#include "ManifestStore.h"
#include "MixPlanner.h"
#include "MixUpdater.h"
#include "StorageSafety.h"

#include "CaptureRecords.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolv::studio
{

/** The segment WAV of the pass that is running. */
struct SegmentFile
{
    std::array<std::uint8_t, 16> id {};
    std::filesystem::path relativePath;    // "segments/<id>.wav" in the song folder
    std::int64_t startSample = 0;          // host position of its first frame
    std::uint32_t sampleRate = 0;
};

/** Answers whether the library has room to write this many more bytes. */
using RoomQuery = std::function<bool (std::uint64_t)>;

/** A song's newest revision manifest that cannot be read: no pass of the song can be stored, nor
    its mixes follow its passes, until it is restored. what() names the song and the file. */
class ManifestDamaged : public std::runtime_error
{
public:
    explicit ManifestDamaged (SongProblem problemToReport)
        : std::runtime_error (problemToReport.message), reported (std::move (problemToReport)) {}

    const SongProblem& problem() const noexcept { return reported; }

private:
    SongProblem reported;
};

/** Loads a revision manifest of the song in the folder; one that cannot be read throws
    ManifestDamaged. */
CaptureManifest loadRevision (const std::filesystem::path& songDirectory, const std::filesystem::path& manifest);

/** The manifest record of a stored pass: the segment as written (frames and CRC-32 of its
    audio), the candidate's bars as spans into it, and the ordinal after the song's highest.
    Throws std::overflow_error "Capture ordinal limit reached" when no ordinal is left, and
    std::runtime_error "Accepted timeline precedes its source segment" for a bar that starts
    before the segment's first frame. */
ImmutableSourceSegment recordOfPass (const CaptureCandidate& candidate, const SegmentFile& file, std::uint64_t frameCount,
                                     std::uint32_t audioCrc32, std::uint64_t highestOrdinal);

/** The capture state of one live bridge endpoint's song: the pass that is running (its bar
    tracking and segment WAV), the song's current revision, and the storing of every pass that
    ends. The worker hands it every packet its endpoint delivers and every event that ends a
    pass; the tracker alone begins, appends to and finishes passes.

    Only the capture worker thread uses a tracker, and it takes no lock: every file it shares
    with other threads and processes is replaced whole.
*/
class PassTracker
{
public:
    using Clock = std::chrono::steady_clock;
    using ActivityCallback = std::function<void (ActivityKind, std::string, std::string)>;
    using StorageFullCallback = std::function<void (std::uint64_t, std::string)>;
    using OpenSegmentsCallback = std::function<std::vector<std::filesystem::path>()>;

    /** The writes of storing a pass, in the order they reach the disk. Each is durable before
        the next begins, so wherever the process stops, every manifest loads, every mix is the
        previous or the new one, every segment a manifest names exists, and a song whose
        manifest changed without its mixes has no render-rules marker (its mixes are rebuilt
        when the capture service starts next, or when an endpoint of it connects). */
    enum class CommitPoint
    {
        SegmentCommitted,      ///< the segment WAV under its final name
        FullMixArchived,       ///< the replaced Full Mix copied into the history (when replaced)
        RenderRulesDropped,    ///< the marker that vouches for the mixes is gone
        SegmentRecorded,       ///< the revision manifest names the new segment
        OrdinalSaved,          ///< ".tolv-capture-ordinal"
        FullMixRendered,       ///< "Latest Full Mix.wav" (when its plan changed)
        EditsSpareWritten,     ///< the new Latest Edits durable in its spare file, the previous one still
                               ///< in place (when its plan changed and the spare could be written)
        EditsRendered,         ///< "Latest Edits.wav" (when its plan changed)
        RevisionPruned,        ///< the manifest keeps only the segments the mixes use
        AudioMarked,           ///< ".tolv-audio-captured"
        StorageCleaned,        ///< history pruned, unused segment files deleted
        RenderRulesMarked      ///< the marker again: the mixes follow the manifest
    };

    /** Everything a tracker borrows from the worker that owns it. */
    struct Services
    {
        ActivityCallback onActivity;
        StorageFullCallback onStorageFull;
        OpenSegmentsCallback openSegmentFiles;    // ".partial" files of every open segment writer
        StorageSafety* storage = nullptr;

        /** Called after each commit point; tests stop the process or throw there. */
        std::function<void (CommitPoint)> afterCommitPoint;

        /** Hears of a mix of the song that could not be rendered and stays as it was, and (with
            an empty message) that both mixes follow the song's stored passes again. */
        std::function<void (SongProblem)> onSongProblem;

        /** Called after every pass that was stored. */
        std::function<void()> onPassStored;

        /** Finds the song's folder again, or makes it anew, when the one the tracker knows is no
            longer the song's own (renamed, removed, or another user's in its place); throws what
            the look throws. */
        std::function<std::filesystem::path()> findSongFolder;

        /** Writes the mixes through their spare files and keeps the run's segment proofs;
            shared by every tracker of the run. */
        MixUpdater* mixes = nullptr;

        /** Asked before the set-up renders outdated mixes; without room they are not rendered,
            and onMixesWaitForRoom hears of the song, whose mixes stay due. */
        RoomQuery roomForMixes;
        std::function<void (const std::filesystem::path&)> onMixesWaitForRoom;

        /** Ends the set-up's render of outdated mixes between its blocks; the song stays due. */
        RenderStop renderStop;

        /** The most sample bytes one segment WAV takes before the pass goes on in a new one. */
        std::uint64_t segmentDataLimit = FloatWaveWriter::maxDataBytes;
    };

    /** The endpoint's song as discovery announced it, with its folder. */
    struct Song
    {
        velmoran::bridge::ProjectId projectId {};
        std::string label;
        std::filesystem::path directory;
    };

    /** Sets the tracker up on its song folder: reads the song's ordinal, timing and current
        revision (starting an empty one when it has none) and renders both mixes again when
        they were made by older rules. A newest manifest that cannot be read throws ManifestDamaged;
        otherwise throws what those steps throw. */
    PassTracker (Song song, Services services);

    PassTracker (const PassTracker&) = delete;
    PassTracker& operator= (const PassTracker&) = delete;

    /** One packet from the endpoint's ring, in arrival order. */
    void consume (const velmoran::bridge::SharedCapturePacket& packet, Clock::time_point arrival);

    /** Ends a pass whose stream has been silent for more than a second. */
    void endIfStreamEnded (Clock::time_point now);

    /** Suspends capture (ending the pass as cancelled, for the reason given) or resumes it. */
    void setSuspended (bool shouldSuspend, const std::string& reason = "Capture paused");

    /** Ends the pass that is open, if any, storing its complete bars. */
    void finish (const std::string& text, CaptureEndReason reason);

    /** Ends the pass as cancelled and makes the song's Latest Edits equal to its Full Mix. */
    void resetLatestEdits();

    /** Follows the song's folder to its new name. */
    void relocate (const std::filesystem::path& newSongDirectory);

    void emit (ActivityKind kind, std::string title, std::string detail) const;

    const Song& song() const noexcept { return identity; }
    const std::filesystem::path& songDirectory() const noexcept { return identity.directory; }
    const std::string& label() const noexcept { return identity.label; }
    const TimingMetadata& timing() const noexcept { return storedTiming; }
    const CaptureManifest& currentRevision() const noexcept { return manifest; }

    bool isCapturing() const noexcept { return capturing; }
    bool isSuspended() const noexcept { return suspended; }
    bool hasOpenPass() const noexcept { return writer != nullptr; }

    /** The ".partial" file of the open segment writer; empty when no pass is open. */
    std::filesystem::path openSegmentFile() const;

private:
    void playBlock (const velmoran::bridge::SharedCapturePacket& packet);
    void observe (const AudioBlockObservation& block, const velmoran::bridge::SharedCapturePacket& packet, std::uint32_t firstFrame);
    void beginPass (const velmoran::bridge::SharedCapturePacket& packet, std::int64_t startSample);
    void append (const velmoran::bridge::SharedCapturePacket& packet, std::uint32_t firstFrame);
    bool closeSegmentBeforeLimit (const velmoran::bridge::SharedCapturePacket& packet);
    void continueInNewSegmentAtBarLine (const velmoran::bridge::SharedCapturePacket& packet);
    void reject();
    void keepToSongFolder();
    void takeUpSongFolder (const std::filesystem::path& folder);
    void recordTiming (const velmoran::bridge::TransportFrame& transport);

    void finalizeCandidate (const CaptureCandidate& candidate, const std::string& text);
    void store (const CaptureCandidate& candidate);
    void renderChanges (const MixPlan& previous, const MixPlan& plan, const std::filesystem::path& output, std::uint32_t rate,
                        bool throughSpare) const;
    bool renderOrKeep (const MixPlan& previous, const MixPlan& plan, const std::filesystem::path& output, std::uint32_t rate,
                       bool throughSpare) const;
    void reportMixesCurrent() const;
    void reached (CommitPoint point) const;
    void discardWriter();

    void beginNewRevision();
    void reloadCurrentRevision();
    void startNewRevisionOnRateChange();
    void archiveReplacedFullMix (const MixPlan& oldFull) const;
    void renderOutdatedMixes();

    Services services;
    Song identity;
    std::filesystem::path manifestPath;
    CaptureManifest manifest;
    BarEligibilityEngine engine;
    std::unique_ptr<FloatWaveWriter> writer;
    SegmentFile segment;
    Clock::time_point lastPacketTime;
    std::uint64_t expectedSequence = 0;
    bool sequenceKnown = false;
    bool suspended = false;
    bool capturing = false;
    std::uint64_t captureOrdinal = 0;
    TimingMetadata storedTiming;
};

/** What rebuildOutdatedMixes did with a song's mixes. */
enum class MixRebuild
{
    NotNeeded,    ///< the render-rules marker vouches for them, or the revision plays nothing
    Rebuilt,      ///< both rendered anew from the revision, and the marker written
    Kept,         ///< a mix could not be rendered and stays as it was; the problem was reported
    NoRoom        ///< nothing rendered: the storage guard found no room for the renders
};

/** Renders both mixes of the song anew from its revision when its render-rules marker does not
    vouch for them: they were made by older rules, or a pass's storing stopped (or could not
    render them) after the manifest named it. A mix that cannot be rendered stays as it was,
    and onProblem hears why. With roomFor, nothing is rendered unless it answers yes for the
    bytes the renders take. The stop is asked during the renders: a rebuild it ends throws
    RenderStopped, with each mix whole (the one it was or the new one) and no marker written.
    Throws when the marker cannot be written. */
MixRebuild rebuildOutdatedMixes (const PassTracker::Song& song, const CaptureManifest& revision, MixUpdater& mixes,
                                 const std::function<void (SongProblem)>& onProblem, const RoomQuery& roomFor = {},
                                 const RenderStop& stop = {});

/** Makes a song's Latest Edits equal to its Full Mix, keeping only the Full Mix's segment
    in the revision. protectedFiles are the ".partial" files that no cleanup may remove. */
void resetLatestEditsForManifest (const StorageSafety& storage,
                                  const std::filesystem::path& songDirectory,
                                  const std::filesystem::path& manifestPath,
                                  const std::vector<std::filesystem::path>& protectedFiles);

/** The manifest reduced to the segments that the plans play. */
CaptureManifest manifestForPlans (const CaptureManifest& manifest, const MixPlan& fullMix, const MixPlan* edits);

/** Bytes of a rendered stereo float WAV of this many frames, saturating. */
std::uint64_t renderedMixBytes (std::uint64_t frames) noexcept;

} // namespace tolv::studio
