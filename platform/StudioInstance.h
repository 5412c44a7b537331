#pragma once

// One studio per user and capture namespace, and the channel through which a later launch hands
// its command line to the running studio. The lock and a Unix socket live in a folder found from
// the user id alone, never from the environment, so a DAW or a shell started without
// XDG_RUNTIME_DIR or with another TMPDIR still finds the running studio. They are named after the
// capture namespace, since what must be unique is the reader of one set of rings: studios of other
// namespaces (tests) run side by side. The asking side is small and needs no JUCE: the plug-in can
// ask whether the studio runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tolv::app
{

/** The folder of the studio's lock and channel: the user id's folder in the runtime root when it
    is a folder of the user's own that nobody else may enter, else "tolv-" and the user id in the
    system's temporary folder (not $TMPDIR), created with mode 0700 and checked the same way.
    Throws std::runtime_error when that folder is not the user's own and private. The roots are
    parameters for tests only. */
std::filesystem::path studioRuntimeFolder (const std::filesystem::path& runtimeRoot = "/run/user",
                                           const std::filesystem::path& temporaryRoot = "/tmp");

/** Hands a command line to the user's running studio; true once the studio has taken it. */
bool forwardCommandLineToStudio (const std::string& commandLine,
                                 std::chrono::milliseconds timeout = std::chrono::seconds (2));

/** True when a studio of this user answers on its channel within the time-out. */
bool isStudioRunning (std::chrono::milliseconds timeout = std::chrono::milliseconds (500));

/** The user's one running studio: it holds the per-user lock and answers the channel until it is
    destroyed. A command line that arrives goes to the handler on the channel's own thread;
    requests from another user are closed unanswered. */
class StudioInstance
{
public:
    using CommandLineHandler = std::function<void (std::string)>;

    /** Becomes the user's studio, or returns nothing when another studio of the user and capture
        namespace holds the lock. Throws std::runtime_error when the lock or the channel cannot be set up. */
    static std::unique_ptr<StudioInstance> claim (CommandLineHandler handler);

    ~StudioInstance();

    StudioInstance (const StudioInstance&) = delete;
    StudioInstance& operator= (const StudioInstance&) = delete;

    /** The socket a later launch connects to. */
    const std::filesystem::path& channelPath() const noexcept;

    class Impl;

private:
    explicit StudioInstance (std::unique_ptr<Impl>);
    std::unique_ptr<Impl> impl;
};

} // namespace tolv::app
