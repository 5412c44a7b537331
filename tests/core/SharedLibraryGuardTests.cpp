// A library shared with another user (sticky, open to everybody): whatever folders and links of
// their own they put in it, pointing at a private folder of the user's, the storage guard removes
// nothing of the user's there, nor anything of theirs, however it is started: the capture
// service's start-up clean-up and its periodic checks with no space left, and each of its calls,
// the archive of a song's Full Mix among them.

#include "AnotherUser.h"
#include "CaptureTestSupport.h"
#include "MixTestSupport.h"

#include "StorageSafety.h"

#include <ctime>
#include <map>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

constexpr std::size_t kVictimFileBytes = 64 * 1024;

/** Every entry below the folder: a file's contents, a link's target, a folder as "/". */
std::map<std::string, std::string> entriesBelow (const fs::path& folder)
{
    std::map<std::string, std::string> entries;
    std::error_code error;
    if (fs::is_symlink (folder, error))
        return { { ".", "-> " + fs::read_symlink (folder).string() } };

    for (const auto& entry : fs::recursive_directory_iterator (folder))
    {
        const auto name = fs::relative (entry.path(), folder).string();
        if (entry.is_symlink())
            entries[name] = "-> " + fs::read_symlink (entry.path()).string();
        else
            entries[name] = entry.is_regular_file() ? readFile (entry.path()) : "/";
    }
    return entries;
}

/** Sets the time a file or link (not what it points at) was last written, hours ago. */
void makeOld (const fs::path& path, int hours)
{
    const timespec times[2] = { { ::time (nullptr) - hours * 3600, 0 }, { ::time (nullptr) - hours * 3600, 0 } };
    ASSERT_EQ (::utimensat (AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

/** The other user's part of the library, planted by a shell command run as them. */
struct LinkPlace
{
    const char* name;
    std::function<std::string (const fs::path& theirs, const fs::path& mine, const fs::path& victim, const fs::path& manifest)> plant;

    friend void PrintTo (const LinkPlace& place, std::ostream* out) { *out << place.name; }
};

std::string q (const fs::path& path) { return shellQuoted (path); }

std::string makeTheirSong (const fs::path& theirs)
{
    return "set -e; mkdir " + q (theirs) + "; printf '%s\\n' 0123456789abcdef0123456789abcdef > " + q (theirs / ".tolv-song-id");
}

std::string link (const fs::path& target, const fs::path& at)
{
    return "; ln -s " + q (target) + " " + q (at);
}

/** A link at the path, last written hours ago as the clean-up's abandoned files are. */
std::string oldLink (const fs::path& target, const fs::path& at)
{
    return link (target, at) + "; touch -h -d '2 hours ago' " + q (at);
}

class SharedLibraryGuard : public CaptureServiceTest, public ::testing::WithParamInterface<LinkPlace>
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "acting as another user needs root";

        CaptureServiceTest::SetUp();
        mine = library / "Mine (240517)";
        theirs = library / "Theirs (240517)";
        ASSERT_EQ (::chmod (library.c_str(), 01777), 0);
        makeVictim();
        makeMine();

        // A manifest that names no segment, for the other user to copy into their song.
        ManifestStore::saveAtomically (manifest, makeManifest ({}));
        fs::permissions (manifest, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }

    /** A private folder of the user's, shaped like a song whose every file the guard would remove. */
    void makeVictim() const
    {
        writeFile (victim / ".tolv-song-id", std::string (songHex) + "\n");
        ManifestStore::saveAtomically (victim / "revision-1.manifest", makeManifest ({}));
        for (int i = 1; i <= 5; ++i)
        {
            const auto entry = victim / "Full Mix History" / ("Full Mix 00000000000" + std::to_string (i) + ".wav");
            writeFile (entry, std::string (kVictimFileBytes, char ('0' + i)));
            writeFile (fs::path (entry).replace_extension (".manifest"), "take " + std::to_string (i));
            makeOld (entry, 10 - i);
            writeFile (victim / "segments" / (std::to_string (i) + ".wav"), std::string (kVictimFileBytes, 's'));
        }
        // What an archive under ordinal 6 would name; it has no WAV beside it.
        writeFile (victim / "Full Mix History" / "Full Mix 000000000006.manifest", "take 6");
        for (const auto* file : { "Mix/Latest Full Mix.wav.partial", "Edit/Latest Edits.wav.tmp", "notes.tmp" })
        {
            writeFile (victim / file, std::string (kVictimFileBytes, 't'));
            makeOld (victim / file, 2);
        }
        writeFile (victim / "Mix" / "Latest Full Mix.wav", std::string (kVictimFileBytes, 'm'));
        fs::permissions (victim.parent_path(), fs::perms::owner_all);
        fs::permissions (victim, fs::perms::owner_all);
    }

    /** A song folder of the user's own in the library, open to the other user. */
    void makeMine() const
    {
        writeFile (mine / ".tolv-song-id", "fedcba9876543210fedcba9876543210\n");
        ManifestStore::saveAtomically (mine / "revision-1.manifest", makeManifest ({}));
        fs::permissions (mine, fs::perms::all);
    }

    fs::path victim = folder.path() / "private" / "Takes";
    fs::path mine;      // in the library, which is only known once the service test is set up
    fs::path theirs;
    fs::path manifest = folder.path() / "empty.manifest";
};

TEST_P (SharedLibraryGuard, RemovesNothingThroughTheOtherUsersLinksNorAnythingOfTheirs)
{
    const auto command = GetParam().plant (theirs, mine, victim, manifest);
    ASSERT_EQ (runAsAnotherUser (command), 0) << command;
    const auto victimBefore = entriesBelow (victim);
    const auto theirsBefore = entriesBelow (theirs);
    const auto noSpace = [] (const fs::path&) { return std::uint64_t (0); };

    // The start-up clean-up and a periodic check, neither of which finds room.
    startService ({}, noSpace);
    ASSERT_TRUE (waitUntil ([this] { return service->snapshot().storage.budgetBytes > 0; })) << describeActivities (*service);
    service.reset();

    const StorageSafety guard (library, { 1, 1 }, noSpace);
    for (const auto& song : { theirs, mine })
    {
        guard.pruneFullMixHistory (song);
        guard.cleanupSong (song, {});
        try
        {
            guard.archiveCurrentFullMix (song, makeManifest ({}), 6);
        }
        catch (const std::exception&)
        {
            // Refusing to archive is as right as finding no Full Mix to archive.
        }
    }
    EXPECT_FALSE (guard.ensureCapacity (1, {}, nullptr));

    EXPECT_TRUE (entriesBelow (victim) == victimBefore) << "the user's private folder changed";
    EXPECT_TRUE (entriesBelow (theirs) == theirsBefore) << "the other user's song changed";
    EXPECT_LT (guard.inspect().usedBytes, kVictimFileBytes) << "the user's private files were counted";
}

INSTANTIATE_TEST_SUITE_P (
    Place, SharedLibraryGuard,
    ::testing::Values (
        LinkPlace { "FullMixHistory", [] (const fs::path& theirs, const fs::path&, const fs::path& victim, const fs::path&)
        {
            return makeTheirSong (theirs) + link (victim / "Full Mix History", theirs / "Full Mix History");
        } },
        LinkPlace { "Segments", [] (const fs::path& theirs, const fs::path&, const fs::path& victim, const fs::path& manifest)
        {
            return makeTheirSong (theirs) + "; cp " + q (manifest) + " " + q (theirs / "revision-1.manifest")
                 + link (victim / "segments", theirs / "segments");
        } },
        LinkPlace { "TheSongFolder", [] (const fs::path& theirs, const fs::path&, const fs::path& victim, const fs::path&)
        {
            return "set -e" + link (victim, theirs);
        } },
        LinkPlace { "EditAndMix", [] (const fs::path& theirs, const fs::path&, const fs::path& victim, const fs::path&)
        {
            return makeTheirSong (theirs) + link (victim / "Edit", theirs / "Edit") + link (victim / "Mix", theirs / "Mix");
        } },
        LinkPlace { "EntriesInsideHistory", [] (const fs::path& theirs, const fs::path&, const fs::path& victim, const fs::path&)
        {
            auto command = makeTheirSong (theirs) + "; mkdir " + q (theirs / "Full Mix History");
            for (int i = 1; i <= 5; ++i)
                command += oldLink (victim / "Full Mix History" / ("Full Mix 00000000000" + std::to_string (i) + ".wav"),
                                    theirs / "Full Mix History" / ("x" + std::to_string (i) + ".wav"));
            return command;
        } },
        LinkPlace { "TemporaryFiles", [] (const fs::path& theirs, const fs::path&, const fs::path& victim, const fs::path&)
        {
            return makeTheirSong (theirs) + oldLink (victim / "Mix" / "Latest Full Mix.wav.partial", theirs / "x.partial")
                 + oldLink (victim / "notes.tmp", theirs / "x.tmp");
        } },
        // No link at all: the other user's own song, with history, orphan segments and abandoned
        // temporary files, is theirs to clean.
        LinkPlace { "NoneInTheirRealSong", [] (const fs::path& theirs, const fs::path&, const fs::path&, const fs::path& manifest)
        {
            auto command = makeTheirSong (theirs) + "; cp " + q (manifest) + " " + q (theirs / "revision-1.manifest") + "; mkdir "
                         + q (theirs / "Full Mix History") + " " + q (theirs / "segments") + " " + q (theirs / "Mix");
            for (const auto& file : { theirs / "Full Mix History" / "Full Mix 000000000001.wav",
                                      theirs / "Full Mix History" / "Full Mix 000000000002.wav",
                                      theirs / "Full Mix History" / "Full Mix 000000000003.wav",
                                      theirs / "Full Mix History" / "Full Mix 000000000004.wav",
                                      theirs / "segments" / "1.wav", theirs / "Mix" / "Latest Full Mix.wav.partial" })
                command += "; echo theirs > " + q (file) + "; touch -d '2 hours ago' " + q (file);
            return command;
        } },
        // The user's own song, open to others, whose folders the other user replaced by links.
        LinkPlace { "FoldersOfTheUsersOwnSong", [] (const fs::path& theirs, const fs::path& mine, const fs::path& victim, const fs::path&)
        {
            return makeTheirSong (theirs) + link (victim / "Full Mix History", mine / "Full Mix History")
                 + link (victim / "segments", mine / "segments") + link (victim / "Mix", mine / "Mix");
        } }),
    [] (const auto& place) { return std::string (place.param.name); });

} // namespace
} // namespace tolv::studio::test
