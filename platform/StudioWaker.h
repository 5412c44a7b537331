#pragma once

#include "DetachedProcess.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv::app
{

/** What one wake-up did: started the studio, or why not. */
enum class StudioWakeResult
{
    launched,
    hostIsScanner,
    studioRunning,
    automaticLaunchDisabled,
    studioNotFound,
    launchFailed
};

/** True when a process name holds "pluginval", "auval", "scanner" or "validator", in any letter
    case: the processes in which hosts scan and validate plug-ins. */
bool isPluginScannerName (std::string_view processName);

/**
    The names this process goes by: the file name of its executable, the file name of argv[0]
    and the kernel's process name. The kernel keeps only 15 characters ("…-vst3-scanner" reads
    "…-vst3-sca"), and a host may start one executable under several names, so a scanner is
    recognised by any of them.
*/
std::vector<std::string> currentProcessNames();

/** The studio this build made, in its build tree; empty when this build made none. */
std::filesystem::path developmentStudioExecutable();

/**
    Where the studio's executable is: the environment variable TOLV_STUDIO_EXECUTABLE when it is
    set (it alone then names the studio; an empty or relative value names none), else the per-user
    install location ".local/bin" in the home folder, else the studio the build made. Only a
    regular file this user may execute counts; nothing is found otherwise. The installed and the
    build's studio count only while no other user can have put them there: the installed one and
    every folder from the home folder down to it, the build's one and every folder above it, must
    be this user's or root's and writable by nobody else (a build tree below /tmp, removed since,
    would otherwise run what another user puts in its place).
*/
std::optional<std::filesystem::path> locateStudioExecutable (const std::filesystem::path& builtStudio = developmentStudioExecutable());

/**
    Starts the studio in the background with the single argument "--background", unless this
    process is a plug-in scanner, the studio already runs, the user quit the studio from its menu
    (the automatic-launch marker exists) or no studio is found. The checks run in that order and
    the first that holds ends the attempt.

    A studio that this object started counts as running for as long as it runs, so that many
    plug-in instances woken one after the other start it once, also before it is ready to answer.
*/
class StudioWaker
{
public:
    /** The build's studio is a parameter for tests only. */
    explicit StudioWaker (std::filesystem::path builtStudio = developmentStudioExecutable());

    /** studioIsRunning is asked only once the host has been found to be no scanner. */
    StudioWakeResult wake (const std::vector<std::string>& hostProcessNames, const std::function<bool()>& studioIsRunning);

private:
    std::filesystem::path builtStudio;
    std::optional<DetachedProcess> started;
};

} // namespace tolv::app
