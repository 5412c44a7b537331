// The spare file beside each mix across pass ends: readers that hold a mix open never see its
// bytes change, a spare the run does not know is replaced, and a spare is no take, no version
// and no temporary file, but counts toward storage.

#include "PassTrackerTestSupport.h"

#include "MixRenderer.h"
#include "SongAssets.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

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

TEST_F (PassTrackerTest, ASpareOfAnEarlierRunIsHandedOverStillOpenAndTheReplacedMixBecomesTheSpare)
{
    {
        auto tracker = open();
        play (*tracker, 0, 3 * bar + 100, 1);
        stop (*tracker);
        play (*tracker, bar, bar + 100, 2);
        stop (*tracker);
    }
    const auto spare = spareMixPath (latestEditsPath (song));
    const auto earlierSpare = readFile (spare);
    const auto replacedMix = readFile (latestEditsPath (song));

    // A studio started again knows nothing of what the spare holds.
    std::vector<FileDescriptor> handedOver;
    mixes = MixUpdater ([&handedOver] (FileDescriptor file) { handedOver.push_back (std::move (file)); });
    auto tracker = open();
    play (*tracker, 2 * bar, bar + 100, 3);
    stop (*tracker);

    ASSERT_EQ (handedOver.size(), 1u);
    EXPECT_TRUE (contentOf (handedOver.front()) == earlierSpare) << "the removed spare is not whole";
    EXPECT_TRUE (readFile (spare) == replacedMix) << "the spare is not the mix the pass replaced";
}

TEST_F (PassTrackerTest, SparesAreNoTakesNoVersionsAndNoTemporaryFilesButCountTowardStorage)
{
    {
        auto tracker = open();
        // The same pass twice replaces both mixes, so both get a spare.
        play (*tracker, 0, 3 * bar + 100, 1);
        stop (*tracker);
        play (*tracker, 0, 3 * bar + 100, 1);
        stop (*tracker);
    }
    const auto fullMixSpare = spareMixPath (latestFullMixPath (song));
    const auto editsSpare = spareMixPath (latestEditsPath (song));
    EXPECT_EQ (fullMixSpare, song / "Mix" / ".Latest Full Mix.wav.spare");
    EXPECT_EQ (editsSpare, song / "Edit" / ".Latest Edits.wav.spare");
    ASSERT_TRUE (fs::is_regular_file (fullMixSpare));
    ASSERT_TRUE (fs::is_regular_file (editsSpare));

    // The window's takes and the versions the sync sends are chosen by these.
    EXPECT_EQ (newestMix (song), latestFullMixPath (song));
    EXPECT_EQ (newestEdit (song), latestEditsPath (song));

    const auto used = storage.inspect().usedBytes;
    EXPECT_EQ (storage.cleanup ({}).temporaryFiles, 0u);
    EXPECT_TRUE (fs::is_regular_file (fullMixSpare));
    EXPECT_TRUE (fs::is_regular_file (editsSpare));

    const auto spareBytes = fs::file_size (fullMixSpare) + fs::file_size (editsSpare);
    fs::remove (fullMixSpare);
    fs::remove (editsSpare);
    EXPECT_EQ (storage.inspect().usedBytes, used - spareBytes);
}

} // namespace
} // namespace tolv::studio::test
