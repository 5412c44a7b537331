// What a pass stores must survive a power cut in an order that keeps the library consistent.
// This program watches the service's fsync and rename calls (it defines both, forwarding to
// the C library) and checks that every file is synced before it is renamed into place, its
// folder after (save the README files, which are written again whenever found missing), and
// that a marker or manifest is written only once what it describes is durable.

#include "CaptureTestSupport.h"

#include "SongAssets.h"

#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace
{

struct FileEvent
{
    std::string operation;
    std::string path;
    std::string from;    // a rename's source
};

std::mutex eventsMutex;
std::vector<FileEvent> events;

void record (std::string operation, std::string path, std::string from = {})
{
    const std::lock_guard lock (eventsMutex);
    events.push_back ({ std::move (operation), std::move (path), std::move (from) });
}

std::string pathOfDescriptor (int descriptor)
{
    std::error_code error;
    return std::filesystem::read_symlink ("/proc/self/fd/" + std::to_string (descriptor), error).string();
}

} // namespace

extern "C" int fsync (int descriptor)
{
    static const auto real = reinterpret_cast<int (*) (int)> (::dlsym (RTLD_NEXT, "fsync"));
    record ("fsync", pathOfDescriptor (descriptor));
    return real (descriptor);
}

extern "C" int rename (const char* from, const char* to) noexcept
{
    static const auto real = reinterpret_cast<int (*) (const char*, const char*)> (::dlsym (RTLD_NEXT, "rename"));
    record ("rename", to, from);
    return real (from, to);
}

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;
using CaptureDurability = CaptureServiceTest;

std::ptrdiff_t firstIndex (const std::vector<FileEvent>& log, const std::string& operation, const std::function<bool (const std::string&)>& matches,
                           std::ptrdiff_t from = 0)
{
    for (auto i = from; i < static_cast<std::ptrdiff_t> (log.size()); ++i)
        if (log[static_cast<std::size_t> (i)].operation == operation && matches (log[static_cast<std::size_t> (i)].path))
            return i;
    return -1;
}

std::vector<FileEvent> recordedEvents()
{
    const std::lock_guard lock (eventsMutex);
    return events;
}

TEST_F (CaptureDurability, EveryFileIsSyncedBeforeItsRenameAndItsFolderAfter)
{
    startService();
    playWhenConnected ("play 0 10000 1; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    service.reset();

    const auto log = recordedEvents();
    const auto root = fs::weakly_canonical (library).string();
    int renames = 0, readmes = 0;

    for (std::size_t i = 0; i < log.size(); ++i)
    {
        if (log[i].operation != "rename" || ! log[i].path.starts_with (root))
            continue;

        const auto parent = fs::path (log[i].path).parent_path().string();
        const auto syncedBefore = std::any_of (log.begin(), log.begin() + static_cast<std::ptrdiff_t> (i),
                                               [&] (const FileEvent& e) { return e.operation == "fsync" && e.path == log[i].from; });

        // The asset folders' README files are written again whenever they are missing or empty:
        // syncing each would cost two waits for the disk per file for nothing.
        if (fs::path (log[i].path).filename() == "README.txt")
        {
            ++readmes;
            EXPECT_FALSE (syncedBefore) << log[i].from << " was synced";
            continue;
        }

        ++renames;
        EXPECT_TRUE (syncedBefore) << log[i].from << " was renamed unsynced";

        const auto next = firstIndex (log, "rename", [] (const std::string&) { return true; }, static_cast<std::ptrdiff_t> (i) + 1);
        const auto folderSynced = firstIndex (log, "fsync", [&] (const std::string& p) { return p == parent; }, static_cast<std::ptrdiff_t> (i) + 1);
        EXPECT_TRUE (folderSynced > 0 && (next < 0 || folderSynced < next)) << log[i].path << ": its folder was not synced before the next rename";
    }

    // The song's identity, both mixes, the segment, the manifests and the markers.
    EXPECT_GE (renames, 10);
    EXPECT_EQ (readmes, 4);
}

TEST_F (CaptureDurability, MarkersFollowWhatTheyDescribe)
{
    startService();
    playWhenConnected ("play 0 10000 1; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    service.reset();

    const auto song = fs::weakly_canonical (songFolder());
    const auto log = recordedEvents();
    const auto lastRename = [&] (const fs::path& target)
    {
        std::ptrdiff_t found = -1;
        for (std::size_t i = 0; i < log.size(); ++i)
            if (log[i].operation == "rename" && log[i].path == target.string())
                found = static_cast<std::ptrdiff_t> (i);
        return found;
    };

    const auto segment = lastRename (song / currentManifest (song).segments.front().relativePath);
    const auto manifest = firstIndex (log, "rename", [] (const std::string& p) { return p.ends_with (".manifest"); }, segment);
    const auto fullMix = lastRename (latestFullMixPath (song));
    const auto edits = lastRename (latestEditsPath (song));
    const auto rules = lastRename (song / ".tolv-render-rules");
    const auto audio = lastRename (song / ".tolv-audio-captured");

    ASSERT_GE (segment, 0);
    EXPECT_GT (manifest, segment);
    EXPECT_GT (fullMix, manifest);
    EXPECT_GT (rules, fullMix);
    EXPECT_GT (rules, edits);
    EXPECT_GT (audio, edits);
    EXPECT_GT (lastRename (song / ".tolv-song-id"), -1);
}

} // namespace
} // namespace tolv::studio::test
