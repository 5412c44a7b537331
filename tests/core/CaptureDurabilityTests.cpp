// What a pass stores must survive a power cut in an order that keeps the library consistent.
// This program watches the service's fsync, fdatasync, rename and exchange calls (it defines
// them, forwarding to the C library) and checks that every file is synced before it is renamed
// or swapped into place, its folder after (save the README files, which are written again
// whenever found missing), and that a marker or manifest is written only once what it describes
// is durable.

#include "CaptureTestSupport.h"

#include "MixUpdater.h"
#include "SongAssets.h"

#include <dlfcn.h>
#include <fcntl.h>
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

extern "C" int fdatasync (int descriptor)
{
    static const auto real = reinterpret_cast<int (*) (int)> (::dlsym (RTLD_NEXT, "fdatasync"));
    record ("fdatasync", pathOfDescriptor (descriptor));
    return real (descriptor);
}

extern "C" int rename (const char* from, const char* to) noexcept
{
    static const auto real = reinterpret_cast<int (*) (const char*, const char*)> (::dlsym (RTLD_NEXT, "rename"));
    record ("rename", to, from);
    return real (from, to);
}

extern "C" int remove (const char* path) noexcept
{
    static const auto real = reinterpret_cast<int (*) (const char*)> (::dlsym (RTLD_NEXT, "remove"));
    record ("remove", path);
    return real (path);
}

extern "C" int unlink (const char* path) noexcept
{
    static const auto real = reinterpret_cast<int (*) (const char*)> (::dlsym (RTLD_NEXT, "unlink"));
    record ("remove", path);
    return real (path);
}

/** A name below a folder descriptor, as a path. */
static std::string pathAt (int folder, const char* name)
{
    return name[0] == '/' || folder == AT_FDCWD ? std::string (name) : pathOfDescriptor (folder) + "/" + name;
}

extern "C" int renameat (int fromFolder, const char* from, int toFolder, const char* to) noexcept
{
    static const auto real = reinterpret_cast<int (*) (int, const char*, int, const char*)> (::dlsym (RTLD_NEXT, "renameat"));
    record ("rename", pathAt (toFolder, to), pathAt (fromFolder, from));
    return real (fromFolder, from, toFolder, to);
}

extern "C" int unlinkat (int folder, const char* path, int flags) noexcept
{
    static const auto real = reinterpret_cast<int (*) (int, const char*, int)> (::dlsym (RTLD_NEXT, "unlinkat"));
    record ("remove", pathAt (folder, path));
    return real (folder, path, flags);
}

/** A swap of two names counts as a rename of the first onto the second. */
extern "C" int renameat2 (int fromFolder, const char* from, int toFolder, const char* to, unsigned int flags) noexcept
{
    using Real = int (*) (int, const char*, int, const char*, unsigned int);
    static const auto real = reinterpret_cast<Real> (::dlsym (RTLD_NEXT, "renameat2"));
    record ("rename", pathAt (toFolder, to), pathAt (fromFolder, from));
    return real (fromFolder, from, toFolder, to, flags);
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

/** Whether the file was synced since it last changed names before event i. */
bool syncedBefore (const std::vector<FileEvent>& log, std::size_t i, const std::string& file)
{
    for (auto j = i; j-- > 0;)
    {
        if ((log[j].operation == "fsync" || log[j].operation == "fdatasync") && log[j].path == file)
            return true;
        if (log[j].operation == "rename" && (log[j].path == file || log[j].from == file))
            return false;
    }
    return false;
}

/** Three passes of the song: the first copies each new mix into its spare, the next two write
    into the spare and swap it into place. */
const char* const threePasses = "play 0 10000 1; stop; play 0 4810 2; stop; play 4800 4810 3; stop; sleep 200";

TEST_F (CaptureDurability, EveryFileIsSyncedBeforeItsRenameAndItsFolderAfter)
{
    startService();
    playWhenConnected (threePasses);
    ASSERT_TRUE (waitForActivity ("Pass accepted", "1 complete bar", 2));
    service.reset();

    const auto log = recordedEvents();
    const auto root = fs::weakly_canonical (library).string();
    int renames = 0, readmes = 0;

    for (std::size_t i = 0; i < log.size(); ++i)
    {
        if (log[i].operation != "rename" || ! log[i].path.starts_with (root))
            continue;

        const auto parent = fs::path (log[i].path).parent_path().string();
        const bool synced = syncedBefore (log, i, log[i].from);

        // The asset folders' README files are written again whenever they are missing or empty:
        // syncing each would cost two waits for the disk per file for nothing.
        if (fs::path (log[i].path).filename() == "README.txt")
        {
            ++readmes;
            EXPECT_FALSE (synced) << log[i].from << " was synced";
            continue;
        }

        ++renames;
        EXPECT_TRUE (synced) << log[i].from << " was renamed unsynced";

        const auto next = firstIndex (log, "rename", [] (const std::string&) { return true; }, static_cast<std::ptrdiff_t> (i) + 1);
        const auto folderSynced = firstIndex (log, "fsync", [&] (const std::string& p) { return p == parent; }, static_cast<std::ptrdiff_t> (i) + 1);
        EXPECT_TRUE (folderSynced > 0 && (next < 0 || folderSynced < next)) << log[i].path << ": its folder was not synced before the next rename";
    }

    // The song's identity, both mixes, the segments, the manifests, the markers and the swap.
    EXPECT_GE (renames, 10);
    const auto edits = latestEditsPath (fs::weakly_canonical (songFolder()));
    const auto spare = spareMixPath (edits).string();
    EXPECT_TRUE (std::any_of (log.begin(), log.end(), [&] (const FileEvent& e) { return e.operation == "rename" && e.from == spare; }))
        << "Latest Edits was not swapped with its spare";

    // A spare written in place is never found beside the record of what it held before: the
    // record is gone, and its folder synced, before the spare's new frames are synced.
    const auto record = spareRecordPath (edits).string();
    int spareWrites = 0;
    for (std::size_t i = 0; i < log.size(); ++i)
    {
        if (log[i].operation != "fdatasync" || log[i].path != spare)
            continue;

        ++spareWrites;
        auto removed = i;
        while (removed-- > 0 && ! (log[removed].path == record || log[removed].from == record))
            ;
        ASSERT_LT (removed, i) << "the spare was written without a record before";
        EXPECT_EQ (log[removed].operation, "remove") << "the spare was synced while its record was there";
        const auto folderSynced = firstIndex (log, "fsync", [&] (const std::string& p) { return p == edits.parent_path().string(); },
                                              static_cast<std::ptrdiff_t> (removed) + 1);
        EXPECT_TRUE (folderSynced > 0 && static_cast<std::size_t> (folderSynced) < i) << "the record's removal was not synced first";
    }
    EXPECT_EQ (spareWrites, 2);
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
