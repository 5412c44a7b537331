// A song's folder while its plug-in stays connected: renamed, removed, or replaced by a folder of
// another user between passes, and a studio killed while it makes the folder. Every pass is
// stored whole, in a folder of the user's own that holds the song's identity.

#include "CaptureTestSupport.h"

#include "SongAssets.h"
#include "SongFolders.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

namespace tolv::studio::test
{
namespace
{

namespace fs = std::filesystem;

class SongFolderCaptureTest : public CaptureServiceTest
{
protected:
    /** The song's passes, each stored whole in the folder given. */
    void expectStoredWhole (const fs::path& song, int seed, int bars)
    {
        EXPECT_EQ (readFloatWave (latestEditsPath (song)), playedAudio (seed, 0, bars * bar));
        EXPECT_EQ (countActivities (*service, "Capture error"), 0) << describeActivities (*service);
        EXPECT_EQ (countActivities (*service, "Bridge connected"), 1) << "the endpoint was dropped and set up again";
    }
};

//==============================================================================
struct FolderChange
{
    const char* name;
    std::function<fs::path (const fs::path& songFolder)> change;    // returns where the song is then

    friend void PrintTo (const FolderChange& change, std::ostream* out) { *out << change.name; }
};

class SongFolderChanges : public SongFolderCaptureTest, public ::testing::WithParamInterface<FolderChange>
{
};

TEST_P (SongFolderChanges, BetweenPassesCostTheNextPassNothing)
{
    startService();
    auto& player = playWhenConnected ("play 0 10000 1; stop; await " + gatePath ("changed").string() + "; play 0 29000 2; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));

    const auto song = GetParam().change (songFolder());
    openGate ("changed");

    ASSERT_TRUE (waitForActivity ("Pass accepted", "6 complete bars"));
    expectStoredWhole (song, 2, 6);
    EXPECT_EQ (player.wait(), 0) << "no packet was dropped";

    const auto songs = listSongs (library);
    ASSERT_EQ (songs.size(), 1u);
    EXPECT_EQ (songs[0].directory, song);
    EXPECT_EQ (songs[0].identity, songHex);
}

INSTANTIATE_TEST_SUITE_P (
    Song, SongFolderChanges,
    ::testing::Values (
        FolderChange { "RenamedByHand", [] (const fs::path& song) {
                          const auto renamed = song.parent_path() / "Renamed by hand (240517)";
                          fs::rename (song, renamed);
                          return renamed;
                      } },
        FolderChange { "Deleted", [] (const fs::path& song) {
                          fs::remove_all (song);
                          return song;
                      } }),
    [] (const auto& change) { return std::string (change.param.name); });

// A song folder deleted while the library cannot take a new one: said in the user's words.
TEST_F (SongFolderCaptureTest, ASongFolderThatCannotBeMadeAgainIsSaidInPlainWords)
{
    startService();
    auto& player = playWhenConnected ("play 0 10000 1; stop; await " + gatePath ("deleted").string() + "; play 0 10000 2; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));

    fs::remove_all (songFolder());
    UnwritableFolder locked (library);
    openGate ("deleted");

    EXPECT_TRUE (waitForActivity ("Capture error", "The folder of Night (240517) is gone and no new one can be made in the "
                                                   "library (" + locked.refusal() + ")"));
    player.wait();
}

//==============================================================================
// Killed right after the song's folder was made: the next start puts the song in that folder,
// not in one with a number after its name.
TEST_F (SongFolderCaptureTest, AStudioKilledWhileItMakesTheSongsFolderLeavesTheNameToTheSong)
{
    const auto mark = folder.path() / "folder made";
    auto& player = play (songScript ("Night", "go") + "play 0 10000 1; stop; sleep 200");
    ChildProgram studio ({ TOLV_CAPTURE_STUDIO_HOST, library.string(), songFolder().string(), mark.string() });
    ASSERT_TRUE (waitUntil ([&] { return fs::exists (mark); })) << "the studio never made the song's folder";
    studio.kill (SIGKILL);
    ASSERT_TRUE (fs::is_directory (songFolder()));
    ASSERT_FALSE (fs::exists (songFolder() / ".tolv-song-id")) << "the kill came after the identity was written";

    startService();
    ASSERT_TRUE (waitForActivity ("Bridge connected", "Night (240517)"));
    openGate ("go");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));

    expectStoredWhole (songFolder(), 1, 2);
    EXPECT_EQ (readFile (songFolder() / ".tolv-song-id"), std::string (songHex) + "\n");
    EXPECT_FALSE (fs::exists (library / "Night (240517) 2"));
    EXPECT_EQ (player.wait(), 0);
}

//==============================================================================
// Another user who can write to a shared library puts a folder of their own holding a copy of the
// song's identity where the studio would take it for the song's.
class SharedLibraryTest : public SongFolderCaptureTest
{
protected:
    static constexpr uid_t anotherUser = 65534;

    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "acting as another user needs root";

        SongFolderCaptureTest::SetUp();
    }

    /** Runs the shell script as another user, with the arguments as $1, $2 ...; its exit status. */
    int runAsAnotherUser (const std::string& script, std::vector<std::string> arguments) const
    {
        arguments.insert (arguments.begin(), { "sh", "-c", script, "another-user" });
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back (argument.data());
        argv.push_back (nullptr);

        const pid_t child = ::fork();
        if (child == 0)
        {
            if (::setgroups (0, nullptr) != 0 || ::setgid (anotherUser) != 0 || ::setuid (anotherUser) != 0)
                ::_exit (125);
            ::execv ("/bin/sh", argv.data());
            ::_exit (126);
        }

        int status = 0;
        ::waitpid (child, &status, 0);
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }

    void openLibraryToOthers (mode_t mode) const { ASSERT_EQ (::chmod (library.c_str(), mode), 0); }

    int foreignFolderLines() const { return countActivities (*service, "Song folder not used"); }
};

TEST_F (SharedLibraryTest, AFolderOfAnotherUserPutInTheSongsPlaceIsNotWrittenInto)
{
    openLibraryToOthers (0777);
    startService();
    auto& player = playWhenConnected ("play 0 10000 1; stop; await " + gatePath ("taken").string() + "; play 0 29000 2; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "2 complete bars"));

    // The user's folder renamed aside, theirs in its place.
    const auto aside = library / "Night (240517) aside";
    ASSERT_EQ (runAsAnotherUser (R"(mv "$1" "$2" && mkdir "$1" && cp "$2/.tolv-song-id" "$1/")",
                                 { songFolder().string(), aside.string() }), 0);
    const auto theirs = contentsOf (songFolder());
    openGate ("taken");

    ASSERT_TRUE (waitForActivity ("Pass accepted", "6 complete bars"));
    expectStoredWhole (aside, 2, 6);
    EXPECT_TRUE (contentsOf (songFolder()) == theirs) << "the other user's folder was written into";
    EXPECT_EQ (player.wait(), 0);
}

TEST_F (SharedLibraryTest, AFolderOfAnotherUserHoldingTheSongsIdentityGetsTheSongAFolderOfItsOwn)
{
    openLibraryToOthers (01777);
    ASSERT_EQ (runAsAnotherUser (R"(mkdir "$1" && printf '%s\n' "$2" > "$1/.tolv-song-id")",
                                 { songFolder().string(), songHex }), 0);
    const auto theirs = contentsOf (songFolder());

    startService();
    auto& player = playWhenConnected ("play 0 10000 1; stop; play 0 14500 2; stop; sleep 200");
    ASSERT_TRUE (waitForActivity ("Pass accepted", "3 complete bars"));

    const auto own = library / "Night (240517) 2";
    expectStoredWhole (own, 2, 3);
    EXPECT_TRUE (contentsOf (songFolder()) == theirs) << "the other user's folder was written into";
    EXPECT_EQ (foreignFolderLines(), 1) << describeActivities (*service);
    EXPECT_EQ (countActivities (*service, "Song folder not used",
                                "Night (240517) holds this song but is a link or belongs to another user, so DRAVLIN does "
                                "not write into it; the song is stored in Night (240517) 2 instead"), 1);
    EXPECT_EQ (player.wait(), 0);
}

} // namespace
} // namespace tolv::studio::test
