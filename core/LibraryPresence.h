#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace tolv::studio
{

/** The system's reason why the path is not a folder now; empty while it is one. */
std::string whyNotAFolder (const std::filesystem::path& folder);

/** Why the folder cannot serve as the library now, in the words the studio shows: a folder that
    is missing or is not a folder, with the system's reason. Empty while it is a folder. */
std::string libraryUnavailableMessage (const std::filesystem::path& library);

/** Watches over the library folder that capture writes into while capture runs: a folder moved
    away or deleted, or a drive that went, is not written into until it is back.

    The drive's own case: a library that is the folder a drive is mounted on turns, when the
    drive goes, into the empty folder it was mounted over, on another volume. Such an empty
    folder on another volume is not the library; a folder with something in it is taken as the
    library wherever it lies (a drive that came back under another device number). */
class LibraryPresence
{
public:
    explicit LibraryPresence (std::filesystem::path libraryFolder);

    /** Empty while the library is there; otherwise why not, as the user reads it. */
    std::string problem();

private:
    std::filesystem::path library;
    std::optional<dev_t> volume;    // of the library as last found
};

} // namespace tolv::studio
