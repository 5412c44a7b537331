#pragma once

// Support for the studio application's tests: a home, configuration folder, runtime folder and
// capture namespace of the test's own, and a message loop driven by the test itself.

#include "MessagePump.h"
#include "ScopedCaptureNamespace.h"
#include "ScopedEnvironment.h"
#include "StudioState.h"
#include "TemporaryFolder.h"

#include <juce_events/juce_events.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

/** Lets a test or a benchmark run the state's timer step at a moment of its choosing, and stop and
    start capture as the state's own song operations do. */
struct StudioStateTestAccess
{
    static void tick (StudioState& state) { state.timerCallback(); }
    static void checkSongList (StudioState& state) { state.checkSongList(); }
    static void stopCapture (StudioState& state) { state.stopCaptureService(); }
    static void startCapture (StudioState& state) { state.startServiceForSavedLibrary(); }
};

namespace tolv::studio::test
{

/** HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR and the capture namespace below one folder of the
    test's own, so that nothing touches the user's settings and parallel runs never meet; the
    namespace's shared memory goes with it. */
class StudioTestEnvironment
{
public:
    explicit StudioTestEnvironment (const std::filesystem::path& root)
        : home ("HOME", (root / "home").string()),
          config ("XDG_CONFIG_HOME", (root / "config").string()),
          runtime ("XDG_RUNTIME_DIR", (root / "runtime").string()),
          space ("tolv-studio-" + root.filename().string())
    {
        std::filesystem::create_directories (root / "home");
        std::filesystem::create_directories (root / "config");
        std::filesystem::create_directories (root / "runtime");
        ::chmod ((root / "runtime").c_str(), 0700);
    }

private:
    tolv::app::test::ScopedEnvironment home, config, runtime;
    tolv::testing::ScopedCaptureNamespace space;
};

using tolv::app::test::pumpMessagesUntil;

/** A song folder made by hand: its identity file and, optionally, a mix. */
inline std::filesystem::path makeSongFolder (const std::filesystem::path& library, const std::string& folderName,
                                             const std::string& identity, bool withMix = true)
{
    const auto song = library / folderName;
    writeFile (song / ".tolv-song-id", identity + "\n");
    std::filesystem::create_directories (song / "Mix");
    if (withMix)
        writeFile (song / "Mix" / "Latest Full Mix.wav", "RIFF");
    return song;
}

} // namespace tolv::studio::test
