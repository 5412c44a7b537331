#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tolv::studio
{

/** Tells which folders of a library changed, from the system's change notification, so that
    a library nobody changes is never walked: its cost does not grow with the songs in it.

    It watches the library folder, every folder directly in it, and inside each song folder
    (one that holds ".tolv-song-id") either every sub-folder at any depth or only the named
    ones. A change anywhere watched is reported under the name of the library's folder it
    happened in; a name that came or went at the library's top is reported as well.

    Notification does not see everything: a file changed through another link, on another
    computer sharing the volume, or when the system's limits are reached. Users look at the
    whole library now and then all the same; a folder that could not be watched is reported
    as changed every time, and when nothing can be watched every call reports everything. */
class LibraryWatch
{
public:
    /** songSubfolders: the sub-folders of a song folder that are watched; every one when empty. */
    explicit LibraryWatch (std::filesystem::path library, std::vector<std::string> songSubfolders = {});
    ~LibraryWatch();

    LibraryWatch (const LibraryWatch&) = delete;
    LibraryWatch& operator= (const LibraryWatch&) = delete;

    struct Changes
    {
        bool everything = false;              ///< anything may have changed
        std::vector<std::string> folders;     ///< names directly in the library where something changed
    };

    /** What changed since the previous call; the first call sets the watch up and reports
        everything. Never waits. */
    Changes takeChanges();

    const std::filesystem::path& folder() const noexcept { return library; }

    /** False until the first call, and while the system gives no notification for the
        library (then every call reports everything). */
    bool watching() const noexcept { return started; }

private:
    struct Folder
    {
        int ownWatch = -1;
        std::vector<int> watches;    // its own and those of its sub-folders
    };

    void watchLibrary();
    void unwatchAll();
    void watchFolder (const std::string& name);
    void watchSongContents (const std::string& name);
    void addWatch (const std::string& name, const std::filesystem::path& directory, bool songContents);
    void unwatchFolder (const std::string& name);
    bool readEvents (std::unordered_set<std::string>& changed, std::unordered_set<std::string>& renewed,
                     std::unordered_set<std::string>& grown);

    std::filesystem::path library;
    std::vector<std::string> songSubfolders;
    int notifier = -1;
    int libraryWatch = -1;
    bool started = false;
    std::unordered_map<std::string, Folder> folders;
    std::unordered_map<int, std::string> folderOfWatch;
    std::unordered_set<std::string> unwatched;    // folders of which a watch could not be added
};

} // namespace tolv::studio
