// A library on a drive whose file system keeps no owners (NTFS or exFAT mounted for every user):
// every entry shows the mount's one owner, whoever made it. The studio, run as a user who is not
// that owner, keeps one folder per song there and adds every pass to its mixes, while a link on
// such a drive is still never followed: anyone may have made it.

#include "AnotherUser.h"
#include "CaptureTestSupport.h"
#include "OwnerlessDrive.h"

#include "FreshFile.h"
#include "SongAssets.h"
#include "SongFolders.h"

#include <grp.h>
#include <sys/wait.h>

#include <array>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

/** The user the studio runs as, a login of the machine: not root, whom the drive shows as the
    owner of the studio's files too, nor nobody, the other user who shares the drive. */
constexpr uid_t studioUser = 4242;

constexpr std::int64_t bar = 4800;    // at 4800 Hz, 240 bpm, 4/4
constexpr const char* songHex = "0123456789abcdef0123456789abcdef";
constexpr std::array<std::uint8_t, 16> songId { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                                0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef };

/** Runs the check in a process of the studio's user; what it found wrong, empty when nothing. */
std::string findingsAsStudioUser (const std::function<std::string()>& check)
{
    int channel[2];
    if (::pipe (channel) != 0)
        return "no pipe";

    const pid_t child = ::fork();
    if (child == 0)
    {
        ::close (channel[0]);
        std::string findings = "could not become the studio's user";
        if (::setgroups (0, nullptr) == 0 && ::setgid (studioUser) == 0 && ::setuid (studioUser) == 0)
        {
            try
            {
                findings = check();
            }
            catch (const std::exception& error)
            {
                findings = std::string ("threw: ") + error.what();
            }
        }
        const auto written = ::write (channel[1], findings.data(), findings.size());
        ::_exit (written == static_cast<ssize_t> (findings.size()) ? 0 : 1);
    }

    ::close (channel[1]);
    std::string findings;
    char buffer[256];
    for (ssize_t got; (got = ::read (channel[0], buffer, sizeof (buffer))) > 0;)
        findings.append (buffer, static_cast<std::size_t> (got));
    ::close (channel[0]);

    int status = 0;
    if (child < 0 || ::waitpid (child, &status, 0) != child || ! WIFEXITED (status) || WEXITSTATUS (status) != 0)
        findings += " (the check's process did not end normally)";
    return findings;
}

/** A library folder on a freshly mounted drive without owners. */
class OwnerlessDriveTest : public ::testing::Test
{
protected:
    explicit OwnerlessDriveTest (DriveFormat driveFormat = DriveFormat::Ntfs) : format (driveFormat) {}

    void SetUp() override
    {
        drive = std::make_unique<OwnerlessDrive> (format, folder.path());
        if (! drive->problem().empty())
            GTEST_SKIP() << "no drive without owners here: " << drive->problem();

        fs::create_directory (library);
    }

    const DriveFormat format;

    TemporaryFolder folder;
    std::unique_ptr<OwnerlessDrive> drive;
    fs::path library = folder.path() / "drive" / "Library";
};

//==============================================================================
// The studio and the plug-in stand-in run as the studio's user, in processes of their own: a
// capture of root's would see every entry of the drive as its own and show nothing.
class OwnerlessLibraryCapture : public OwnerlessDriveTest, public ::testing::WithParamInterface<DriveFormat>
{
protected:
    OwnerlessLibraryCapture() : OwnerlessDriveTest (GetParam()) {}

    void SetUp() override
    {
        tolv::testing::enterTestCaptureNamespace ("tolv-capture");
        OwnerlessDriveTest::SetUp();
    }

    void TearDown() override
    {
        player.reset();
        studio.reset();

        // The registry and rings are named after the user who made them: removed as that user.
        findingsAsStudioUser ([] { tolv::testing::removeCaptureNamespaceObjects(); return std::string(); });
        tolv::testing::leaveTestCaptureNamespace();
    }

    std::unique_ptr<ChildProgram> startAsStudioUser (const std::vector<std::string>& arguments, const fs::path& output = {})
    {
        std::vector<std::string> command { "/usr/bin/setpriv", "--reuid=" + std::to_string (studioUser),
                                           "--regid=" + std::to_string (studioUser), "--clear-groups" };
        command.insert (command.end(), arguments.begin(), arguments.end());
        return std::make_unique<ChildProgram> (command, output);
    }

    int studioLinesStartingWith (const std::string& start) const
    {
        const auto lines = linesOf (studioLog);
        return static_cast<int> (std::count_if (lines.begin(), lines.end(), [&] (const auto& line) { return line.starts_with (start); }));
    }

    bool studioSaysWithin (const std::string& start, int count = 1) const
    {
        return waitUntil ([&] { return studioLinesStartingWith (start) >= count; }, std::chrono::seconds (60));
    }

    fs::path studioLog = folder.path() / "studio.log";
    std::unique_ptr<ChildProgram> studio, player;
};

TEST_P (OwnerlessLibraryCapture, ThreePassesOfOneConnectionAddUpInTheSongsOneFolder)
{
    studio = startAsStudioUser ({ TOLV_CAPTURE_STUDIO_HOST, library.string() }, studioLog);

    // Four bars, then bar 1 again and bar 3 again; the first pass holds the most bars. The stand-in
    // waits for room in the ring: the drive's driver shares the loaded machine with the studio.
    const auto gate = folder.path() / "gate";
    player = startAsStudioUser ({ TOLV_CAPTURE_PLAYER, "song " + std::string (songHex)
                                                       + " Night 240517; timing 4800 240 4 4; speed 8; patient; connect; await "
                                                       + gate.string() + "; play 0 19300 1; stop; play 4800 4900 2; stop; "
                                                       "play 14400 4900 3; stop; sleep 300" });
    ASSERT_TRUE (studioSaysWithin ("Bridge connected / Night (240517)")) << readFile (studioLog);
    writeFile (gate, "");

    ASSERT_TRUE (studioSaysWithin ("Pass accepted / ", 3)) << readFile (studioLog);
    EXPECT_EQ (player->wait(), 0) << "no packet was dropped";

    const auto song = library / "Night (240517)";
    struct stat status {};
    ASSERT_EQ (::stat (song.c_str(), &status), 0);
    ASSERT_NE (status.st_uid, studioUser) << "the drive records owners: it cannot show a drive without them";

    const auto songs = listSongs (library);
    ASSERT_EQ (songs.size(), 1u) << readFile (studioLog);
    EXPECT_EQ (songs[0].directory, song);
    EXPECT_EQ (currentManifest (song).segments.size(), 3u);
    EXPECT_EQ (readFloatWave (latestFullMixPath (song)), playedAudio (1, 0, 4 * bar)) << "the strongest pass";
    expectNewestTakeAtEveryFrame (latestEditsPath (song), { { 1, 0, 4 * bar }, { 2, bar, 2 * bar }, { 3, 3 * bar, 4 * bar } }, 4 * bar);

    EXPECT_EQ (studioLinesStartingWith ("Song folder not used / "), 0) << readFile (studioLog);
    EXPECT_EQ (studioLinesStartingWith ("Capture error / "), 0) << readFile (studioLog);
    EXPECT_EQ (studioLinesStartingWith ("Pass accepted / "), 3) << readFile (studioLog);
}

INSTANTIATE_TEST_SUITE_P (Drive, OwnerlessLibraryCapture, ::testing::Values (DriveFormat::Ntfs, DriveFormat::Exfat),
                          [] (const auto& format) { return std::string (format.param == DriveFormat::Ntfs ? "Ntfs" : "Exfat"); });

//==============================================================================
// Another user of the drive links the song's place to a folder of the user's: the link shows the
// drive's one owner, as the studio's own files do, and is still neither adopted nor written through.
TEST_F (OwnerlessDriveTest, ALinkAnyoneMayHaveMadeIsNeitherAdoptedNorFollowed)
{
    const auto elsewhere = folder.path() / "drive" / "Elsewhere";
    fs::create_directory (elsewhere);
    writeFile (elsewhere / songIdentityFileName, std::string (songHex) + "\n");
    writeFile (elsewhere / "notes.txt", "the user's own\n");
    const auto place = library / "Night (240517)";
    ASSERT_EQ (runAsAnotherUser ("ln -s ../Elsewhere " + shellQuoted (place)), 0);
    const auto before = contentsOf (elsewhere);

    const auto findings = findingsAsStudioUser ([&]
    {
        std::string found;
        std::vector<fs::path> passedOver;
        const auto song = resolveSongDirectory (library, songId, "Night", "240517",
                                                [&] (const fs::path& other) { passedOver.push_back (other); });
        if (song != library / "Night (240517) 2")
            found += "the song went to " + song.string() + "; ";
        if (passedOver != std::vector<fs::path> { place })
            found += "the link was not passed over; ";

        // Written through the link's place, as a song folder swapped for it after the check would be.
        try
        {
            FreshFile file (place / ".tolv-bridge-name", ".partial");
            file.replaceTarget();
            found += "a file was written through the link; ";
        }
        catch (const std::exception&)
        {
        }
        return found;
    });

    EXPECT_EQ (findings, "");
    EXPECT_TRUE (contentsOf (elsewhere) == before) << "the folder the link leads to was written into";
}

} // namespace
} // namespace tolv::studio::test
