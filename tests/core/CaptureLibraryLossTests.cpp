// A library folder that goes away while capture runs (moved away, deleted, its drive gone) is
// never made again by capture, is said once in plain words, and is captured into again as soon as
// it is back, without a restart and without waiting for a pass.

#include "CaptureTestSupport.h"

#include "SongAssets.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

/** Takes the library away; the function it returns brings it back. */
using Loss = std::function<std::function<void()> (const fs::path& library, const fs::path& aside)>;

struct LibraryLoss
{
    const char* name;
    const char* reason;    // the system's words, at the end of the problem
    Loss takeAway;

    friend void PrintTo (const LibraryLoss& loss, std::ostream* out) { *out << loss.name; }
};

/** A folder on the shared-memory file system, a volume other than the temporary folder's. */
struct FolderOnAnotherVolume
{
    FolderOnAnotherVolume() { fs::create_directories (path); }
    ~FolderOnAnotherVolume() { fs::remove_all (path); }

    fs::path path = fs::path ("/dev/shm") / ("tolv-mount-point-" + std::to_string (::getpid()));
};

bool onOneVolume (const fs::path& a, const fs::path& b)
{
    struct stat first {}, second {};
    return ::stat (a.c_str(), &first) == 0 && ::stat (b.c_str(), &second) == 0 && first.st_dev == second.st_dev;
}

/** Swaps what two names name in one step, so that the worker never finds the library missing between. */
void swapPlaces (const fs::path& a, const fs::path& b)
{
    if (::renameat2 (AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
        ADD_FAILURE() << "cannot swap " << a << " and " << b << ": " << std::strerror (errno);
}

class LibraryLosses : public CaptureServiceTest, public ::testing::WithParamInterface<LibraryLoss>
{
protected:
    std::string problemText() const
    {
        return "The library folder " + library.string() + " is not available. DRAVLIN starts capturing as soon as it is "
               "back; connect its drive or choose another folder. (" + GetParam().reason + ")";
    }

    int problems() const
    {
        int count = 0;
        for (const auto& activity : service->recentActivities())
            count += activity.kind == ActivityKind::Problem ? 1 : 0;
        return count;
    }
};

TEST_P (LibraryLosses, AreSaidOnceMakeNoFolderAndCaptureResumesWhenTheLibraryIsBack)
{
    const auto aside = folder.path() / "Moved away";
    startService();

    // A stored pass, then one that is playing when the library goes; then more playing while it
    // is gone, and a pass once it is back.
    auto& player = playWhenConnected ("play 0 10000 1; stop; play 0 10000 2; await " + gatePath ("gone").string()
                                      + "; play 10000 10000 2; stop; mark " + gatePath ("played").string() + "; await "
                                      + gatePath ("back").string() + "; play 0 14500 3; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    ASSERT_TRUE (waitUntil ([this] { return passIsOpen(); }));

    const auto bringBack = GetParam().takeAway (library, aside);
    ASSERT_TRUE (waitForActivity ("Library not available", problemText()));
    ASSERT_TRUE (waitForActivity ("Pass discarded", "No complete bar \xC2\xB7 Library folder not available"));
    EXPECT_EQ (service->snapshot().errorMessage, problemText());

    openGate ("gone");
    ASSERT_TRUE (waitUntil ([this] { return fs::exists (gatePath ("played")); }));
    // Longer than the worker's storage and discovery period: what it would repeat, it has.
    std::this_thread::sleep_for (std::chrono::milliseconds (2500));

    std::error_code error;
    if (fs::exists (library, error))
        EXPECT_TRUE (fs::is_empty (fs::canonical (library))) << "the empty folder in the library's place stays empty";
    else
        EXPECT_FALSE (fs::exists (library)) << "the library was made again";
    EXPECT_EQ (service->snapshot().errorMessage, problemText());
    EXPECT_EQ (countActivities (*service, "Library not available"), 1);
    EXPECT_EQ (problems(), 1) << describeActivities (*service);

    // Back: the problem goes without a pass, and the next pass is stored.
    bringBack();
    ASSERT_TRUE (waitUntil ([this] { return service->snapshot().errorMessage.empty(); })) << service->snapshot().errorMessage;
    EXPECT_EQ (countActivities (*service, "Library available", "Capture can resume"), 1);
    EXPECT_EQ (countActivities (*service, "Pass accepted"), 1);

    openGate ("back");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "3 complete bars"));
    EXPECT_EQ (readFloatWave (latestEditsPath (songFolder())), playedAudio (3, 0, 3 * bar));
    EXPECT_EQ (player.wait(), 0) << "no packet was dropped";
    EXPECT_EQ (problems(), 1) << describeActivities (*service);
}

INSTANTIATE_TEST_SUITE_P (
    Library, LibraryLosses,
    ::testing::Values (
        LibraryLoss { "MovedAwayAndBack", "No such file or directory", [] (const fs::path& library, const fs::path& aside)
        {
            fs::rename (library, aside);
            return std::function<void()> ([=] { fs::rename (aside, library); });
        } },
        // A library inside a drive whose mount point stays when the drive goes: the same to the
        // studio as a library deleted by hand. The library that comes back is a new, empty one.
        LibraryLoss { "Deleted", "No such file or directory", [] (const fs::path& library, const fs::path&)
        {
            fs::remove_all (library);
            return std::function<void()> ([=] { fs::create_directory (library); });
        } },
        // A library that is itself the folder a drive is mounted on: when the drive goes, its place
        // holds the empty folder it was mounted over, on another volume.
        LibraryLoss { "ADriveMountedOnTheLibraryGoes", "an empty folder of another volume is in its place",
                      [] (const fs::path& library, const fs::path& aside)
        {
            auto mountPoint = std::make_shared<FolderOnAnotherVolume>();
            if (onOneVolume (mountPoint->path, library))
                ADD_FAILURE() << "no second volume to stand for the mount point";
            fs::create_directory_symlink (mountPoint->path, aside);
            swapPlaces (library, aside);
            return std::function<void()> ([=] { swapPlaces (library, aside); fs::remove (aside); (void) mountPoint; });
        } },
        // A bind mount of the library that goes, or the library swapped for an empty folder in one
        // step: the empty folder in its place lies on the library's own volume.
        LibraryLoss { "SwappedForAnEmptyFolderOfItsVolume", "an empty folder is in its place",
                      [] (const fs::path& library, const fs::path& aside)
        {
            fs::create_directory (aside);
            swapPlaces (library, aside);
            return std::function<void()> ([=] { swapPlaces (library, aside); });
        } }),
    [] (const auto& loss) { return std::string (loss.param.name); });

// A library that takes no new song folder is said at the start; once it takes them again the
// problem goes at the worker's next look, with no pass stored meanwhile, and a new song is captured.
TEST_F (CaptureServiceTest, AnUnwritableLibrarysProblemGoesOnceItIsWritableAgain)
{
    UnwritableFolder locked (library);
    const auto reason = locked.refusal();
    if (reason.empty())
        GTEST_SKIP() << "this file system lets the process create folders whatever their attributes and permissions";

    startService();
    const auto unwritable = "DRAVLIN cannot create song folders in " + library.string()
                          + ", so new songs will not be captured. Allow writing to this folder or choose another one. ("
                          + reason + ")";
    ASSERT_TRUE (waitUntil ([&] { return service->snapshot().errorMessage == unwritable; })) << service->snapshot().errorMessage;

    locked.release();
    ASSERT_TRUE (waitUntil ([this] { return service->snapshot().errorMessage.empty(); }, std::chrono::seconds (30)))
        << service->snapshot().errorMessage;
    EXPECT_EQ (countActivities (*service, "Library writable", "New songs can be captured"), 1);
    EXPECT_EQ (countActivities (*service, "Library not writable", unwritable), 1);
    EXPECT_EQ (countActivities (*service, "Pass accepted"), 0);

    playWhenConnected ("play 0 10000 1; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));
    EXPECT_EQ (readFloatWave (latestEditsPath (songFolder())), playedAudio (1, 0, 2 * bar));
    EXPECT_TRUE (service->snapshot().errorMessage.empty()) << service->snapshot().errorMessage;
}

} // namespace
} // namespace tolv::studio::test
