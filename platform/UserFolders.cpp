#include "UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace tolv::app
{
namespace
{
    std::filesystem::path homeFolder()
    {
        if (const char* home = std::getenv ("HOME"); home != nullptr && *home != '\0')
            return home;

        // A process started without HOME (a service, a sandboxed host) still has a home folder.
        if (const passwd* entry = getpwuid (getuid()); entry != nullptr && entry->pw_dir != nullptr)
            return entry->pw_dir;

        return "/";
    }

    std::filesystem::path xdgConfigHome()
    {
        // A relative value is invalid for XDG and is ignored, as other programs ignore it.
        if (const char* config = std::getenv ("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
            return config;

        return homeFolder() / ".config";
    }
} // namespace

std::filesystem::path applicationSupportFolder() { return xdgConfigHome(); }

std::filesystem::path userLibraryFolder() { return xdgConfigHome(); }

std::filesystem::path songIdentityCatalogFile()
{
    return userLibraryFolder() / "Velmoran Audio" / "TOLV" / "song-identities.tsv";
}

std::filesystem::path automaticLaunchMarkerFile()
{
    return applicationSupportFolder() / "TOLV" / ".automatic-launch-disabled";
}

std::filesystem::path userExecutablesFolder() { return homeFolder() / ".local" / "bin"; }

std::filesystem::path userStateFolder()
{
    // A relative value is invalid for XDG and is ignored, as for the configuration folder.
    if (const char* state = std::getenv ("XDG_STATE_HOME"); state != nullptr && *state == '/')
        return state;

    return homeFolder() / ".local" / "state";
}

} // namespace tolv::app
