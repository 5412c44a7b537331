// The spare file beside each mix across pass ends: readers that hold a mix open never see its
// bytes change, a spare is written in place only while it is what its record says, and the spare
// and its record are no takes, versions, manifests or temporary files, but count toward storage.

#include "AnotherUser.h"
#include "PassTrackerTestSupport.h"

#include "MixRenderer.h"
#include "SongAssets.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace tolv::studio::test
{
namespace
{

std::uint64_t inodeOf (const fs::path& file)
{
    struct stat status {};
    EXPECT_EQ (::stat (file.c_str(), &status), 0) << file;
    return status.st_ino;
}

/** Something outside the capture worker that keeps a mix open and reads it later. */
class MixReader
{
public:
    virtual ~MixReader() = default;
    virtual std::string read() const = 0;
};

class DescriptorReader final : public MixReader
{
public:
    explicit DescriptorReader (const fs::path& file) : descriptor (openForReading (file)) {}
    std::string read() const override { return contentOf (descriptor); }

private:
    FileDescriptor descriptor;
};

/** The whole file mapped into memory, its descriptor closed at once. */
class MappingReader final : public MixReader
{
public:
    explicit MappingReader (const fs::path& file) : size (fs::file_size (file))
    {
        const auto descriptor = openForReading (file);
        mapping = ::mmap (nullptr, size, PROT_READ, MAP_SHARED, descriptor.get(), 0);
        EXPECT_NE (mapping, MAP_FAILED);
    }

    ~MappingReader() override { ::munmap (mapping, size); }
    std::string read() const override { return std::string (static_cast<const char*> (mapping), size); }

private:
    std::size_t size;
    void* mapping = nullptr;
};

/** Another process that opened the file and sleeps; its descriptor is read through /proc. */
class ProcessReader final : public MixReader
{
public:
    explicit ProcessReader (const fs::path& file)
        : holder ({ "/bin/sh", "-c", "exec 3< \"$0\"; exec sleep 600", file.string() }),
          descriptorLink ("/proc/" + std::to_string (holder.processId()) + "/fd/3")
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (! fs::exists (descriptorLink) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        EXPECT_TRUE (fs::exists (descriptorLink)) << "the reading process did not open the mix";
    }

    std::string read() const override { return readFile (descriptorLink); }

private:
    ChildProgram holder;
    fs::path descriptorLink;
};

struct ReaderCase
{
    const char* name;
    std::function<std::unique_ptr<MixReader> (const fs::path&)> open;    // null: nobody holds the mix

    friend void PrintTo (const ReaderCase& c, std::ostream* out) { *out << c.name; }
};

class MixSpareReaders : public PassTrackerTest, public ::testing::WithParamInterface<ReaderCase>
{
};

TEST_P (MixSpareReaders, AMixHeldOpenAcrossPassEndsKeepsItsBytesAndTheSpareIsReusedOnlyWhenNobodyHoldsIt)
{
    auto tracker = open();
    play (*tracker, 0, 4 * bar + 100, 1);
    stop (*tracker);
    play (*tracker, bar, bar + 100, 2);
    stop (*tracker);

    const auto edits = latestEditsPath (song);
    const auto openedBytes = readFile (edits);
    const auto openedFile = inodeOf (edits);
    const auto reader = GetParam().open ? GetParam().open (edits) : nullptr;

    std::vector<std::uint64_t> mixFiles;
    for (int pass = 0; pass < 3; ++pass)
    {
        play (*tracker, ((pass + 2) % 4) * bar, bar + 100, pass + 3);
        stop (*tracker);
        mixFiles.push_back (inodeOf (edits));
        if (reader)
        {
            EXPECT_TRUE (reader->read() == openedBytes) << "the mix the reader holds changed at pass " << pass + 3;
        }
    }
    EXPECT_EQ (count ("Pass accepted / 1 complete bar"), 4) << log();

    const auto reference = folder.path() / "reference.wav";
    MixRenderer::render (MixPlanner::latestEdits (tracker->currentRevision()), song, reference, 4800, 5.0);
    EXPECT_TRUE (readFile (edits) == readFile (reference)) << "Latest Edits is not the render of its plan";

    // Mix and spare trade places at every pass: the file read two passes ago is the mix again,
    // unless someone still holds it.
    if (reader)
    {
        EXPECT_TRUE (std::find (mixFiles.begin(), mixFiles.end(), openedFile) == mixFiles.end()) << "the held file was written again";
    }
    else
    {
        EXPECT_EQ (mixFiles[1], openedFile);
    }
}

INSTANTIATE_TEST_SUITE_P (
    Table, MixSpareReaders,
    ::testing::Values (ReaderCase { "Nobody", nullptr },
                       ReaderCase { "DescriptorInThisProcess", [] (const fs::path& f) { return std::make_unique<DescriptorReader> (f); } },
                       ReaderCase { "MappingWhoseDescriptorWasClosed", [] (const fs::path& f) { return std::make_unique<MappingReader> (f); } },
                       ReaderCase { "AnotherProcess", [] (const fs::path& f) { return std::make_unique<ProcessReader> (f); } }),
    [] (const auto& c) { return std::string (c.param.name); });

/** What happened to a song's Latest Edits spare between two runs of the studio. */
struct SpareChange
{
    const char* name;
    std::function<void (const fs::path& spare, const fs::path& record)> change;
    bool stillTrusted;

    friend void PrintTo (const SpareChange& c, std::ostream* out) { *out << c.name; }
};

class MixSpareAcrossRuns : public PassTrackerTest, public ::testing::WithParamInterface<SpareChange>
{
};

TEST_P (MixSpareAcrossRuns, ASpareIsWrittenInPlaceOnlyWhileItIsWhatItsRecordSaysAndIsOtherwiseHandedOverStillOpen)
{
    {
        auto tracker = open();
        play (*tracker, 0, 3 * bar + 100, 1);
        stop (*tracker);
        play (*tracker, bar, bar + 100, 2);
        stop (*tracker);
    }
    const auto edits = latestEditsPath (song);
    const auto spare = spareMixPath (edits);
    const auto spareFile = inodeOf (spare);
    const auto replacedMix = readFile (edits);
    GetParam().change (spare, spareRecordPath (edits));
    if (IsSkipped())
        return;
    const auto spareBytes = readFile (spare);

    // The studio starts again.
    std::vector<FileToRemove> handedOver;
    mixes = MixUpdater ([&handedOver] (FileToRemove file) { handedOver.push_back (std::move (file)); });
    auto tracker = open();
    play (*tracker, 2 * bar, bar + 100, 3);
    stop (*tracker);

    const auto reference = folder.path() / "reference.wav";
    MixRenderer::render (MixPlanner::latestEdits (tracker->currentRevision()), song, reference, 4800, 5.0);
    EXPECT_TRUE (readFile (edits) == readFile (reference)) << "Latest Edits is not the render of its plan";
    EXPECT_TRUE (readFile (spare) == replacedMix) << "the spare is not the mix the pass replaced";

    if (GetParam().stillTrusted)
    {
        EXPECT_EQ (inodeOf (edits), spareFile) << "the spare was not written in place";
        EXPECT_TRUE (handedOver.empty());
    }
    else
    {
        EXPECT_NE (inodeOf (edits), spareFile) << "a spare of unknown content became the mix";
        ASSERT_EQ (handedOver.size(), 1u);
        const auto& removed = handedOver.front();
        EXPECT_TRUE (contentOf (removed.file) == spareBytes) << "the removed spare is not whole";

        // Its space is given back step by step, and a releaser that goes leaves it to the clean-up.
        struct stat open {}, named {};
        ASSERT_EQ (::fstat (removed.file.get(), &open), 0);
        ASSERT_EQ (::fstatat (removed.folder.get(), removed.name.c_str(), &named, AT_SYMLINK_NOFOLLOW), 0)
            << "the removed spare has no name left: " << removed.name;
        EXPECT_EQ (named.st_ino, open.st_ino);
        EXPECT_TRUE (removed.name.ends_with (".tmp")) << removed.name;
    }
}

INSTANTIATE_TEST_SUITE_P (
    Table, MixSpareAcrossRuns,
    ::testing::Values (SpareChange { "Untouched", [] (const fs::path&, const fs::path&) {}, true },
                       SpareChange { "RecordLost", [] (const fs::path&, const fs::path& record) { fs::remove (record); }, false },
                       SpareChange { "RecordDamaged",
                                     [] (const fs::path&, const fs::path& record)
                                     {
                                         auto text = readFile (record);
                                         writeFile (record, text.substr (0, text.size() / 2));
                                     },
                                     false },
                       SpareChange { "RecordWithAJoinNoLayoutMakes",
                                     [] (const fs::path&, const fs::path& record)
                                     {
                                         // The first slice's join: a cut of 0 frames becomes a blend of more than the slice.
                                         auto text = readFile (record);
                                         const auto at = text.find (" 0 0 segments/");
                                         ASSERT_NE (at, std::string::npos) << text;
                                         writeFile (record, text.replace (at, 4, " 1 99999"));
                                     },
                                     false },
                       SpareChange { "SpareWrittenSince",
                                     [] (const fs::path& spare, const fs::path&)
                                     {
                                         const FileDescriptor file (::open (spare.c_str(), O_WRONLY | O_CLOEXEC));
                                         const float mark = -7.0f;
                                         ASSERT_EQ (::pwrite (file.get(), &mark, sizeof mark, 56), static_cast<ssize_t> (sizeof mark));
                                     },
                                     false },
                       // In a folder others can write, another user's file with a record that names it.
                       SpareChange { "SpareOfAnotherUserWithARecordOfIt",
                                     [] (const fs::path& spare, const fs::path& record)
                                     {
                                         if (! giveToAnotherUser (spare))
                                             GTEST_SKIP() << "needs root to give a file to another user";
                                         auto forged = loadSpareRecord (record);
                                         ASSERT_TRUE (forged.has_value());
                                         forged->stamp = *stampOf (openForReading (spare).get());
                                         saveSpareRecord (record, *forged);
                                     },
                                     false }),
    [] (const auto& c) { return std::string (c.param.name); });

TEST_F (PassTrackerTest, TheSpareIsNoTakeNoVersionAndNoTemporaryFileButCountsTowardStorage)
{
    {
        auto tracker = open();
        play (*tracker, 0, 3 * bar + 100, 1);
        stop (*tracker);
    }
    const auto edits = latestEditsPath (song);
    EXPECT_EQ (spareMixPath (edits), song / "Edit" / ".Latest Edits.wav.spare");
    EXPECT_EQ (spareRecordPath (edits), song / "Edit" / ".Latest Edits.wav.spare-render");
    ASSERT_TRUE (fs::is_regular_file (spareMixPath (edits)));
    ASSERT_TRUE (fs::is_regular_file (spareRecordPath (edits)));

    // The Full Mix is always one whole pass: a spare would save nothing, so it has none.
    EXPECT_FALSE (fs::exists (spareMixPath (latestFullMixPath (song))));

    // The window's takes and the versions the sync sends are chosen by these.
    EXPECT_EQ (newestMix (song), latestFullMixPath (song));
    EXPECT_EQ (newestEdit (song), edits);

    const auto used = storage.inspect().usedBytes;
    const auto cleaned = storage.cleanup ({});
    EXPECT_EQ (cleaned.temporaryFiles, 0u);
    EXPECT_EQ (cleaned.bytesReclaimed, 0u);

    std::uint64_t spareBytes = 0;
    for (const auto& file : { spareMixPath (edits), spareRecordPath (edits) })
    {
        EXPECT_TRUE (fs::is_regular_file (file)) << file;
        spareBytes += fs::file_size (file);
        fs::remove (file);
    }
    EXPECT_EQ (storage.inspect().usedBytes, used - spareBytes);
}

/** Runs the check on the file until another program's opens have broken its lease the given
    number of times (or the checks run out), then as many checks again the way every program
    runs them; returns 0 when the breaks were seen. For the count, SIGURG is blocked at first, so
    that each break's signal stays pending until it is taken here. Runs in a forked process: it
    calls only what is safe there. */
int checkWhileAnotherProgramOpens (const char* file, int breaks)
{
    // Far more than a loaded machine needs: there, the opener may wait long for a core while it
    // holds the file open, and every check meanwhile is refused its lease.
    constexpr long kMostChecks = 50'000'000;
    const FileDescriptor descriptor (::open (file, O_RDWR | O_CLOEXEC));
    sigset_t urgent;
    ::sigemptyset (&urgent);
    ::sigaddset (&urgent, SIGURG);
    ::sigprocmask (SIG_BLOCK, &urgent, nullptr);

    const timespec noWait {};
    long checks = 0;
    int seen = 0;
    for (; seen < breaks && checks < kMostChecks; ++checks)
    {
        heldOnlyBy (descriptor.get());
        if (::sigtimedwait (&urgent, nullptr, &noWait) == SIGURG)
            ++seen;
    }

    if (seen < breaks)
        return 2;

    ::sigprocmask (SIG_UNBLOCK, &urgent, nullptr);
    for (long i = 0; i < checks; ++i)
        heldOnlyBy (descriptor.get());
    return 0;
}

TEST (MixSpareCheck, AnotherProgramOpeningTheSpareDuringTheCheckNeitherEndsNorDisturbsTheStudio)
{
    TemporaryFolder scratch;
    const auto spare = scratch.path() / ".Latest Edits.wav.spare";
    writeFile (spare, "RIFF");
    {
        const FileDescriptor file (::open (spare.c_str(), O_RDWR | O_CLOEXEC));
        if (::fcntl (file.get(), F_SETLEASE, F_WRLCK) != 0)
            GTEST_SKIP() << "this file system grants no leases: " << std::strerror (errno);
        ::fcntl (file.get(), F_SETLEASE, F_UNLCK);
    }

    // A desktop indexer or a backup client: opens and closes the file as fast as it can.
    ChildProgram opener ({ "/bin/sh", "-c", "while :; do : < \"$0\"; done", spare.string() });

    const auto path = spare.string();
    const pid_t checker = ::fork();
    ASSERT_GE (checker, 0);
    if (checker == 0)
        ::_exit (checkWhileAnotherProgramOpens (path.c_str(), 20));

    int status = 0;
    ASSERT_EQ (::waitpid (checker, &status, 0), checker);
    ASSERT_FALSE (WIFSIGNALED (status)) << "the checking process was ended by \"" << ::strsignal (WTERMSIG (status)) << "\"";
    EXPECT_EQ (WEXITSTATUS (status), 0) << "the opener broke too few leases to show anything";
}

/** Free space on the volume as the storage guard sees it, beyond the minimum it keeps free. */
struct SpaceCase
{
    const char* name;
    std::uint64_t spaceBeyondMinimum;
    bool stored;

    friend void PrintTo (const SpaceCase& c, std::ostream* out) { *out << c.name; }
};

class MixSpareStorage : public PassTrackerTest, public ::testing::WithParamInterface<SpaceCase>
{
};

// The first pass of two bars: each of the two mixes is 56 + 8 * 9600 bytes, and so is the spare
// of Latest Edits.
constexpr std::uint64_t firstPassMixes = 3 * (56 + 8 * 2 * bar);

TEST_P (MixSpareStorage, TheFirstPassOfASongNeedsRoomForItsMixesAndTheSpare)
{
    constexpr std::uint64_t minimumFree = 1 << 20;
    StorageSafety tight { library, { std::uint64_t (1) << 40, minimumFree },
                                [] (const fs::path&) { return minimumFree + GetParam().spaceBeyondMinimum; } };
    auto s = services();
    s.storage = &tight;
    auto tracker = open (std::move (s));

    play (*tracker, 0, 2 * bar + 100, 1);
    stop (*tracker);

    EXPECT_EQ (count ("Pass accepted / 2 complete bars"), GetParam().stored ? 1 : 0) << log();
    EXPECT_EQ (count ("Storage full / Low disk space \xE2\x80\x94 capture paused"), GetParam().stored ? 0 : 1) << log();
    EXPECT_EQ (fs::is_regular_file (spareMixPath (latestEditsPath (song))), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P (Table, MixSpareStorage,
                          ::testing::Values (SpaceCase { "JustEnough", firstPassMixes, true },
                                             SpaceCase { "OneByteShort", firstPassMixes - 1, false },
                                             SpaceCase { "RoomForTheMixesAlone", firstPassMixes * 2 / 3, false }),
                          [] (const auto& c) { return std::string (c.param.name); });

} // namespace
} // namespace tolv::studio::test
