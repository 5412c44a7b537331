// The studio's state against the real capture service in a temporary library, with bridge
// stand-ins publishing into it from processes of their own.

#include "ChildProgram.h"
#include "GenericPasswordStore.h"
#include "ScopedCaptureNamespace.h"
#include "StudioIntegration.h"
#include "StudioTestSupport.h"
#include "UserFolders.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tolv::studio::test;

// Runs the studio state end to end over a temporary library, with player processes that publish
// songs and passes into the capture service from their own processes. Each test calls startState,
// points it at a library, and drives it through pausing, renaming, deleting, restarting and
// missing or unwritable folders. It then checks the snapshot, the activity log, the song list and
// the song identity catalog file. Results reach the state asynchronously, so checks wait through
// pumpMessagesUntil instead of reading at once. The fixture owns the players and the state, and
// its destructor tears them down before clearing the shared capture objects. songHex is the
// identity every player uses unless it is given another.
const std::string songHex = "0123456789abcdef0123456789abcdef";
// A second 32-digit identity, so that a second song's folder, delete marker and player are told
// apart from songHex's.
const std::string otherHex = "00112233445566778899aabbccddeeff";

class StudioStateTest : public ::testing::Test
{
protected:
    // The library folder exists from the start; tests that need it missing remove it themselves.
    StudioStateTest() { fs::create_directories (library); }

    ~StudioStateTest() override
    {
        // The state is destroyed before the players and before the shared capture objects are
        // removed, so nothing is still attached to those objects when they go.
        state.reset();
        players.clear();
        tolv::testing::removeCaptureNamespaceObjects();   // the rings of killed players, too
    }

    StudioState& startState()
    {
        // The sync environment gets an empty in-memory key store, so no sync key is ever found and
        // the service base below is never contacted.
        ZibSyncEnvironment sync;
        sync.settings.serviceBase = "http://127.0.0.1:9";   // never asked: no key is stored
        sync.keyStore = std::make_shared<tolv::app::InMemoryPasswordStore>();
        // Replaces any earlier state. The tests call this a second time to simulate a restart, and
        // it must run before any helper that reads state.
        state = std::make_unique<StudioState> (std::move (sync));
        return *state;
    }

    // A bridge stand-in for the song "Night" at 4800 Hz, 240 bpm, 4/4: one bar is one second of audio.
    ChildProgram& play (const std::string& commands, const std::string& id = songHex)
    {
        // At 4800 Hz and 240 bpm in 4/4, a bar lasts four beats of 0.25 s, so one second or 4800
        // samples. "play 0 14400 …" therefore spans three bars, and 480000 spans one hundred.
        const auto script = "song " + id + " Night 240517; timing 4800 240 4 4; " + commands;
        // The player is kept alive in players until the fixture ends, so its bridge stays
        // connected for the rest of the test.
        players.push_back (std::make_unique<ChildProgram> (std::vector<std::string> { TOLV_CAPTURE_PLAYER, script }));
        return *players.back();
    }

    // Plays the script once the service has set the endpoint up, so that no bar is missed.
    void playWhenConnected (const std::string& commands)
    {
        // Named from players.size() before play pushes the new player, so each call in a test gets
        // its own gate file: the first is gate-0, then gate-1.
        const auto gate = folder.path() / ("gate-" + std::to_string (players.size()));
        // The player connects and then blocks until the gate file exists, so its commands cannot
        // run before the service has seen the bridge.
        play ("speed 8; connect; await " + gate.string() + "; " + commands);
        // ASSERT in a void helper only returns from the helper; the test then fails with the gate
        // never written, and the player stays blocked.
        ASSERT_TRUE (pumpMessagesUntil ([this] { return hasActivity ("Bridge connected"); }));
        // Opening the gate lets the script go on to its play commands.
        writeFile (gate, "");
    }

    bool snapshotShows (const std::function<bool (const tolv::studio::CaptureServiceSnapshot&)>& condition)
    {
        // Takes a fresh snapshot on every poll, because the service updates it while messages are
        // pumped.
        return pumpMessagesUntil ([&] { return condition (state->snapshot()); });
    }

    bool hasActivity (const std::string& title)
    {
        // A copy of the log is searched, so entries added during the search are not seen.
        const auto log = state->activities();
        return std::any_of (log.begin(), log.end(), [&] (const auto& entry) { return entry.title == title; });
    }

    // Running, and through its start-up (it has measured the library and made the asset folders).
    void expectCaptureRunning (const std::string& after)
    {
        EXPECT_TRUE (state->hasLibrary()) << after;
        // A non-zero available byte count is taken as proof that start-up has measured the
        // library, not merely that the service is flagged running.
        EXPECT_TRUE (snapshotShows ([] (const auto& s) { return s.running && s.storage.availableBytes != 0; })) << after;
    }

    // Read fresh on every call, because the state rewrites the file as songs change.
    static std::string catalogText() { return readFile (tolv::app::songIdentityCatalogFile()); }

    TemporaryFolder folder;
    // Built from the temporary folder's path, so it depends on folder being declared, and
    // therefore constructed, first.
    StudioTestEnvironment environment { folder.path() };
    juce::ScopedJuceInitialiser_GUI framework;
    fs::path library = folder.path() / "Library";
    std::vector<std::unique_ptr<ChildProgram>> players;
    std::unique_ptr<StudioState> state;
};

//==============================================================================
TEST_F (StudioStateTest, WithoutALibraryNothingCapturesAndPauseIsTheSavedSetting)
{
    // Written before the state starts, so the test can show that a state without a library leaves
    // an existing catalog alone.
    writeFile (tolv::app::songIdentityCatalogFile(), "previous catalog\n");
    startState();

    EXPECT_FALSE (state->hasLibrary());
    EXPECT_EQ (state->libraryDirectory(), juce::File());
    EXPECT_TRUE (state->snapshot().libraryDirectory.empty());
    EXPECT_TRUE (state->activities().empty());
    EXPECT_FALSE (state->isPaused());

    state->setPaused (true);
    EXPECT_TRUE (state->isPaused());

    // With no library set, reloading and publishing must not touch the catalog written above.
    state->reloadSongs();
    state->publishSongIdentityCatalog();
    EXPECT_EQ (catalogText(), "previous catalog\n") << "no library leaves the old catalog";
    // With no library, even a song path that looks valid is refused.
    EXPECT_TRUE (state->renameSong (library / "Missing (240101)", "New").failed());
}

TEST_F (StudioStateTest, SettingsCatalogAndMarkerSurviveARestartUnderTheConfigurationFolder)
{
    makeSongFolder (library, "Night (240517)", songHex);
    startState().setLibraryDirectory (juce::File (library.string()));
    state->setPaused (true);
    // Written here so that the restart below can check that its marker also lands under the
    // configuration folder.
    tolv::app::setAutomaticLaunchSuppressed (true);
    // Destroying the state is what writes the settings and catalog that are checked next.
    state.reset();

    const auto config = fs::path (std::getenv ("XDG_CONFIG_HOME"));
    EXPECT_TRUE (fs::is_regular_file (config / "Velmoran Audio" / "TOLV" / "VORN DRAVLIN.settings"));
    EXPECT_TRUE (fs::is_regular_file (config / "TOLV" / ".automatic-launch-disabled"));
    // The catalog line has tab-separated fields: identity, the number from the folder name, song
    // name, a count field, then the folder path, ending in a newline.
    EXPECT_EQ (catalogText(), songHex + "\t240517\tNight\t1\t" + (library / "Night (240517)").string() + "\n");
    EXPECT_FALSE (fs::exists (fs::path (std::getenv ("HOME")) / "Velmoran Audio")) << "nothing straight under the home folder";

    startState();
    EXPECT_EQ (state->libraryDirectory().getFullPathName().toStdString(), library.string());
    EXPECT_TRUE (state->hasLibrary());
    EXPECT_TRUE (state->isPaused());
    // The paused setting reaches the restarted capture service itself, not only the state's own
    // flag.
    EXPECT_TRUE (snapshotShows ([] (const auto& s) { return s.paused; }));
    // The song list is filled asynchronously after the restart, so it is waited for before it is
    // indexed.
    ASSERT_TRUE (pumpMessagesUntil ([this] { return state->songs().size() == 1; }));
    EXPECT_EQ (state->songs()[0].identity, songHex);
}

TEST_F (StudioStateTest, ChoosingTheSameFolderKeepsTheServiceAndAnotherCaseIsAnotherFolder)
{
    startState().setLibraryDirectory (juce::File (library.string()));
    state->setPaused (true);
    state->setPaused (false);
    // This activity entry is the marker that tells whether the same service, with its log, is
    // still running after the calls below.
    ASSERT_TRUE (hasActivity ("Capture resumed"));

    // A trailing slash names the same folder, so the service must not restart and the entry must
    // stay.
    state->setLibraryDirectory (juce::File (library.string() + "/"));
    EXPECT_TRUE (hasActivity ("Capture resumed")) << "the running service and its log stay";

    // Folders compare as this file system does: letter case makes another folder.
    const auto otherCase = folder.path() / "LIBRARY";
    fs::create_directories (otherCase);
    state->setLibraryDirectory (juce::File (otherCase.string()));
    EXPECT_EQ (state->snapshot().libraryDirectory, otherCase);
    // The entry is gone because a restarted service starts with an empty log.
    EXPECT_FALSE (hasActivity ("Capture resumed")) << "a new service";

    // Refused because the folder does not exist; the library from the step before stays in use.
    state->setLibraryDirectory (juce::File (fs::path (folder.path() / "missing").string()));
    EXPECT_EQ (state->snapshot().libraryDirectory, otherCase) << "a missing folder changes nothing";
}

// The settings keep text: a folder whose path is not UTF-8 would come back at the next start naming
// another folder, or none. It is refused, and the library stays; a name in UTF-8 comes back whole.
TEST_F (StudioStateTest, AFolderWhoseNameTheSettingsCannotKeepIsRefusedAndTheLibraryStays)
{
    startState().setLibraryDirectory (juce::File (library.string()));

    // Each pair holds raw folder-name bytes and the escaped form the error message is expected to
    // show. The bytes are used exactly as written here.
    for (const auto& [name, shown] : { std::pair { "l\xe9" "b", "l\\xE9b" }, std::pair { "l\xc1\x81" "b", "l\\xC1\\x81b" },
                                       std::pair { "l\xed\xa0\x80" "b", "l\\xED\\xA0\\x80b" } })
    {
        const auto chosen = folder.path() / name;
        fs::create_directories (chosen);
        // As the folder chooser gives it: the bytes the system listed.
        const auto result = state->setLibraryDirectory (juce::File (juce::String::fromUTF8 (chosen.c_str())));
        ASSERT_TRUE (result.failed()) << shown;
        EXPECT_EQ (result.getErrorMessage().toStdString(),
                   "The folder \"" + folder.path().string() + "/" + shown + "\" cannot be the library: its name is not UTF-8 "
                   "text, which the studio's settings cannot keep. Rename it, or choose another folder.");
        // Both the kept setting and the running service still point at the first library after
        // every refusal.
        EXPECT_EQ (state->libraryDirectory().getFullPathName().toStdString(), library.string());
        EXPECT_EQ (state->snapshot().libraryDirectory, library) << "capture goes on in the library";
    }

    // What a chooser that read such a name as Latin-1 hands over: a folder that is not there.
    const auto result = state->setLibraryDirectory (juce::File ((folder.path() / "l\xc3\xa9" "b").string()));
    EXPECT_EQ (result.getErrorMessage().toStdString(), "The folder \"" + folder.path().string() + "/l\xc3\xa9" "b\" cannot be the "
               "library: No such file or directory. Choose it again; if its name is not UTF-8 text, rename it first.");
    EXPECT_EQ (state->snapshot().libraryDirectory, library);

    // A name whose bytes are valid UTF-8, which must survive the settings round trip byte for
    // byte.
    const auto unicode = folder.path() / "M\xc3\xbasica \xe2\x99\xab \xf0\x9f\x8e\xb5";
    fs::create_directories (unicode);
    EXPECT_TRUE (state->setLibraryDirectory (juce::File (juce::String::fromUTF8 (unicode.c_str()))).wasOk());
    // Restarting proves the name was written to the settings and read back correctly, not only
    // held in memory.
    state.reset();
    startState();
    EXPECT_EQ (state->libraryDirectory().getFullPathName().toStdString(), unicode.string()) << "back whole at the next start";
    EXPECT_EQ (state->snapshot().libraryDirectory, unicode);
}

TEST_F (StudioStateTest, SongOperationsAreRefusedWhileAPassIsCaptured)
{
    startState().setLibraryDirectory (juce::File (library.string()));
    // A hundred-bar pass, long enough that it is still being captured while all three refusals
    // below are tried.
    play ("speed 1; connect; play 0 480000 1");
    ASSERT_TRUE (snapshotShows ([] (const auto& s) { return s.capturingCount > 0; }));

    const auto song = library / "Night (240517)";
    // Braced initialisers run in order, so the rename is tried first, then the song deletion, then
    // the version deletion, all while the same pass is live.
    const struct
    {
        juce::Result result;
        const char* text;
    } refusals[] = {
        { state->renameSong (song, "Day"), "Stop DAW playback before renaming this song." },
        { state->deleteSong (song), "Stop DAW playback before deleting a song from DRAVLIN." },
        { state->deleteVersion (song, "full-mix"), "Stop DAW playback before deleting a version from DRAVLIN." },
    };

    for (const auto& refusal : refusals)
        EXPECT_EQ (refusal.result.getErrorMessage(), refusal.text);

    // Refusals leave the song folder in place, and the live pass is not interrupted.
    EXPECT_TRUE (fs::is_directory (song));
    EXPECT_GT (state->snapshot().capturingCount, 0u) << "the pass goes on";
}

TEST_F (StudioStateTest, ASongOpenInTheDawCannotBeDeletedEvenWhileNothingPlays)
{
    startState().setLibraryDirectory (juce::File (library.string()));
    // Speed 0 with a stop, then waiting on a gate that is never written: the bridge stays
    // connected with its song open but never plays.
    play ("speed 0; connect; stop; await " + (folder.path() / "never").string());
    const auto song = library / "Night (240517)";
    // Waits until the open song is the only live one, which is the precondition for the deletion
    // check below.
    ASSERT_TRUE (snapshotShows ([&] (const auto& s) { return s.liveSongDirectories == std::vector<fs::path> { song }; }));
    ASSERT_EQ (state->snapshot().capturingCount, 0u);

    EXPECT_EQ (state->deleteSong (song).getErrorMessage(),
               "This song is still open in your DAW. Close that project or remove its VORN DRAVLIN Bridge, then try again.");
    EXPECT_TRUE (fs::is_directory (song));
    // Renaming to the same name is accepted while the song is open, so only deletion is blocked.
    EXPECT_TRUE (state->renameSong (library / "Night (240517)", "Night").wasOk()) << "renaming an open song is allowed";
}

TEST_F (StudioStateTest, RenameDeleteAndVersionDeletionBringCaptureBackAfterEveryOutcome)
{
    const auto night = makeSongFolder (library, "Night (240517)", songHex);
    writeFile (night / "Mix" / "README.txt", "keep");
    // The upper-case .WAVE extension checks that version deletion matches WAV files regardless of
    // case, as the check after it expects.
    writeFile (night / "Mix" / "Dropped.WAVE", "RIFF");
    writeFile (night / "Master" / "00-TOLV Master.wav", "RIFF");
    makeSongFolder (library, "Dashed (240101)", otherHex);
    // The cloud id is stored dashed, upper case and with a CRLF ending; its delete marker must
    // still be named by the 32-digit lower-case form.
    writeFile (library / "Dashed (240101)" / ".tolv-zib-song-id", "00112233-4455-6677-8899-AABBCCDDEEFF\r\n");
    // An identity that is not 32 hex digits, and below an empty one; neither yields a delete
    // marker.
    makeSongFolder (library, "Edited (240101)", "my own id");
    makeSongFolder (library, "Empty (240101)", "");
    makeSongFolder (library, "Steered (240101)", "fedcba9876543210fedcba9876543210");
    // A cloud id that would point outside the library. It is not a valid id, so the marker falls
    // back to the folder's own identity.
    writeFile (library / "Steered (240101)" / ".tolv-zib-song-id", "../../../evil/0123456789abcdef01");
    startState().setLibraryDirectory (juce::File (library.string()));

    // Rename: a name the core refuses, then a good one.
    EXPECT_TRUE (state->renameSong (night, "   ").failed());
    expectCaptureRunning ("after a refused rename");
    // Spaces around the name are trimmed, so the folder becomes "Day (240517)" and the catalog
    // line says Day.
    ASSERT_TRUE (state->renameSong (night, "  Day  ").wasOk());
    const auto day = library / "Day (240517)";
    EXPECT_TRUE (fs::is_directory (day));
    EXPECT_NE (catalogText().find ("\t240517\tDay\t1\t" + day.string() + "\n"), std::string::npos);
    expectCaptureRunning ("after a rename");

    // Version deletion: every WAV of the folder goes with the copy capture keeps of the mix,
    // everything else stays.
    writeFile (day / "Mix" / "Latest Full Mix.wav", "RIFF");
    // Sidecar copies next to the mix, which the full-mix deletion must remove as well.
    writeFile (day / "Mix" / ".Latest Full Mix.wav.spare", "RIFF");
    writeFile (day / "Mix" / ".Latest Full Mix.wav.spare-render", "tolv-spare-render 1\n");
    // Only known version types are accepted; this one is rejected before anything is removed.
    EXPECT_EQ (state->deleteVersion (day, "stems").getErrorMessage(), "Unknown DRAVLIN version type.");
    ASSERT_TRUE (state->deleteVersion (day, "full-mix").wasOk());
    EXPECT_FALSE (fs::exists (day / "Mix" / "Latest Full Mix.wav"));
    EXPECT_FALSE (fs::exists (day / "Mix" / ".Latest Full Mix.wav.spare"));
    EXPECT_FALSE (fs::exists (day / "Mix" / ".Latest Full Mix.wav.spare-render"));
    EXPECT_FALSE (fs::exists (day / "Mix" / "Dropped.WAVE"));
    EXPECT_TRUE (fs::exists (day / "Mix" / "README.txt"));
    EXPECT_TRUE (fs::exists (day / "Master" / "00-TOLV Master.wav"));
    expectCaptureRunning ("after a version deletion");

    // Removing the Edit folder makes the latest-edits deletion fail while inspecting it, so
    // capture must also recover from a failed deletion.
    fs::remove_all (day / "Edit");
    const auto missing = state->deleteVersion (day, "latest-edits");
    EXPECT_NE (missing.getErrorMessage().indexOf ("Could not inspect version folder"), -1) << missing.getErrorMessage();
    expectCaptureRunning ("after a failed version deletion");

    // Song deletion: the marker is named only by a valid cloud id, else by a valid identity.
    const struct
    {
        const char* folderName;
        std::string marker;
    } deletions[] = {
        { "Day (240517)", songHex },
        { "Dashed (240101)", otherHex },
        { "Steered (240101)", "fedcba9876543210fedcba9876543210" },
        { "Edited (240101)", "" },
        { "Empty (240101)", "" },
    };

    // The restarted capture service briefly makes a write check folder of its own in the library.
    const auto entries = [&] {
        // Folders named with this prefix are left out of the count, so the transient check folder
        // made during a restart cannot change before or after.
        return std::count_if (fs::directory_iterator (library), fs::directory_iterator(), [] (const fs::directory_entry& e) {
            return ! e.path().filename().string().starts_with (".tolv-write-check-");
        });
    };

    for (const auto& deletion : deletions)
    {
        const auto before = entries();
        // Deletions run in array order, and each one removes its own folder from the library.
        ASSERT_TRUE (state->deleteSong (library / deletion.folderName).wasOk()) << deletion.folderName;
        EXPECT_FALSE (fs::exists (library / deletion.folderName));

        const auto marker = library / (".tolv-zib-delete-" + deletion.marker);
        // With no marker, the library must lose exactly the deleted folder and gain nothing.
        if (deletion.marker.empty())
            EXPECT_EQ (entries(), before - 1) << "no marker";
        else
        {
            // The marker's content is never read back; it names the id, dashed or not.
            auto content = readFile (marker);
            // Dashes are removed before comparing, so a marker holding either the dashed or the
            // plain form of the id matches.
            content.erase (std::remove (content.begin(), content.end(), '-'), content.end());
            EXPECT_EQ (content, deletion.marker + "\n") << deletion.folderName;
        }

        expectCaptureRunning (std::string ("after deleting ") + deletion.folderName);
    }

    // A folder that never existed fails, and capture still comes back afterwards.
    EXPECT_TRUE (state->deleteSong (library / "Gone (240101)").failed());
    expectCaptureRunning ("after a failed deletion");
    // All five songs are deleted, so the list must be empty before the pass below creates Night
    // again.
    EXPECT_TRUE (state->songs().empty());

    // And capture really works again: a pass played now is stored.
    playWhenConnected ("play 0 14400 3; stop; sleep 200");
    EXPECT_TRUE (pumpMessagesUntil ([this] { return hasActivity ("Pass accepted"); }));
    // The new song appears without a reload call, so the list follows stored passes on its own.
    EXPECT_TRUE (pumpMessagesUntil ([this] { return state->songs().size() == 1; })) << "the song list follows on its own";
}

TEST_F (StudioStateTest, TheCatalogFollowsSongsCapturedWithoutAWindow)
{
    startState().setLibraryDirectory (juce::File (library.string()));
    // Setting a library writes the catalog right away, even when the library is empty.
    EXPECT_EQ (catalogText(), "") << "an empty library gives an empty catalog";
    EXPECT_TRUE (fs::exists (tolv::app::songIdentityCatalogFile()));

    playWhenConnected ("play 0 14400 3; stop; sleep 200");
    const auto line = songHex + "\t240517\tNight\t1\t" + (library / "Night (240517)").string() + "\n";
    // The catalog is rewritten once the pass creates the song, with no window or explicit reload
    // involved.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return catalogText() == line; })) << catalogText();
}

TEST_F (StudioStateTest, TheSongListFollowsChangesMadeByHandAtTheNextLook)
{
    makeSongFolder (library, "Night (240517)", songHex, false);
    startState().setLibraryDirectory (juce::File (library.string()));
    expectCaptureRunning ("at the start");
    // One look first, so the list starts from the library as it was made, without audio.
    StudioStateTestAccess::checkSongList (*state);

    // Searches a fresh reference to the list on every call. The pointer it returns is only used
    // before the next list update.
    const auto listed = [this] (const std::string& folderName) -> const tolv::studio::SongEntry*
    {
        const auto& songs = state->songs();
        const auto found = std::find_if (songs.begin(), songs.end(), [&] (const auto& song) { return song.directory.filename() == folderName; });
        return found == songs.end() ? nullptr : &*found;
    };
    ASSERT_NE (listed ("Night (240517)"), nullptr);
    EXPECT_FALSE (listed ("Night (240517)")->hasAudio);

    struct Step
    {
        const char* what;
        std::function<void()> change;
        std::function<bool()> shown;
    };

    // Steps run in order and depend on each other: Day must exist before it is marked abandoned,
    // and Night is removed last.
    const Step steps[] = {
        { "a master dropped into a song", [&] { writeFile (library / "Night (240517)" / "Master" / "take.wav", "RIFF"); },
          [&] { return listed ("Night (240517)") != nullptr && listed ("Night (240517)")->hasAudio; } },
        { "a song folder made", [&] { makeSongFolder (library, "Day (240518)", otherHex); },
          [&] { return listed ("Day (240518)") != nullptr; } },
        { "a song given up", [&] { writeFile (library / "Day (240518)" / ".tolv-provisional-abandoned", "1\n"); },
          [&] { return listed ("Day (240518)") == nullptr; } },
        { "a song folder removed", [&] { fs::remove_all (library / "Night (240517)"); },
          [&] { return listed ("Night (240517)") == nullptr; } },
    };

    // One look at the library each, well within the period of the full listing.
    for (const auto& step : steps)
    {
        step.change();
        // A single look per step must pick up the change, without waiting for a full listing.
        StudioStateTestAccess::checkSongList (*state);
        EXPECT_TRUE (step.shown()) << step.what;
    }
}

TEST_F (StudioStateTest, ALibraryWithABrokenSongFolderStillCapturesIntoTheOthers)
{
    // A song whose "Mix" is a file cannot be set up; its own bridge gets nothing, the others all.
    const auto broken = library / "Broken (240517)";
    // The broken song has an identity file, but its Mix is a regular file, so its folder cannot be
    // set up.
    writeFile (broken / ".tolv-song-id", otherHex + "\n");
    writeFile (broken / "Mix", "a file where a folder belongs");
    startState().setLibraryDirectory (juce::File (library.string()));
    ASSERT_TRUE (state->hasLibrary());
    // The broken folder is not reported as a capture problem when the library is chosen.
    EXPECT_TRUE (state->captureProblem().isEmpty());

    // This player publishes the broken song and is not gated, so it may play before or during the
    // Night pass.
    play ("speed 8; connect; play 0 14400 5; stop; sleep 200", otherHex);
    playWhenConnected ("play 0 14400 3; stop; sleep 200");
    EXPECT_TRUE (pumpMessagesUntil ([this] { return hasActivity ("Pass accepted"); }));
    EXPECT_TRUE (fs::exists (library / "Night (240517)" / "Mix" / "Latest Full Mix.wav"));
    // The broken song's Mix file is left untouched instead of being replaced.
    EXPECT_TRUE (fs::is_regular_file (broken / "Mix"));
    EXPECT_TRUE (state->snapshot().running);
}

TEST_F (StudioStateTest, CaptureThatCannotRunLeavesEveryOperationWorking)
{
    makeSongFolder (library, "Night (240517)", songHex);
    startState().setLibraryDirectory (juce::File (library.string()));
    // Once the service has started up (it makes and removes a folder in the library as it starts).
    expectCaptureRunning ("before the library goes");
    // The library is removed while the service is running, and every call below must fail or do
    // nothing without throwing.
    fs::remove_all (library);

    EXPECT_TRUE (state->renameSong (library / "Night (240517)", "Day").failed());
    EXPECT_TRUE (state->deleteSong (library / "Night (240517)").failed());
    EXPECT_TRUE (state->deleteVersion (library / "Night (240517)", "master").failed());
    state->setPaused (true);
    state->resetLatestEdits();
    state->reloadSongs();
    // These calls look at the library again and find it gone, so capture is not started.
    EXPECT_FALSE (state->hasLibrary()) << "a library that is gone starts no capture";

    fs::create_directories (library);
    // Setting the same path again once the folder exists restarts capture there.
    state->setLibraryDirectory (juce::File (library.string()));
    expectCaptureRunning ("once the library is back");
    EXPECT_TRUE (state->captureProblem().isEmpty());
}

TEST_F (StudioStateTest, ALibraryFolderMissingAtStartIsWaitedForAndCapturedIntoOnceItIsBack)
{
    startState().setLibraryDirectory (juce::File (library.string()));
    const auto restartWithoutTheFolder = [this]
    {
        // The old state is destroyed first, so it saves the library choice before the folder
        // disappears.
        state.reset();
        fs::remove_all (library);
        startState();
    };

    restartWithoutTheFolder();
    EXPECT_FALSE (state->hasLibrary());
    EXPECT_EQ (state->libraryDirectory().getFullPathName().toStdString(), library.string()) << "the choice is kept";
    // The message names the folder, says capture starts once the folder is back, and ends with the
    // system's reason in parentheses.
    EXPECT_EQ (state->captureProblem().toStdString(),
               "The library folder " + library.string() + " is not available. DRAVLIN starts capturing as soon as it is "
               "back; connect its drive or choose another folder. (No such file or directory)");

    // The state looks again on its own: capture starts without a restart, and a pass is stored.
    fs::create_directories (library);
    // No call is made here: the state notices the folder on its own while messages are pumped.
    ASSERT_TRUE (pumpMessagesUntil ([this] { return state->hasLibrary(); }));
    EXPECT_TRUE (state->captureProblem().isEmpty());
    playWhenConnected ("play 0 14400 3; stop; sleep 200");
    EXPECT_TRUE (pumpMessagesUntil ([this] { return hasActivity ("Pass accepted"); }));

    // REFRESH looks at once.
    restartWithoutTheFolder();
    ASSERT_FALSE (state->hasLibrary());
    fs::create_directories (library);
    // refreshLibrary looks at once, so hasLibrary is true immediately, without pumping messages.
    state->refreshLibrary();
    EXPECT_TRUE (state->hasLibrary());
    EXPECT_TRUE (state->captureProblem().isEmpty());
}

TEST_F (StudioStateTest, AnUnwritableLibraryIsSaidAtOnceAndItsProblemClearsWithTheNextStoredPass)
{
    UnwritableFolder locked (library);
    // An empty reason means this file system ignores the lock, so the test cannot show the problem
    // and is skipped.
    const auto reason = locked.refusal();
    if (reason.empty())
        GTEST_SKIP() << "this file system lets the process create folders whatever their attributes and permissions";

    // Choosing the folder says so in plain words, and the choice is kept.
    startState().setLibraryDirectory (juce::File (library.string()));
    // The library is accepted even though it cannot be written to, and its problem is shown in the
    // snapshot.
    EXPECT_TRUE (state->hasLibrary());
    const auto unwritable = "DRAVLIN cannot create song folders in " + library.string()
                          + ", so new songs will not be captured. Allow writing to this folder or choose another one. ("
                          + reason + ")";
    EXPECT_TRUE (snapshotShows ([&] (const auto& s) { return s.errorMessage == unwritable; })) << state->snapshot().errorMessage;
    EXPECT_TRUE (hasActivity ("Library not writable"));

    // A new song that plays now cannot be set up, and says why.
    play ("speed 8; connect; await " + (folder.path() / "go").string() + "; play 0 14400 3; stop; sleep 200");
    const auto notCaptured = "Night (240517) cannot be captured: DRAVLIN could not create or write its song folder. "
                             "Allow writing to the library folder or choose another one. (" + reason + ")";
    EXPECT_TRUE (snapshotShows ([&] (const auto& s) { return s.errorMessage == notCaptured; })) << state->snapshot().errorMessage;

    // Writable again: the song is set up at the next discovery, and its stored pass clears the problem.
    locked.release();
    // Once writing is allowed, the song is set up at the next discovery and its bridge connects.
    ASSERT_TRUE (pumpMessagesUntil ([this] { return hasActivity ("Bridge connected"); }));
    // The problem stays until a pass is actually stored, not merely until the folder becomes
    // writable.
    EXPECT_FALSE (state->snapshot().errorMessage.empty()) << "nothing is stored yet";
    writeFile (folder.path() / "go", "");
    ASSERT_TRUE (pumpMessagesUntil ([this] { return hasActivity ("Pass accepted"); }));
    EXPECT_TRUE (snapshotShows ([] (const auto& s) { return s.errorMessage.empty(); })) << state->snapshot().errorMessage;
}

/** Counts the capture services that start on a library: each one, as it starts, makes and
    removes a folder there to learn whether song folders can be created. */
class CaptureStartCounter
{
public:
    // The descriptor is non-blocking, so starts() never waits for new events. It is closed on
    // exec, so player processes do not inherit it.
    explicit CaptureStartCounter (const fs::path& library) : descriptor (::inotify_init1 (IN_NONBLOCK | IN_CLOEXEC))
    {
        ::inotify_add_watch (descriptor, library.c_str(), IN_CREATE | IN_ONLYDIR);
    }

    ~CaptureStartCounter() { ::close (descriptor); }

    // Drains every queued event and adds each matching folder creation to a running total, so
    // later calls return the total since construction. Events not yet queued when it reads are
    // counted by a later call only.
    int starts()
    {
        alignas (inotify_event) char buffer[64 * 1024];
        // A non-blocking read returns -1 once the queue is empty, which ends the loop.
        for (ssize_t length; (length = ::read (descriptor, buffer, sizeof (buffer))) > 0;)
            for (auto* at = buffer; at < buffer + length;)
            {
                const auto* event = reinterpret_cast<const inotify_event*> (at);
                // Only folders whose names start with the write-check prefix count as starts;
                // other creations in the library are ignored.
                if ((event->mask & IN_ISDIR) != 0 && event->len > 0 && std::string_view (event->name).starts_with (".tolv-write-check-"))
                    ++counted;
                // Each event occupies its header plus len bytes of name, which is how the next
                // event is found in the buffer.
                at += sizeof (inotify_event) + event->len;
            }
        return counted;
    }

private:
    // The inotify descriptor, created in the constructor and closed in the destructor.
    int descriptor;
    // The running total of starts seen so far.
    int counted = 0;
};

TEST_F (StudioStateTest, DeletingManySongsStopsAndStartsCaptureOnceWithEachSongsOwnOutcome)
{
    std::vector<fs::path> songs;
    for (int i = 0; i < 1000; ++i)
    {
        char identity[33];
        // "5a" plus thirty zero-padded hex digits gives a 32-digit identity; for song 105 that is
        // "5a", 28 zeros and "69". The 33-byte buffer leaves room for the terminator.
        std::snprintf (identity, sizeof (identity), "5a%030x", i);
        songs.push_back (makeSongFolder (library, "Song " + std::to_string (i) + " (240101)", identity));
    }

    startState().setLibraryDirectory (juce::File (library.string()));
    // As in the open-song test, this player keeps Night open in the DAW without ever playing.
    play ("speed 0; connect; stop; await " + (folder.path() / "never").string());
    const auto open = library / "Night (240517)";
    ASSERT_TRUE (snapshotShows ([&] (const auto& s) { return s.liveSongDirectories == std::vector<fs::path> { open }; }));

    // Fifty songs, one of them gone by hand already, and the song that is open in the DAW.
    std::vector<fs::path> selection (songs.begin() + 100, songs.begin() + 150);
    fs::remove_all (selection[7]);
    // The open song is appended last, so its result is the 51st and is checked through
    // results.back().
    selection.push_back (open);

    // Created just before the batch deletion, so only restarts caused by it are counted.
    CaptureStartCounter counter (library);
    const auto results = state->deleteSongs (selection);
    // Waits for the restarted service to finish start-up, so its write-check folder has already
    // been created when the counter is read.
    ASSERT_TRUE (snapshotShows ([] (const auto& s) { return s.running && s.storage.availableBytes != 0; }));
    EXPECT_EQ (counter.starts(), 1) << "capture stopped and started once for the whole selection";

    ASSERT_EQ (results.size(), selection.size());
    for (std::size_t i = 0; i < 50; ++i)
    {
        if (i == 7)
        {
            EXPECT_EQ (results[i].getErrorMessage(), "The selected DRAVLIN song is unavailable");
            continue;
        }

        EXPECT_TRUE (results[i].wasOk()) << selection[i] << ": " << results[i].getErrorMessage();
        EXPECT_FALSE (fs::exists (selection[i]));
        char identity[33];
        // Rebuilds each song's identity from its index so that its delete marker can be found.
        std::snprintf (identity, sizeof (identity), "5a%030x", static_cast<int> (100 + i));
        EXPECT_TRUE (fs::is_regular_file (library / (".tolv-zib-delete-" + std::string (identity))));
    }
    EXPECT_EQ (results.back().getErrorMessage(),
               "This song is still open in your DAW. Close that project or remove its VORN DRAVLIN Bridge, then try again.");
    EXPECT_TRUE (fs::is_directory (open));
    // Of 1000 songs, 49 are deleted and one was removed by hand, leaving 950; Night, still open,
    // makes 951.
    EXPECT_EQ (state->songs().size(), 951u) << "950 songs and the one open in the DAW";
}

} // namespace
