#pragma once

#include "BarEligibilityEngine.h"
#include "CaptureService.h"
#include "CaptureStateFiles.h"
#include "FloatWaveWriter.h"
#include "ManifestStore.h"
#include "MixPlanner.h"
#include "RingDrainer.h"
#include "StorageSafety.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tolv::studio
{

/** The capture worker's state for one live bridge endpoint: its ring, its song folder and
    revision, the bar tracking and segment WAV of the pass that is running, and the storing
    of every pass that ends. Only the capture worker thread uses it.
*/
class PassTracker
{
public:
    using ActivityCallback = std::function<void (ActivityKind, std::string, std::string)>;
    using StorageFullCallback = std::function<void (std::uint64_t, std::string)>;
    using OpenSegmentsCallback = std::function<std::vector<std::filesystem::path>()>;

    /** Everything a tracker borrows from the worker that owns it. */
    struct Services
    {
        ActivityCallback onActivity;
        StorageFullCallback onStorageFull;
        OpenSegmentsCallback openSegmentFiles;    // ".partial" files of every open segment writer
        StorageSafety* storage = nullptr;
    };

    PassTracker (velmoran::bridge::SharedCaptureReader reader, Services services);

    PassTracker (const PassTracker&) = delete;
    PassTracker& operator= (const PassTracker&) = delete;

    /** Ends the pass that is open, if any, storing its complete bars. */
    void finish (const std::string& text, CaptureEndReason reason);

    /** Keeps or discards the pass whose audio the open writer holds. */
    void finalizeCandidate (const CaptureCandidate& candidate, const std::string& text);

    /** Starts and saves an empty revision, which becomes the song's current one. */
    void beginNewRevision (const std::array<std::uint8_t, 16>& projectId);

    /** Re-reads the song's current revision, which other endpoints of the song may have changed. */
    void reloadCurrentRevision();

    /** Moves the tracker to the song's folder under its new name. */
    void relocate (const std::filesystem::path& newSongDirectory);

    bool renderRulesAreCurrent() const;
    void markRenderRulesCurrent() const;

    void emit (ActivityKind kind, std::string title, std::string detail) const;

    /** The ".partial" file of the open segment writer; empty when no pass is open. */
    std::filesystem::path openSegmentFile() const;

    const velmoran::bridge::CaptureEndpoint& endpoint() const noexcept { return ring.reader().endpoint(); }

    DrainedRing ring;
    Services services;
    std::string label;
    std::filesystem::path songDirectory;
    std::filesystem::path manifestPath;
    CaptureManifest manifest;
    BarEligibilityEngine engine;
    std::unique_ptr<FloatWaveWriter> writer;
    std::array<std::uint8_t, 16> segmentId {};
    std::filesystem::path segmentPath;
    std::int64_t segmentStartSample = 0;
    std::uint32_t sampleRate = 0;
    std::chrono::steady_clock::time_point lastPacketTime;
    std::uint64_t expectedSequence = 0;
    bool sequenceKnown = false;
    bool suspended = false;
    bool capturing = false;
    std::uint64_t captureOrdinal = 0;
    TimingMetadata timing;

private:
    void storeCandidate (const CaptureCandidate& candidate);
    ImmutableSourceSegment buildSegment (const CaptureCandidate& candidate) const;
    void startNewRevisionOnRateChange();
    void archiveReplacedFullMix (const MixPlan& oldFull) const;
    void discardWriter();
};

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
