/*
 * Decides whether a plug-in should start the studio in the background, and starts it. The host's
 * names, read from /proc, feed the scanner test. wake then checks in turn for a scanner host, a
 * running studio, the marker that disables launching and a usable executable. It stops at the
 * first that decides the outcome, and launches only when none does. The waker keeps the handle of
 * the studio it launched, so a later wake sees that studio as running.
 */
#include "StudioWaker.h"

#include "FileOwnership.h"
#include "UserFolders.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>

namespace tolv::app
{
namespace
{
std::string lowerCase (std::string_view text)
{
    std::string lower (text);
    // The cast through unsigned char keeps bytes above 127 from reaching tolower as negative
    // values.
    std::transform (lower.begin(), lower.end(), lower.begin(), [] (unsigned char c) { return static_cast<char> (std::tolower (c)); });
    return lower;
}

std::string fileNameOf (const std::filesystem::path& path)
{
    return path.filename().string();
}

/** The first NUL-terminated field of a file under /proc, or the first line; empty when unreadable. */
std::string firstField (const char* procFile, char terminator)
{
    std::ifstream in (procFile, std::ios::binary);
    std::string field;
    // In /proc/self/cmdline the arguments are separated by NUL, so reading to the first NUL yields
    // argv[0]. The comm file ends in a newline.
    std::getline (in, field, terminator);
    return field;
}

bool isUsableExecutable (const std::filesystem::path& candidate)
{
    std::error_code error;
    // A relative path is refused, so the result never depends on the working directory.
    // is_regular_file follows links.
    return candidate.is_absolute() && std::filesystem::is_regular_file (candidate, error)
           && access (candidate.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> usableOrNothing (const std::filesystem::path& candidate)
{
    if (isUsableExecutable (candidate))
        return candidate;

    return std::nullopt;
}

bool automaticLaunchDisabled()
{
    std::error_code error;
    // Anything at the marker's path counts. An error while asking counts as not disabled.
    return std::filesystem::exists (automaticLaunchMarkerFile(), error);
}
} // namespace

bool isPluginScannerName (std::string_view processName)
{
    // The match is on a substring, without regard to case: "AudioPluginScanner" lowers to
    // "audiopluginscanner", which contains "scanner".
    static constexpr std::array<std::string_view, 4> scannerWords { "pluginval", "auval", "scanner", "validator" };
    const auto lower = lowerCase (processName);
    return std::any_of (scannerWords.begin(), scannerWords.end(),
                        [&lower] (std::string_view word) { return lower.find (word) != std::string::npos; });
}

std::vector<std::string> currentProcessNames()
{
    std::vector<std::string> names;
    std::error_code error;

    if (const auto executable = std::filesystem::read_symlink ("/proc/self/exe", error); ! error)
        names.push_back (fileNameOf (executable));

    names.push_back (fileNameOf (firstField ("/proc/self/cmdline", '\0')));
    // The kernel's comm name is the third view of the same process. Names that came out empty are
    // dropped below.
    names.push_back (firstField ("/proc/self/comm", '\n'));

    names.erase (std::remove (names.begin(), names.end(), std::string()), names.end());
    return names;
}

std::filesystem::path developmentStudioExecutable() { return TOLV_STUDIO_DEVELOPMENT_EXECUTABLE; }

std::optional<std::filesystem::path> locateStudioExecutable (const std::filesystem::path& builtStudio)
{
    // A set variable decides alone: when it names nothing usable, the result is nothing, with no
    // fallback to the install folder or the built studio.
    if (const char* setting = std::getenv ("TOLV_STUDIO_EXECUTABLE"))
        return usableOrNothing (setting);

    // The install folder counts as the studio's lock place in the home folder does, from the home
    // folder down.
    const auto installFolder = userExecutablesFolder();
    const auto installed = installFolder / TOLV_STUDIO_EXECUTABLE_NAME;

    if (isPathBelowWritableOnlyByUserOrSystem (installFolder.parent_path().parent_path(), installed) && isUsableExecutable (installed))
        return installed;

    // The built studio is the last resort, taken only when its path passes the ownership check.
    if (! builtStudio.empty() && isPathWritableOnlyByUserOrSystem (builtStudio))
        return usableOrNothing (builtStudio);

    return std::nullopt;
}

StudioWaker::StudioWaker (std::filesystem::path builtStudioToUse) : builtStudio (std::move (builtStudioToUse))
{
}

StudioWakeResult StudioWaker::wake (const std::vector<std::string>& hostProcessNames, const std::function<bool()>& studioIsRunning)
{
    if (std::any_of (hostProcessNames.begin(), hostProcessNames.end(), [] (const auto& name) { return isPluginScannerName (name); }))
        return StudioWakeResult::hostIsScanner;

    // A studio this waker launched counts as running even before the callback would find it
    // answering.
    if ((started.has_value() && started->isRunning()) || studioIsRunning())
        return StudioWakeResult::studioRunning;

    if (automaticLaunchDisabled())
        return StudioWakeResult::automaticLaunchDisabled;

    const auto studio = locateStudioExecutable (builtStudio);

    if (! studio.has_value())
        return StudioWakeResult::studioNotFound;

    try
    {
        // A successful launch replaces the handle of any earlier one. A throw leaves started as it
        // was.
        started = launchDetached (*studio, { "--background" });
        return StudioWakeResult::launched;
    }
    catch (const std::exception&)
    {
        return StudioWakeResult::launchFailed;
    }
}

} // namespace tolv::app
