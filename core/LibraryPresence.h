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
    library wherever it lies (a drive that came back under another device number).

    The same holds on one volume: a bind mount of the library that goes leaves the empty folder
    it was mounted over, and the library swapped for an empty folder is no library either. An
    empty folder that took the library's place while the library was never seen missing is not
    taken; one made again after the library was seen gone is (the user made it anew). */
class LibraryPresence
{
public:
    explicit LibraryPresence (std::filesystem::path libraryFolder);

    /** Empty while the library is there; otherwise why not, as the user reads it. */
    std::string problem();

private:
    std::filesystem::path library;
    std::optional<dev_t> volume;    // of the library as last found
    std::optional<ino_t> folder;    // the library folder as last found, while it was not seen gone
};

} // namespace tolv::studio
