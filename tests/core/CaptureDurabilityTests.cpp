// A segment's audio must be on disk before a manifest names it. This program watches the
// service's fsync and rename calls (it defines both, forwarding to the C library) and checks
// their order: the committed segment file and its folder are synced before the manifest that
// names the segment is moved into place.

#include "CaptureTestSupport.h"

#include <dlfcn.h>
#include <mutex>
#include <unistd.h>

namespace
{

struct FileEvent
{
    std::string operation;
    std::string path;
};

std::mutex eventsMutex;
std::vector<FileEvent> events;

void record (std::string operation, std::string path)
{
    const std::lock_guard lock (eventsMutex);
    events.push_back ({ std::move (operation), std::move (path) });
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
    record ("rename", to);
    return real (from, to);
}

namespace tolv::studio::test
{
namespace
{

using CaptureDurability = CaptureServiceTest;

std::ptrdiff_t firstIndex (const std::vector<FileEvent>& log, const std::string& operation, const std::function<bool (const std::string&)>& matches,
                           std::ptrdiff_t from = 0)
{
    for (auto i = from; i < static_cast<std::ptrdiff_t> (log.size()); ++i)
        if (log[static_cast<std::size_t> (i)].operation == operation && matches (log[static_cast<std::size_t> (i)].path))
            return i;
    return -1;
}

TEST_F (CaptureDurability, SegmentAndItsFolderAreSyncedBeforeAManifestNamesIt)
{
    startService();
    playWhenConnected ("play 0 10000 1; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    service.reset();

    const auto song = songFolder();
    const auto segment = (song / currentManifest (song).segments.front().relativePath).string();
    const auto segments = (song / "segments").string();
    std::vector<FileEvent> log;
    {
        const std::lock_guard lock (eventsMutex);
        log = events;
    }

    const auto committed = firstIndex (log, "rename", [&] (const std::string& p) { return p == segment; });
    ASSERT_GE (committed, 0);
    const auto named = firstIndex (log, "rename", [] (const std::string& p) { return p.ends_with (".manifest"); }, committed);
    ASSERT_GT (named, committed);

    const auto fileSynced = firstIndex (log, "fsync", [&] (const std::string& p) { return p == segment; }, committed);
    const auto folderSynced = firstIndex (log, "fsync", [&] (const std::string& p) { return p == segments; }, committed);
    EXPECT_TRUE (fileSynced > committed && fileSynced < named);
    EXPECT_TRUE (folderSynced > committed && folderSynced < named);
}

} // namespace
} // namespace tolv::studio::test
