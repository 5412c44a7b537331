#pragma once

// One studio per user and capture namespace, and the channel through which a later launch hands
// its command line to the running studio. The lock and a Unix socket live in a private folder under
// the home folder that the password database names, never one found from the environment: a DAW
// or a shell started without XDG_RUNTIME_DIR, with another TMPDIR or HOME, from cron or ssh, before
// the first login or after the last logout, still finds the running studio, and no other user can
// take the place first. They are named after the capture namespace, since what must be unique is
// the reader of one set of rings: studios of other namespaces (tests) run side by side; and after
// the machine, whose rings they are, since a home folder may be shared by several. A home that
// cannot hold them gives way to a private folder in /tmp. A studio of an earlier build is found in
// the places it used, and a studio of this build holds the lock and answers in those places too, so
// that an earlier build started later hands its command line over instead of reading the rings a
// second time. The asking side is small and needs no JUCE: the plug-in can ask whether the studio
// runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace tolv::app
{

/** The user's home folder as the password database names it (not $HOME). Throws
    std::runtime_error when the database has no entry or no home for the user. */
std::filesystem::path userHomeFolder();

/** The folder of the studio's lock and channel: ".local/state/vorn-dravlin" in the home folder,
    created with the folders it needs (mode 0700) when missing. It must be a folder, not a link, of
    this user's own that nobody else may enter, and the folders above it up to the home folder must
    be the user's (or the system's) and writable by nobody else (a private group of the user's
    counts as the user), so that no other user can take or swap it. Throws std::runtime_error
    otherwise, saying what to do. The home folder is a parameter for tests only. */
std::filesystem::path studioStateFolder (const std::filesystem::path& home = userHomeFolder());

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

    /** Becomes the user's studio, holding the locks of the places of earlier builds as well, or
        returns nothing when another studio of the user, machine and capture namespace holds a
        lock, of this build or an earlier one. Throws std::runtime_error, saying why for each and
        what to do, when neither the home folder nor /tmp can hold the lock and channel; a place
        that another user could write to or take holds nothing. */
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
