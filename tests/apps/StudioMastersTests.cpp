// The window's actions on masters, versions, the file manager and listen alerts, and the CHECK
// UPDATES cycle, as users meet them: the window on a display of the test's own, its real message
// boxes, file chooser and menu, a real library, the project's local cloud and update services.

#include "CloudServerFixture.h"
#include "Palette.h"
#include "StudioDialogFixture.h"
#include "TakeTestSupport.h"
#include "UpdatePromptComponent.h"
#include "UpdateServerFixture.h"
#include "WindowTestSupport.h"
#include "XdgOpenRecorder.h"
#include "ZibConnectionKey.h"

#include <ctime>

namespace
{

using namespace tolv::app::test;
using tolv::studio::test::readFile;
using Take = StudioComponent::Take;
namespace fs = std::filesystem;

// Replies of the update service: the running build, and a newer one.
const char* const release18 = R"({"product":"tolv","latestVersion":"0.1.0","latestBuild":18,"downloadUrl":"https://example.com/d"})";
// Differs from release18 only in latestBuild, so the NewerBuild and SameBuild cases differ by the
// build number alone. Both carry the download address that the failed-open test expects to see
// quoted in its box.
const char* const release19 = R"({"product":"tolv","latestVersion":"0.1.0","latestBuild":19,"downloadUrl":"https://example.com/d"})";

/** Today's date as the studio names new songs, worked out here from the C library. */
std::string todayYymmdd()
{
    // Uses the local calendar day, which is the day the test compares against the folder names the
    // studio creates during the same run.
    const auto now = std::time (nullptr);
    std::tm local {};
    ::localtime_r (&now, &local);
    // "%y%m%d" gives six digits, so with the terminator a buffer of 8 leaves room to spare.
    char text[8] {};
    std::strftime (text, sizeof text, "%y%m%d", &local);
    return text;
}

// Turns pairs of hex digits into bytes; for example "4a" becomes 74. Because the loop needs i + 1
// < size, a trailing odd digit is dropped, so 32 digits give 16 bytes. Callers check the text with
// isSongIdentityText first, since std::stoi throws on a pair that is not hex.
std::vector<std::uint8_t> bytesOfHex (const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back (static_cast<std::uint8_t> (std::stoi (hex.substr (i, 2), nullptr, 16)));
    return bytes;
}

// Adds the master-import flows on top of the dialog fixture: it picks files from a Downloads
// folder outside the library, answers the Add master questions, and reads the result boxes.
class StudioMastersTest : public StudioDialogTest
{
protected:
    /** A WAV outside the library, the file a user picks. */
    fs::path sourceWave (const std::string& name, float value)
    {
        // Different values give files with different contents, so a later comparison with readFile
        // can tell which master ended up in the song.
        const auto file = folder.path() / "Downloads" / name;
        writeWave (file, 0.5, value);
        return file;
    }

    /** ADD MASTER, "New song", the name typed into the prompt, "Choose master". */
    void startNewSong (const juce::String& typedName)
    {
        // The question box must show this exact wording before "New song" is pressed. A fatal
        // assertion here ends only this helper, not the calling test.
        auto* question = pressFor ("addMasterButton", "Add master");
        ASSERT_NE (question, nullptr);
        EXPECT_EQ (messageOf (*question), "Is this master for a new song, or should it update the song currently shown in DRAVLIN?");
        ASSERT_TRUE (answerAlert (*question, "New song"));

        auto* prompt = waitForAlert ("New song");
        ASSERT_NE (prompt, nullptr);
        EXPECT_EQ (messageOf (*prompt), "Name the song before choosing its master WAV.");
        ASSERT_NE (prompt->getTextEditor ("songTitle"), nullptr);
        // Whatever is typed, spaces included, goes to the studio unchanged, so trimming and
        // blank-name refusal are left to the window.
        prompt->getTextEditor ("songTitle")->setText (typedName);
        ASSERT_TRUE (answerAlert (*prompt, "Choose master"));
    }

    /** Shows the window on its first song, then ADD MASTER and "Update current". */
    void updateShownSong()
    {
        // refresh runs after show so that songs written to disk before the window opened are
        // picked up, and the first one becomes the current song that "Update current" refers to.
        show();
        refresh();
        auto* question = pressFor ("addMasterButton", "Add master");
        ASSERT_NE (question, nullptr);
        // Callers wrap this helper in ASSERT_NO_FATAL_FAILURE, so a missing or unanswerable
        // question stops the test before the chooser is awaited.
        ASSERT_TRUE (answerAlert (*question, "Update current"));
    }

    /** The result box's message; the box is closed with OK. */
    juce::String resultMessage (const juce::String& title)
    {
        auto* result = waitForAlert (title);
        // When the box never appears, a descriptive text is returned instead of the message. The
        // caller's EXPECT_EQ then fails and names the missing title rather than dereferencing
        // null.
        if (result == nullptr)
            return "no message box \"" + title + "\"";
        const auto message = messageOf (*result);
        answerAlert (*result, "OK");
        return message;
    }

    // Song folders sit directly under the library and are named by title plus date suffix, as the
    // tests below spell out.
    fs::path songFolderNamed (const std::string& name) const { return library / name; }
};

TEST_F (StudioMastersTest, NewSongMastersGetARandomIdentityAndADatedFolderOfTheirOwn)
{
    show();
    const auto wave = sourceWave ("mixdown.wav", 0.25f);
    const auto date = todayYymmdd();
    std::vector<std::string> identities;

    // Both passes use the same name and the same file on the same day, so the second import
    // collides with the first folder's name.
    for (int import = 0; import < 2; ++import)
    {
        // The padding around the name must be gone from the chooser title and the result message.
        startNewSong ("  Night Drive  ");
        EXPECT_EQ (chooseFile (wave), "Choose the master WAV for Night Drive");
        EXPECT_EQ (resultMessage ("New song added"), "Night Drive was created and will appear in ORBALIN automatically.");
    }

    // The second song of the same name and day gets the numeric suffix.
    for (const auto& name : { "Night Drive (" + date + ")", "Night Drive (" + date + ") 2" })
    {
        // The first import gets "(yymmdd)" and the colliding one appends " 2". Both hold an
        // identity file and a byte-for-byte copy of the chosen WAV.
        const auto song = songFolderNamed (name);
        ASSERT_TRUE (fs::is_regular_file (song / ".tolv-song-id")) << name;
        EXPECT_EQ (readFile (song / "Master" / "00-TOLV Master.wav"), readFile (wave)) << name;

        // Only the first 32 characters are taken, because the identity file may end in a newline,
        // as the hand-made one in the folder test does.
        const auto identity = readFile (song / ".tolv-song-id").substr (0, 32);
        ASSERT_TRUE (tolv::studio::isSongIdentityText (identity)) << identity;
        const auto id = bytesOfHex (identity);
        // These are the random-UUID version and variant fields. The high nibble of byte 6 must be
        // 4, so a byte of 0x4c passes, and the top two bits of byte 8 must be binary 10.
        EXPECT_EQ (id[6] >> 4, 4) << identity;
        EXPECT_EQ (id[8] >> 6, 2) << identity;
        identities.push_back (identity);
    }
    // Two imports under the same name still get distinct random identities.
    EXPECT_NE (identities[0], identities[1]);
}

TEST_F (StudioMastersTest, ABlankSongNameIsRefusedAndOpensNoChooser)
{
    show();
    // The prompt is answered with spaces only, which the window must treat as empty after
    // trimming.
    startNewSong ("   ");

    auto* refusal = waitForAlert ("Song name needed");
    ASSERT_NE (refusal, nullptr);
    EXPECT_EQ (messageOf (*refusal), "Enter a name before adding the master.");
    // chooserIsOpen drains the message queue first, so a chooser that was posted asynchronously
    // would still be counted.
    EXPECT_FALSE (chooserIsOpen());
    // A refused name creates no song folder at all.
    EXPECT_TRUE (tolv::studio::listSongs (library).empty());
}

TEST_F (StudioMastersTest, AMasterForTheShownSongReplacesItsMaster)
{
    const auto song = makeSong ("Harbour Lights", 0x21);
    // The old master is written with a different value from the chosen file, so the byte
    // comparison below proves it was replaced.
    writeWave (song / "Master" / "00-TOLV Master.wav", 0.5, 0.1f);
    const auto wave = sourceWave ("final master.wav", 0.5f);
    ASSERT_NO_FATAL_FAILURE (updateShownSong());
    EXPECT_EQ (chooseFile (wave), "Choose the master WAV for Harbour Lights");
    EXPECT_EQ (resultMessage ("Master added"), "Harbour Lights will update in ORBALIN automatically.");

    EXPECT_EQ (readFile (song / "Master" / "00-TOLV Master.wav"), readFile (wave));
    // Updating replaces the file inside the existing song and creates no second folder.
    EXPECT_EQ (tolv::studio::listSongs (library).size(), 1u);
}

// The window shows the new master as soon as the import says it is done: the box's news and the
// waveform behind it agree.
TEST_F (StudioMastersTest, AnUpdatedMasterShowsItsOwnWaveformAtOnce)
{
    const auto song = makeSong ("Harbour Lights", 0x21);
    constexpr double rate = 8000.0;
    // The old master sounds in its first half, the new one in its second; the new one is longer.
    writeWave (song / "Master" / "00-TOLV Master.wav", 2.0, rate, [] (int, int i) { return i < 8000 ? (i % 2 == 0 ? 0.8f : -0.8f) : 0.0f; });
    const auto wave = folder.path() / "Downloads" / "later master.wav";
    // Over 3 s, sound starts at sample 12000, that is 1.5 s in, so the new file is silent exactly
    // where the old one sounded.
    writeWave (wave, 3.0, rate, [] (int, int i) { return i >= 12000 ? (i % 2 == 0 ? 0.8f : -0.8f) : 0.0f; });
    ASSERT_NO_FATAL_FAILURE (updateShownSong());
    // Before the choice the state still reports the old master's 2 s length.
    ASSERT_DOUBLE_EQ (component->takeState (Take::master).lengthSeconds, 2.0);
    ASSERT_EQ (chooseFile (wave), "Choose the master WAV for Harbour Lights");

    auto* box = waitForAlert ("Master added");
    ASSERT_NE (box, nullptr);
    // The length is read while the box is still up, so the import must have updated the window's
    // state before it announced success.
    EXPECT_DOUBLE_EQ (component->takeState (Take::master).lengthSeconds, 3.0) << "the window knows the new master when the box says so";
    ASSERT_TRUE (answerAlert (*box, "OK"));

    // Drawn from the new file: flat where the new master is silent, bars where it sounds.
    auto& thumbnail = *component->takeState (Take::master).thumbnail;
    // The threshold 2.9 lies between the old 2 s and the new 3 s, so a thumbnail still holding the
    // old file never satisfies the wait.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return thumbnail.isFullyLoaded() && thumbnail.getTotalLength() > 2.9; }));
    const auto area = component->takeTimeline (Take::master).getScreenBounds();
    // This is the vertical centre of the timeline once 4 pixels are taken off the top and the
    // bottom. For example, with y = 500 and height 108 it gives 500 + 4 + 50 = 554.
    const auto middle = area.getY() + 4 + (area.getHeight() - 8) / 2;
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots/master-updated.png");
    file.getParentDirectory().createDirectory();

    // The row's own background, worked out from the palette: the screen may show the closed box
    // over the row for a while, and a reference read from it would judge that frame.
    ASSERT_EQ (toggledTake(), static_cast<int> (Take::master)) << "the song's only take is chosen";
    // Toggled rows carry a faint tint of the master colour over the panel colour, which is why the
    // toggled take is asserted just above.
    const auto background = Palette::panel.overlaidWith (Palette::masterColour.withAlpha (0.07f));
    juce::Image screen;
    // Counts pixels in a 150 by 14 strip starting 20 pixels above the centre line that differ from
    // the row background by more than a tolerance of 12.
    const auto marked = [&] (int x) {
        return countPixels (screen.getClippedImage ({ x, middle - 20, 150, 14 }), [&] (juce::Colour c) { return ! near (c, background, 12); });
    };
    // The strip starts 170 pixels from the right edge and so ends 20 pixels short of it, well
    // inside the new master's sounding second half.
    const auto sounding = area.getX() + area.getWidth() - 170;
    // Near the left edge the new master is silent but the old one sounded, so bars here would mean
    // the old file was drawn.
    const auto silent = area.getX() + 20;
    EXPECT_TRUE (pumpMessagesUntil ([&] {
        // Each poll repaints and shoots again, so frames that still show the closing box are
        // retried instead of judged.
        component->repaint();
        screen = screenshot (file);
        return screen.isValid() && marked (sounding) > 300 && marked (silent) == 0;
    })) << "the screen never showed the new master's waveform";
    EXPECT_GT (marked (sounding), 300) << "bars where the new master sounds";
    EXPECT_EQ (marked (silent), 0) << "nothing where it is silent";
}

// A file named ".wav" that holds no readable audio never replaces the master, and makes no song.
struct RefusedMaster
{
    // Used as the test-name suffix by the instantiation below.
    const char* name;
    // Maps the bytes of a valid WAV to the bytes written into the chosen ".wav" file.
    std::function<std::string (const std::string&)> fromGoodWave;
};

class StudioRefusedMaster : public StudioMastersTest, public ::testing::WithParamInterface<RefusedMaster>
{
};

TEST_P (StudioRefusedMaster, IsRefusedWithItsReasonAndReplacesNothing)
{
    const auto song = makeSong ("Harbour Lights", 0x21);
    const auto master = song / "Master" / "00-TOLV Master.wav";
    writeWave (master, 0.5, 0.1f);
    const auto good = readFile (master);
    const auto chosen = folder.path() / "Downloads" / "garbage.wav";
    // The good WAV is written first, then transformed, so each case starts from a real file of the
    // same format.
    tolv::studio::test::writeFile (chosen, GetParam().fromGoodWave (readFile (sourceWave ("good.wav", 0.5f))));

    ASSERT_NO_FATAL_FAILURE (updateShownSong());
    ASSERT_EQ (chooseFile (chosen), "Choose the master WAV for Harbour Lights");
    // The refusal wording is the same whatever is wrong with the file.
    EXPECT_EQ (resultMessage ("Could not add master"), "The selected master is not a readable WAV file");
    EXPECT_EQ (readFile (master), good) << "the good master stays";

    // The same unreadable file is then tried through the new-song flow.
    startNewSong ("Night Drive");
    ASSERT_EQ (chooseFile (chosen), "Choose the master WAV for Night Drive");
    EXPECT_EQ (resultMessage ("Could not add master"), "The selected master is not a readable WAV file");
    // Only Harbour Lights remains, so a refused new song leaves no folder behind.
    EXPECT_EQ (tolv::studio::listSongs (library).size(), 1u) << "no song for it";
}

INSTANTIATE_TEST_SUITE_P (
    Files, StudioRefusedMaster,
    ::testing::Values (RefusedMaster { "RandomBytes",
                                       [] (const std::string&) {
                                           // 200 KiB of bytes from a shift-and-xor generator with
                                           // a fixed non-zero seed. The content is the same on
                                           // every run, and the generator never reaches the
                                           // all-zero state that would stop it.
                                           std::string bytes (200 * 1024, '\0');
                                           std::uint32_t x = 2463534242u;
                                           for (auto& byte : bytes)
                                           {
                                               x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                                               byte = static_cast<char> (x & 0xffu);
                                           }
                                           return bytes;
                                       } },
                       RefusedMaster { "FirstThousandBytes", [] (const std::string& wave) { return wave.substr (0, 1000); } }),
    [] (const auto& param) { return std::string (param.param.name); });

TEST_F (StudioMastersTest, AMasterForASongRenamedWhileTheChooserWasOpenFailsAndRecreatesNothing)
{
    const auto song = makeSong ("Harbour Lights", 0x21);
    const auto wave = sourceWave ("final master.wav", 0.5f);
    ASSERT_NO_FATAL_FAILURE (updateShownSong());
    // The rename happens while the chooser is open, after the window has recorded which song it
    // will update, so the chooser title still carries the old name.
    fs::rename (song, library / "Harbour (240517)");
    EXPECT_EQ (chooseFile (wave), "Choose the master WAV for Harbour Lights");

    EXPECT_EQ (resultMessage ("Could not add master"), "The selected DRAVLIN song is unavailable");
    // The import must not recreate the vanished folder under its old name.
    EXPECT_FALSE (fs::exists (song));
    // Nor may it follow the rename and put the master into the renamed folder.
    EXPECT_FALSE (fs::exists (library / "Harbour (240517)" / "Master" / "00-TOLV Master.wav"));
}

// CHANGE with the desktop's folder chooser (a stand-in zenity first on PATH) on a folder whose name
// is not UTF-8. Stored, it would come back as another name, and the next start would look for a
// folder that does not exist. The framework reads the chooser's answer as Latin-1 where it is not
// UTF-8 (0xE9 becomes "é", a folder that is not there) and its own chooser keeps Open disabled for
// such a name: the pick is refused in a message box, and capture goes on in the library.
TEST_F (StudioMastersTest, ChangingToAFolderWhoseNameTheSettingsCannotKeepIsRefused)
{
    const auto standIn = folder.path() / "desktop-chooser";
    // The name holds a single byte that is not valid UTF-8, which is the case described above.
    const auto chosen = folder.path() / "Elsewhere" / "l\xe9 Songs";
    fs::create_directories (chosen);
    tolv::studio::test::writeFile (standIn / "answer", chosen.string() + "\n");
    tolv::studio::test::writeFile (standIn / "zenity", "#!/bin/sh\ncat \"$(dirname \"$0\")/answer\"\n");
    // Gives the owner read, write and execute rights so the script can run as a program.
    fs::permissions (standIn / "zenity", fs::perms::owner_all);
    ScopedEnvironment path ("PATH", standIn.string() + ":" + std::getenv ("PATH"));
    if (! juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "this process looked for the desktop's chooser before the stand-in was there";

    show();
    // The working directory is kept, because the screenshots below are written relative to it.
    const auto working = fs::current_path();
    button ("libraryButton").triggerClick();
    auto* refusal = waitForAlert ("Library not changed");
    ASSERT_NE (refusal, nullptr);
    fs::current_path (working);  // the framework's desktop chooser moves it (where the screenshot goes)
    EXPECT_EQ (refusal->getAlertType(), juce::MessageBoxIconType::WarningIcon);
    // The message quotes the name as the framework read it, Latin-1 turned into UTF-8. That path
    // does not exist, hence "No such file or directory".
    EXPECT_EQ (messageOf (*refusal).toStdString(),
               "The folder \"" + folder.path().string() + "/Elsewhere/l\xc3\xa9 Songs\" cannot be the library: No such file or "
               "directory. Choose it again; if its name is not UTF-8 text, rename it first.");
    expectDrawnWhole (*refusal, "library-not-changed");
    answerAlert (*refusal, "OK");
    // Both the live directory and the saved snapshot must still point at the original library.
    EXPECT_EQ (state->libraryDirectory().getFullPathName().toStdString(), library.string());
    EXPECT_EQ (state->snapshot().libraryDirectory, library);
}

TEST_F (StudioMastersTest, UpdatingWithoutASongAsksForOne)
{
    show();
    auto* question = pressFor ("addMasterButton", "Add master");
    ASSERT_NE (question, nullptr);
    // The library is empty here, so there is no current song to update.
    ASSERT_TRUE (answerAlert (*question, "Update current"));
    EXPECT_EQ (resultMessage ("No current song"), "Choose a song first, then try Add Master again.");
    // No chooser opens when there is no song to attach a master to.
    EXPECT_FALSE (chooserIsOpen());
}

TEST_F (StudioMastersTest, ShowInFolderOpensTheTakesFolderWithoutAShell)
{
    // The folder name holds shell command substitution and backticks. If the path ever went
    // through a shell, a file named pwned would appear in the working directory.
    const auto song = library / "Odd $(touch pwned) `name` (240517)";
    // The song is made by hand, with a 32-character identity line, so that the odd name is used
    // exactly as written.
    tolv::studio::test::writeFile (song / ".tolv-song-id", std::string (32, 'a') + "\n");
    writeWave (song / "Mix" / "Latest Full Mix.wav", 0.5, 0.2f);
    XdgOpenRecorder recorder { folder.path() };
    show();
    refresh();

    ASSERT_TRUE (button ("revealButton").isEnabled());
    EXPECT_EQ (button ("revealButton").getButtonText(), "SHOW IN FOLDER") << "this desktop's words";
    button ("revealButton").triggerClick();
    const fs::path records = std::getenv ("XDG_OPEN_RECORDS");
    // The records folder named by XDG_OPEN_RECORDS gains an entry once the launch has been
    // recorded.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return ! fs::is_empty (records); }));
    const auto launches = recorder.waitForLaunches (1);
    ASSERT_EQ (launches.size(), 1u);
    // Exactly one argument is expected, the Mix folder path as a single argv entry with no quoting
    // added.
    ASSERT_EQ (launches[0].arguments.size(), 1u);
    EXPECT_EQ (fs::path (launches[0].arguments[0]), song / "Mix");
    EXPECT_FALSE (fs::exists (fs::current_path() / "pwned"));
}

TEST_F (StudioMastersTest, AFolderTheDesktopCannotShowIsReportedInABox)
{
    const auto song = makeSong ("Harbour Lights", 0x21);
    writeWave (tolv::studio::latestFullMixPath (song), 0.5, 0.2f);
    XdgOpenRecorder recorder { folder.path() };
    // The recorded launch exits with this status, and the window's message must quote it with its
    // meaning.
    ScopedEnvironment noHandler ("XDG_OPEN_STATUS", "3");
    show();
    refresh();

    button ("revealButton").triggerClick();
    auto* box = waitForAlert ("Could not show the folder");
    ASSERT_NE (box, nullptr);
    EXPECT_EQ (messageOf (*box), juce::String ((song / "Mix").string())
                                     + "\n\nNo program to open it is set up on this desktop (xdg-open status 3).");
    expectDrawnWhole (*box, "reveal-failed");
    // The launch is still attempted once; only its outcome is a failure.
    EXPECT_EQ (recorder.waitForLaunches (1).size(), 1u);
    ASSERT_TRUE (answerAlert (*box, "OK"));
}

TEST_F (StudioMastersTest, ADownloadAddressTheDesktopCannotOpenIsReportedOnTheWindow)
{
    // A newer build in the reply, so the update prompt with its download button opens.
    tolv::testing::LocalUpdateServer server ({ 200, release19, 0 });
    ScopedEnvironment address ("TOLV_UPDATE_SERVICE_URL", server.baseUrl().c_str());
    XdgOpenRecorder recorder { folder.path() };
    ScopedEnvironment failing ("XDG_OPEN_STATUS", "4");
    show();

    button ("checkUpdatesButton").triggerClick();
    juce::DialogWindow* prompt = nullptr;
    // The update prompt is a DialogWindow and not an AlertWindow, so it is looked for separately.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return (prompt = findWindow<juce::DialogWindow>()) != nullptr && prompt->isShowing(); }));
    buttonIn (*prompt, "DOWNLOAD UPDATE")->triggerClick();

    auto* box = waitForAlert ("Could not open the address");
    ASSERT_NE (box, nullptr);
    expectDrawnWhole (*box, "open-address-failed");
    EXPECT_EQ (messageOf (*box), "https://example.com/d\n\nThe program that should open it reported a failure (xdg-open status 4).");
    // The prompt closes even though opening the address failed.
    EXPECT_EQ (findWindow<juce::DialogWindow>(), nullptr) << "the prompt closed";
    ASSERT_TRUE (answerAlert (*box, "OK"));
}

TEST_F (StudioMastersTest, DeletingTheVersionThatPlaysStopsItFirst)
{
    const auto song = makeSong ("Harbour Lights", 0x21);
    const auto mix = tolv::studio::latestFullMixPath (song);
    writeTake (mix, 3.0);
    writeWave (song / "Master" / "00-TOLV Master.wav", 0.5, 0.1f);
    // The tap holds 20 seconds of frames, far more than the 3-second take needs.
    const auto tap = std::make_shared<RecordingTap> (static_cast<std::size_t> (playbackRate * 20));
    show();
    StudioComponentTestAccess::useVirtualOutput (*component, playbackRate, playbackBlock, tap);
    refresh();
    // The full mix is selected so that the play button plays the take about to be deleted.
    component->selectTake (Take::fullMix);
    // The Mix folder's README comes from makeSong and must outlive the take.
    ASSERT_TRUE (fs::is_regular_file (song / "Mix" / "README.txt"));

    button ("playButton").triggerClick();
    // Waits until more than one block past the first audible frame has been rendered, so playback
    // is really under way.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return tap->recordedFrames() > tap->firstSound() + playbackBlock; }));
    ASSERT_TRUE (matchesTakeFrom (*tap, 0, static_cast<std::int64_t> (3.0 * playbackRate)));

    auto* confirmation = pressFor ("deleteButton1", "Delete Latest Full Mix?");
    ASSERT_NE (confirmation, nullptr);
    // Opening the confirmation box alone must not stop playback.
    EXPECT_TRUE (StudioComponentTestAccess::transportPlaying (*component)) << "the take plays while the user decides";
    ASSERT_TRUE (answerAlert (*confirmation, "Delete permanently"));

    // The device is closed, so no block with the take's samples can follow.
    EXPECT_FALSE (StudioComponentTestAccess::transportPlaying (*component));
    EXPECT_FALSE (StudioComponentTestAccess::hasDevice (*component));
    // Up to 1000 pending messages are handled; an unchanged block count then shows that nothing
    // was rendered after deletion.
    const auto blocks = tap->renderedBlocks();
    for (int i = 0; i < 1000 && juce::dispatchNextMessageOnSystemQueue (true); ++i)
    {
    }
    EXPECT_EQ (tap->renderedBlocks(), blocks);
    EXPECT_EQ (findWindow<juce::AlertWindow>(), nullptr) << "no failure reported";
    // With nothing playing, the stop button is disabled.
    EXPECT_FALSE (button ("stopButton").isEnabled());

    EXPECT_FALSE (fs::exists (mix));
    EXPECT_TRUE (fs::is_regular_file (song / "Mix" / "README.txt"));
    EXPECT_TRUE (fs::is_regular_file (song / "Master" / "00-TOLV Master.wav"));
}

//==============================================================================
// With the project's local cloud service: the sync client hears of deleted versions and sends
// the listen alerts the window asks for.

class StudioCloudTest : public StudioMastersTest
{
protected:
    /** The studio connected to the local cloud service, with one song of three takes synced. */
    void openConnected()
    {
        // Every byte of this song's identity is 0x42, which cloudSongPath relies on.
        song = makeSong ("Cloud Song", 0x42);
        // Each of the three takes gets a different value, so their files differ.
        for (const auto& [file, value] : { std::pair { song / "Master" / "00-TOLV Master.wav", 0.1f },
                                           std::pair { tolv::studio::latestFullMixPath (song), 0.2f },
                                           std::pair { tolv::studio::latestEditsPath (song), 0.3f } })
            writeWave (file, 0.5, value);

        // The stored token is the local server's default key, so the first sync pass is accepted.
        const auto store = std::make_shared<tolv::app::InMemoryPasswordStore>();
        saveZibConnectionToken (*store, tolv::testing::LocalCloudServer::defaultKey);
        ZibSyncEnvironment environment;
        environment.settings.serviceBase = server.baseUrl();
        environment.settings.keyPrefix = "zib_test_k_";
        environment.keyStore = store;
        // One pass at the start; afterwards only the window's requests wake the client, so the
        // status an alert leaves stays until the test has read it.
        environment.passInterval = std::chrono::minutes (10);
        // The fixture's state and component are built here with the cloud environment, in place of
        // the ones show() would open.
        state = std::make_unique<StudioState> (std::move (environment));
        state->setLibraryDirectory (juce::File (library.string()));
        component = std::make_unique<StudioComponent> (*state);
        // The same top-left corner that show() uses.
        component->setBounds (100, 40, 780, 850);
        putOnDesktop (*component);

        // Waits for the first pass, so the song is known to the cloud before any delete or alert
        // is tried.
        ASSERT_TRUE (pumpMessagesUntil ([this] { return state->zibSyncStatus().startsWith ("Synced"); })) << state->zibSyncStatus();
        refresh();
    }

    std::string cloudSongPath() const
    {
        // The song's identity, 0x42 in every byte, in the dashed form.
        return "/v1/studio/songs/42424242-4242-4242-4242-424242424242";
    }

    // Constructed with the fixture, so it is running before openConnected points the client at its
    // address.
    tolv::testing::LocalCloudServer server;
    fs::path song;
};

TEST_F (StudioCloudTest, DeletingAVersionKeepsItsReadmeAndTheOtherTakesAndTellsTheCloud)
{
    openConnected();
    component->selectTake (Take::fullMix);

    auto* confirmation = pressFor ("deleteButton1", "Delete Latest Full Mix?");
    ASSERT_NE (confirmation, nullptr);
    // The confirmation is checked for a complete drawing before it is answered.
    expectDrawnWhole (*confirmation, "delete-version");
    EXPECT_EQ (messageOf (*confirmation),
               "This permanently removes the Latest Full Mix from DRAVLIN and ORBALIN, including its version history, "
               "comments, downloads, WAV and MP3. The song and its other versions remain.");
    ASSERT_TRUE (answerAlert (*confirmation, "Delete permanently"));

    EXPECT_FALSE (fs::exists (tolv::studio::latestFullMixPath (song)));
    EXPECT_TRUE (fs::is_regular_file (song / "Mix" / "README.txt"));
    EXPECT_TRUE (fs::is_regular_file (song / "Master" / "00-TOLV Master.wav"));
    EXPECT_TRUE (fs::is_regular_file (tolv::studio::latestEditsPath (song)));
    // The selection falls back to the master when the selected take goes.
    EXPECT_EQ (toggledTake(), static_cast<int> (Take::master)) << "the selection leaves the deleted take";
    // With its take gone, that row's delete button is disabled.
    EXPECT_FALSE (button ("deleteButton1").isEnabled());

    // Exactly one DELETE for the full-mix version reaches the service, and the count is checked
    // while it is polled.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return server.requestsTo ("DELETE", cloudSongPath() + "/versions/full-mix").size() == 1; }));
}

TEST_F (StudioCloudTest, CancellingAVersionDeletionKeepsTheVersion)
{
    openConnected();
    // deleteButton0 belongs to the master row, as deleteButton1 belongs to the full mix.
    auto* confirmation = pressFor ("deleteButton0", "Delete Master?");
    ASSERT_NE (confirmation, nullptr);
    ASSERT_TRUE (answerAlert (*confirmation, "Cancel"));
    EXPECT_TRUE (fs::is_regular_file (song / "Master" / "00-TOLV Master.wav"));
}

struct AlertCase
{
    // Used as the test-name suffix.
    const char* name;
    int menuItem;            // 1 to 3, from the top of the menu
    const char* audience;
    const char* rule;        // empty: the service answers with the account's recipients
    // The status text the window shows once the service has answered.
    const char* expectedStatus;
};

class StudioAlert : public StudioCloudTest, public ::testing::WithParamInterface<AlertCase>
{
};

TEST_P (StudioAlert, SendsTheAudienceOfTheChosenItemAndShowsTheListenersReached)
{
    // Recipient counts of 1, 12 and 0 exercise the singular, plural and nobody wordings of the
    // status.
    server.setAccount (R"({"recipients":{"followers":1,"friends":12,"close_friends":0}})");
    openConnected();
    // An empty rule means the server is left to answer normally.
    if (*GetParam().rule != '\0')
        server.addRule (GetParam().rule);

    ASSERT_TRUE (button ("alertButton").isEnabled());
    button ("alertButton").triggerClick();
    juce::Component* menu = nullptr;
    // The pop-up menu becomes the modal component once it is shown.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return (menu = juce::Component::getCurrentlyModalComponent()) != nullptr; }));
    // The first down key highlights the top item, so menuItem presses land on that item.
    for (int i = 0; i < GetParam().menuItem; ++i)
        menu->keyPressed (juce::KeyPress (juce::KeyPress::downKey));
    menu->keyPressed (juce::KeyPress (juce::KeyPress::returnKey));

    const auto alertPath = cloudSongPath() + "/alert";
    ASSERT_TRUE (pumpMessagesUntil ([&] { return state->zibSyncStatus() == GetParam().expectedStatus; })) << state->zibSyncStatus();
    const auto alerts = server.requestsTo ("POST", alertPath);
    // Exactly one alert is posted, even in the 409 case.
    ASSERT_EQ (alerts.size(), 1);
    const auto body = juce::JSON::parse (alerts[0]["body"].toString());
    // The audience sent is the one behind the chosen menu item.
    EXPECT_EQ (body["audience"].toString(), GetParam().audience);

    // After refresh the window's detail line shows the same status as the sync state.
    component->refresh();
    EXPECT_EQ (component->zibStatusDetail(), GetParam().expectedStatus);
}

INSTANTIATE_TEST_SUITE_P (
    Audiences, StudioAlert,
    ::testing::Values (AlertCase { "FollowersOneListener", 1, "followers", "", "Alert sent / 1 listener" },
                       AlertCase { "FriendsManyListeners", 2, "friends", "", "Alert sent / 12 listeners" },
                       AlertCase { "CloseFriendsNobody", 3, "close_friends", "", "Alert sent / nobody eligible" },
                       AlertCase { "StillUploading", 1, "followers",
                                   R"({"method":"POST","pathPrefix":"/v1/studio/songs/","status":409})", "Version is still uploading" }),
    [] (const auto& param) { return std::string (param.param.name); });

//==============================================================================
// CHECK UPDATES against the project's local update service.

struct UpdateCase
{
    const char* name;
    // The status code and body the local update service replies with.
    tolv::testing::LocalUpdateServer::Reply reply;
    const char* buttonText;
    const char* boxTitle;    // empty: the update prompt opens instead
    const char* message;
};


// Update checks need no library songs, so this uses the plain dialog fixture.
class StudioUpdateCheck : public StudioDialogTest, public ::testing::WithParamInterface<UpdateCase>
{
};

TEST_P (StudioUpdateCheck, TheButtonShowsTheOutcomeAndComesBack)
{
    tolv::testing::LocalUpdateServer server (GetParam().reply);
    ScopedEnvironment address ("TOLV_UPDATE_SERVICE_URL", server.baseUrl().c_str());
    show();
    auto& check = button ("checkUpdatesButton");

    check.triggerClick();
    // While the request is in flight, the button reads CHECKING... and is disabled.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return check.getButtonText() == "CHECKING..."; }));
    EXPECT_FALSE (check.isEnabled());

    // The outcome's text replaces it and the button becomes clickable again.
    ASSERT_TRUE (pumpMessagesUntil ([&] { return check.getButtonText() == GetParam().buttonText; }));
    EXPECT_TRUE (check.isEnabled());

    // An empty box title marks the case in which the update prompt opens.
    if (*GetParam().boxTitle == '\0')
    {
        auto* prompt = findWindow<juce::DialogWindow>();
        ASSERT_NE (prompt, nullptr);
        EXPECT_NE (dynamic_cast<UpdatePromptComponent*> (prompt->getContentComponent()), nullptr);
        // The prompt is centred over the main window.
        EXPECT_EQ (prompt->getScreenBounds().getCentre(), component->getScreenBounds().getCentre());

        // Over the real window, as the user sees it: checked once by eye, guarded by these probes.
        const auto origin = prompt->getContentComponent()->getScreenPosition();
        const auto file = juce::File::getCurrentWorkingDirectory().getChildFile ("screenshots/update-prompt-over-window.png");
        file.getParentDirectory().createDirectory();
        juce::Image screen;
        ASSERT_TRUE (pumpMessagesUntil ([&] {
            screen = screenshot (file);
            // A panel-coloured pixel near the prompt's top shows it has been drawn, before the
            // probes are judged.
            return screen.isValid() && near (screen.getPixelAt (origin.x + 300, origin.y + 5), Palette::panel);
        }));
        EXPECT_TRUE (pixelIs (screen, origin.x + 1, origin.y + 150, Palette::accent));       // the stripe
        EXPECT_TRUE (pixelIs (screen, origin.x + 300, origin.y + 225, Palette::background));
        EXPECT_TRUE (pixelIs (screen, origin.x + 300, origin.y + 205, Palette::background.overlaidWith (Palette::border.withAlpha (0.82f)), 6));
        // More than 20 accent-coloured pixels in the strip show the version line drawn in the
        // accent colour.
        EXPECT_GT (countOpaque (screen.getClippedImage ({ origin.x + 24, origin.y + 115, 200, 18 }), Palette::accent, 60), 20)
            << "the available version in the accent colour";
        return;
    }

    // The title is read as UTF-8 because some titles hold bytes beyond ASCII.
    auto* box = waitForAlert (juce::CharPointer_UTF8 (GetParam().boxTitle));
    ASSERT_NE (box, nullptr);
    expectDrawnWhole (*box, juce::String ("update-") + GetParam().name);
    EXPECT_EQ (messageOf (*box), GetParam().message);
    ASSERT_TRUE (answerAlert (*box, "OK"));
    // After the box is dismissed, the button returns to its idle text within 10 seconds.
    EXPECT_TRUE (pumpMessagesUntil ([&] { return check.getButtonText() == "CHECK UPDATES"; }, std::chrono::seconds (10)));
}

// Each case's name becomes the test suffix and part of its screenshot name.
INSTANTIATE_TEST_SUITE_P (
    Replies, StudioUpdateCheck,
    ::testing::Values (
        UpdateCase { "NewerBuild", { 200, release19, 0 }, "UPDATE AVAILABLE", "", "" },
        UpdateCase { "SameBuild", { 200, release18, 0 }, "UP TO DATE", "VORN DRAVLIN is current", "VORN DRAVLIN is up to date." },
        UpdateCase { "NoRelease", { 404, "{}", 0 }, "NO RELEASE YET", "VORN DRAVLIN is current", "No DRAVLIN release has been published yet." },
        UpdateCase { "ServerError", { 500, "", 0 }, "COULDN'T CHECK", "Couldn\xe2\x80\x99t check for updates",
                     "DRAVLIN could not reach the update service." }),
    [] (const auto& param) { return std::string (param.param.name); });

} // namespace
