#pragma once

// Support for capture service tests: a shared-memory namespace of the test's own, scripted
// bridge processes, polling the service, and reading the files it writes.

#include "CapturePlayerAudio.h"
#include "CaptureService.h"
#include "CaptureStateFiles.h"
#include "ChildProgram.h"
#include "ManifestStore.h"
#include "ScopedCaptureNamespace.h"
#include "TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolv::studio::test
{

/** A bridge stand-in playing a script (see CaptureScriptPlayer.cpp); what it prints goes to
    output when one is given. */
inline std::unique_ptr<ChildProgram> startPlayer (const std::string& script, const std::filesystem::path& output = {})
{
    return std::make_unique<ChildProgram> (std::vector<std::string> { TOLV_CAPTURE_PLAYER, script }, output);
}

/** What a player printed as it ended: the packets its ring dropped, and the longest the machine
    held it back between two blocks. */
struct PlayerReport
{
    unsigned long long dropped = 0;
    std::chrono::milliseconds longestPause {};
};

inline PlayerReport playerReport (const std::filesystem::path& output)
{
    PlayerReport report;
    long pause = 0;
    if (std::sscanf (readFile (output).c_str(), "dropped %llu, longest pause between blocks %ld ms", &report.dropped, &pause) != 2)
        ADD_FAILURE() << "no player's report in " << output;
    report.longestPause = std::chrono::milliseconds (pause);
    return report;
}

/** Polls until the condition holds; false after the timeout. */
inline bool waitUntil (const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds (15))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return true;
}

inline int countActivities (const CaptureService& service, const std::string& title, const std::string& detail = {})
{
    int count = 0;
    for (const auto& activity : service.recentActivities())
        if (activity.title == title && (detail.empty() || activity.detail == detail))
            ++count;
    return count;
}

inline std::string describeActivities (const CaptureService& service)
{
    std::string text;
    for (const auto& activity : service.recentActivities())
        text = activity.title + " / " + activity.detail + "\n" + text;
    return text;
}

/** The interleaved samples of a float WAV written by the studio; empty when it is not one. */
inline std::vector<float> readFloatWave (const std::filesystem::path& file)
{
    const auto bytes = readFile (file);
    if (bytes.size() < 56 || bytes.compare (0, 4, "RIFF") != 0 || (bytes.size() - 56) % 8 != 0)
        return {};

    std::vector<float> samples ((bytes.size() - 56) / sizeof (float));
    std::memcpy (samples.data(), bytes.data() + 56, samples.size() * sizeof (float));
    return samples;
}

/** The song's current revision; empty when it has none. */
inline CaptureManifest currentManifest (const std::filesystem::path& song)
{
    const auto path = newestRevisionManifest (song);
    return path ? ManifestStore::load (*path) : CaptureManifest {};
}

/** Every file below the folder whose name ends with the suffix. */
inline std::vector<std::filesystem::path> filesEndingIn (const std::filesystem::path& folder, const std::string& suffix)
{
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator (folder, error))
    {
        const auto name = entry.path().filename().string();
        if (name.size() >= suffix.size() && name.compare (name.size() - suffix.size(), suffix.size(), suffix) == 0)
            files.push_back (entry.path());
    }
    return files;
}

/** The samples the player publishes for one seed over [start, end) of the timeline. */
inline std::vector<float> playedAudio (int seed, std::int64_t start, std::int64_t end)
{
    std::vector<float> samples;
    for (auto t = start; t < end; ++t)
    {
        samples.push_back (playerSample (seed, t, 0));
        samples.push_back (playerSample (seed, t, 1));
    }
    return samples;
}

/** One pass as the newest mix of the song should play it: its seed over the bars it holds. */
struct Take
{
    int seed;
    std::int64_t start, end;
};

/** Every frame of the mix plays the newest take that reached it, except where two takes meet
    and the 5 ms crossfade (24 frames at 4800 Hz) blends them. */
inline void expectNewestTakeAtEveryFrame (const std::filesystem::path& mixFile, const std::vector<Take>& takes, std::int64_t frames)
{
    constexpr std::int64_t blend = 24;
    const auto mix = readFloatWave (mixFile);
    ASSERT_EQ (mix.size(), static_cast<std::size_t> (2 * frames)) << mixFile;

    const auto seedAt = [&] (std::int64_t t)
    {
        int seed = 0;
        for (const auto& take : takes)
            seed = t >= take.start && t < take.end ? take.seed : seed;
        return seed;
    };

    std::int64_t checked = 0, wrong = 0;
    for (std::int64_t t = 0; t < frames; ++t)
    {
        const auto seed = seedAt (t);
        if (seedAt (std::max<std::int64_t> (0, t - blend)) != seed || seedAt (std::min (frames - 1, t + blend)) != seed)
            continue;

        ++checked;
        const auto at = static_cast<std::size_t> (2 * t);
        wrong += mix[at] != playerSample (seed, t, 0) || mix[at + 1] != playerSample (seed, t, 1) ? 1 : 0;
    }

    EXPECT_EQ (wrong, 0) << mixFile;
    EXPECT_GT (checked, frames - 8 * blend);
}

/** Holds the worker at one point of its work until the test lets it go: the next call of
    hold after arm waits there, every other call goes on at once. */
class WorkerGate
{
public:
    void arm()
    {
        const std::lock_guard lock (mutex);
        armed = true;
    }

    void hold()
    {
        std::unique_lock lock (mutex);
        if (! std::exchange (armed, false))
            return;

        held = true;
        changed.notify_all();
        changed.wait (lock, [this] { return released; });
    }

    bool waitUntilHeld()
    {
        std::unique_lock lock (mutex);
        return changed.wait_for (lock, std::chrono::seconds (15), [this] { return held; });
    }

    void release()
    {
        {
            const std::lock_guard lock (mutex);
            released = true;
        }
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, held = false, released = false;
};

/** Fixture: a temporary library, a shared-memory namespace of the test's own (its registry
    removed at the end), a song id, and the capture service with helpers to drive players. */
class CaptureServiceTest : public ::testing::Test
{
protected:
    // 4800 Hz at 240 bpm in 4/4: one bar is 4800 frames, one second of audio.
    static constexpr std::int64_t bar = 4800;
    static constexpr const char* songHex = "0123456789abcdef0123456789abcdef";

    void SetUp() override
    {
        tolv::testing::enterTestCaptureNamespace ("tolv-capture");
        library = folder.path() / "Library";
        std::filesystem::create_directories (library);
    }

    void TearDown() override
    {
        service.reset();
        players.clear();
        tolv::testing::leaveTestCaptureNamespace();
    }

    CaptureService& startService (StorageLimits limits = {}, StorageSafety::AvailableSpaceQuery space = {})
    {
        service = std::make_unique<CaptureService> (library, limits, std::move (space));
        service->start();
        return *service;
    }

    /** The script prefix of a player for the test's song at 4800 Hz, 240 bpm, 4/4, eight
        times faster than real time; it connects and waits for the gate before going on. */
    std::string songScript (const std::string& name = "Night", const std::string& gate = "go", const std::string& id = songHex) const
    {
        return "song " + id + " " + name + " 240517; timing 4800 240 4 4; speed 8; connect; await " + gatePath (gate).string() + "; ";
    }

    std::filesystem::path gatePath (const std::string& gate) const { return folder.path() / ("gate-" + gate); }

    void openGate (const std::string& gate) const { writeFile (gatePath (gate), ""); }

    ChildProgram& play (const std::string& script, const std::filesystem::path& output = {})
    {
        players.push_back (startPlayer (script, output));
        return *players.back();
    }

    bool waitForActivity (const std::string& title, const std::string& detail = {}, int count = 1,
                          std::chrono::milliseconds timeout = std::chrono::seconds (15))
    {
        const bool seen = waitUntil ([&] { return countActivities (*service, title, detail) >= count; }, timeout);
        if (! seen)
            ADD_FAILURE() << "no activity \"" << title << " / " << detail << "\"; log:\n" << describeActivities (*service);
        return seen;
    }

    /** Connects a player for the song, waits until the service has set it up, then lets it play. */
    ChildProgram& playWhenConnected (const std::string& script, const std::string& name = "Night",
                                     const std::filesystem::path& output = {})
    {
        // This player's own connection: another player's may be announced meanwhile.
        const auto label = name + " (240517)";
        const auto connected = countActivities (*service, "Bridge connected", label);
        const auto gate = "go" + std::to_string (++gates);
        auto& player = play (songScript (name, gate) + script, output);
        waitForActivity ("Bridge connected", label, connected + 1);
        openGate (gate);
        return player;
    }

    std::filesystem::path songFolder (const std::string& name = "Night") const { return library / (name + " (240517)"); }

    /** A pass of the song is open: its segment is being written. After an earlier pass the
        snapshot's capturing count is no such sign: it may still be the one published while that
        pass ran. */
    bool passIsOpen (const std::string& name = "Night") const
    {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator (songFolder (name) / "segments", error))
            if (entry.path().extension() == ".partial")
                return true;
        return false;
    }

    TemporaryFolder folder;
    std::filesystem::path library;
    std::unique_ptr<CaptureService> service;
    std::vector<std::unique_ptr<ChildProgram>> players;
    int gates = 0;
};

} // namespace tolv::studio::test
