// The main window's actions on the takes of the shown song and on the library's songs: masters
// for the shown song or a new one, version deletion, showing a take in the file manager, listen
// alerts, and where each button of these leads.

#include "StudioComponent.h"

#include "AlertBoxLookAndFeel.h"
#include "DesktopRequest.h"
#include "MessageBoxes.h"
#include "SongAssets.h"
#include "StudioState.h"

#include <optional>
#include <random>

namespace fs = std::filesystem;

namespace
{

// The file chooser takes its patterns as one semicolon-separated list, so both spellings of the
// WAV extension are offered.
constexpr const char* masterPatterns = "*.wav;*.wave";

// Links a popup menu item id to the text the menu shows and to the audience string passed to the
// state's sendListenAlert. The ids start at 1 because a JUCE popup menu reports 0 when it is
// dismissed without a choice.
struct AlertAudience
{
    int itemId;
    const char* menuText;
    const char* audience;
};

constexpr AlertAudience alertAudiences[] { { 1, "Followers", "followers" },
                                           { 2, "Friends", "friends" },
                                           { 3, "Close friends", "close_friends" } };

// The error_code overload of is_regular_file returns false instead of throwing for a missing or
// unreadable path. An empty path is rejected before the filesystem is asked at all.
bool isRegularFile (const fs::path& file)
{
    std::error_code error;
    return ! file.empty() && fs::is_regular_file (file, error);
}

// The path goes through the std::string from toStdString, which holds the full path name as UTF-8.
fs::path pathOf (const juce::File& file)
{
    return fs::path (file.getFullPathName().toStdString());
}

/** A fresh project id in the layout of a random (version 4) UUID. */
std::array<std::uint8_t, 16> newProjectId()
{
    // Each call to the device yields an unsigned int, and only its low byte is kept, so filling
    // the 16 bytes takes 16 calls.
    std::random_device device ("/dev/urandom");
    std::array<std::uint8_t, 16> id {};
    for (auto& byte : id)
        byte = static_cast<std::uint8_t> (device() & 0xffu);

    // This sets the version nibble to 4 and keeps the low nibble, so a random 0xA7 becomes 0x47.
    id[6] = static_cast<std::uint8_t> (0x40u | (id[6] & 0x0fu));
    // This sets the variant bits to binary 10 and keeps the low six bits, so 0xFF becomes 0xBF.
    id[8] = static_cast<std::uint8_t> (0x80u | (id[8] & 0x3fu));
    return id;
}

/** The chosen file, when the user chose one that still exists. */
std::optional<fs::path> chosenExistingFile (const juce::File& file)
{
    // A default juce::File means the chooser was cancelled. existsAsFile also rejects a directory,
    // or a file removed before the callback ran.
    if (file == juce::File() || ! file.existsAsFile())
        return std::nullopt;
    return pathOf (file);
}

} // namespace

// Each delete button captures its own take by value, so every button deletes only the version in
// its row.
void StudioComponent::setUpLibraryCommands()
{
    addMasterButton.onClick = [this] { beginAddMaster(); };
    for (auto take : allTakes)
    {
        deleteButtons[index (take)].onClick = [this, take] { confirmDeleteTake (take); };
        pressOnlyWithThePointer (deleteButtons[index (take)]);
    }
    revealButton.onClick = [this] { revealTake (selectedTake); };
    alertButton.onClick = [this] { showAlertAudienceMenu(); };
    songManagerButton.onClick = [this] { showSongManager(); };
    checkUpdatesButton.onClick = [this] { checkForUpdates(); };
}

//==============================================================================
void StudioComponent::beginAddMaster()
{
    // Without a library there is nowhere to put a master, so both choices would fail and no
    // question is asked.
    if (! state.hasLibrary())
        return;

    // With three buttons, JUCE reports 1 for "New song", 2 for "Update current" and 0 for "Cancel"
    // or a dismissed box, and 0 matches neither branch.
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::QuestionIcon)
                                      .withTitle ("Add master")
                                      .withMessage ("Is this master for a new song, or should it update the song currently shown in DRAVLIN?")
                                      .withButton ("New song")
                                      .withButton ("Update current")
                                      .withButton ("Cancel")
                                      .withAssociatedComponent (this),
                                  [window = SafePointer<StudioComponent> (this)] (int result) {
                                      // The window may have closed while the box was open. In that
                                      // case nothing follows.
                                      if (window == nullptr)
                                          return;
                                      if (result == 1)
                                          window->promptForNewMasterSong();
                                      else if (result == 2)
                                          window->chooseMasterForCurrentSong();
                                  });
}

void StudioComponent::promptForNewMasterSong()
{
    auto* prompt = new juce::AlertWindow ("New song", "Name the song before choosing its master WAV.",
                                          juce::MessageBoxIconType::NoIcon, this);
    // The last argument is false, so the name is shown in clear text, unlike the masked connection
    // key.
    prompt->addTextEditor ("songTitle", {}, "Song name", false);
    prompt->addButton ("Choose master", 1, juce::KeyPress (juce::KeyPress::returnKey));
    prompt->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    AlertBoxLookAndFeel::settleOnDesktop (*prompt);

    // The prompt deletes itself once its callback has run, so the field is read inside it.
    prompt->enterModalState (true,
                             juce::ModalCallbackFunction::create ([window = SafePointer<StudioComponent> (this), prompt] (int result) {
                                 // Cancel, Escape or a closed window end the flow here, with no
                                 // message.
                                 if (window == nullptr || result != 1)
                                     return;

                                 // The name is trimmed, so an entry of only spaces becomes empty
                                 // and gets the "Song name needed" warning instead of a song.
                                 const auto name = prompt->getTextEditorContents ("songTitle").trim();
                                 if (name.isEmpty())
                                     window->showMasterImportResult ("Song name needed", "Enter a name before adding the master.", false);
                                 else
                                     window->chooseMasterForNewSong (name);
                             }),
                             true);

    typeIntoField (*prompt, "songTitle");
}

void StudioComponent::chooseMasterForCurrentSong()
{
    // An empty selectedSong means no song is shown, so there is no folder to import into.
    if (selectedSong.empty())
    {
        showMasterImportResult ("No current song", "Choose a song first, then try Add Master again.", false);
        return;
    }

    // The song is the one shown now, even when the window moves on while the chooser is open.
    const auto songFolder = selectedSong;
    const auto title = selectedSongTitle();

    // The chooser is kept in a member because it must outlive this call while it runs
    // asynchronously. Assigning a new one replaces any earlier chooser.
    fileChooser = std::make_unique<StudioFileChooser> ("Choose the master WAV for " + title, juce::File(), masterPatterns);
    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [this, songFolder, title] (const juce::File& chosen) {
                                  // A cancelled choice, or a file that no longer exists, shows no
                                  // message. It only releases the chooser below.
                                  if (const auto file = chosenExistingFile (chosen))
                                  {
                                      try
                                      {
                                          // Any std::exception thrown by the import is caught
                                          // below, and its text becomes the warning.
                                          tolv::studio::importMaster (songFolder, *file);
                                          // The new master's waveform shows at once, before the box.
                                          refresh();
                                          showMasterImportResult ("Master added", title + " will update in ORBALIN automatically.", true);
                                      }
                                      catch (const std::exception& failure)
                                      {
                                          // The exception text is read as UTF-8, the same encoding
                                          // pathOf uses for paths.
                                          showMasterImportResult ("Could not add master", juce::String::fromUTF8 (failure.what()), false);
                                      }
                                  }
                                  // The chooser is released only after the import and its message,
                                  // because the callback runs inside the chooser's own completion.
                                  fileChooser.reset();
                              });
}

void StudioComponent::chooseMasterForNewSong (const juce::String name)
{
    // The name was captured by value from the prompt, which is deleted once its callback returns.
    fileChooser = std::make_unique<StudioFileChooser> ("Choose the master WAV for " + name, juce::File(), masterPatterns);
    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                              [this, name] (const juce::File& chosen) {
                                  if (const auto file = chosenExistingFile (chosen))
                                  {
                                      try
                                      {
                                          // A file that cannot be a master makes no song.
                                          tolv::studio::checkMasterSource (*file);
                                          // The new song goes into the library folder that the
                                          // state reports at the moment the file is chosen.
                                          const auto library = pathOf (state.libraryDirectory());
                                          // The format gives six digits: two each for the year,
                                          // month and day.
                                          const auto date = juce::Time::getCurrentTime().formatted ("%y%m%d").toStdString();
                                          // A fresh id is made on every call, so two songs with
                                          // the same name and day still pass different ids to
                                          // resolveSongDirectory.
                                          const auto songFolder = tolv::studio::resolveSongDirectory (library, newProjectId(),
                                                                                                      name.toStdString(), date);
                                          tolv::studio::importMaster (songFolder, *file);
                                          showMasterImportResult ("New song added",
                                                                  name + " was created and will appear in ORBALIN automatically.", true);
                                      }
                                      catch (const std::exception& failure)
                                      {
                                          showMasterImportResult ("Could not add master", juce::String::fromUTF8 (failure.what()), false);
                                      }
                                  }
                                  fileChooser.reset();
                              });
}

void StudioComponent::showMasterImportResult (const juce::String title, const juce::String message, bool success)
{
    // The same box serves success and failure. Only the icon changes, from information to warning.
    showOkMessage (*this, success ? juce::MessageBoxIconType::InfoIcon : juce::MessageBoxIconType::WarningIcon, title, message);
}

//==============================================================================
void StudioComponent::confirmDeleteTake (Take take)
{
    // A take with no file on disk has nothing to delete, so no confirmation appears.
    if (! isRegularFile (pathForTake (take)))
        return;

    const auto name = takeName (take);
    confirmDestruction (*this, "Delete " + name + "?",
                        "This permanently removes the " + name
                            + " from DRAVLIN and ORBALIN, including its version history, comments, downloads, WAV and MP3. "
                              "The song and its other versions remain.",
                        [this, take] { deleteTake (take); });
}

void StudioComponent::deleteTake (Take take)
{
    // Playback of this take stops before its version is deleted, so the transport does not keep
    // reading a file that is about to go. Another take that is playing is left alone.
    if (transportLoaded && playingTake == take)
        stopPlayback (true, false);

    // On failure the state's error message is shown, and the take choices and view stay as they
    // were.
    const auto result = state.deleteVersion (selectedSong, versionKind (take));
    if (result.failed())
    {
        showOkMessage (*this, juce::MessageBoxIconType::WarningIcon, "Could not delete version", result.getErrorMessage());
        return;
    }

    availableTakes = -1;
    refreshTakeChoices();
    refresh();
}

void StudioComponent::revealTake (Take take)
{
    const auto file = takes[index (take)].path;
    if (! isRegularFile (file))
        return;

    // The folder text is worked out now and captured by value, so the warning can name it even
    // after the take changes.
    const auto folder = juce::String::fromUTF8 (file.parent_path().c_str());
    // The first callback performs the reveal. The second receives a problem text and shows it only
    // if the window still exists.
    runDesktopRequest ([file] { return tolv::app::revealInFileManager (file); },
                       [window = SafePointer<StudioComponent> (this), folder] (const juce::String& problem) {
                           if (window != nullptr)
                               showOkMessage (*window, juce::MessageBoxIconType::WarningIcon, "Could not show the folder",
                                              folder + "\n\n" + problem);
                       });
}

//==============================================================================
void StudioComponent::showAlertAudienceMenu()
{
    juce::PopupMenu menu;
    // The menu uses the window's look-and-feel member, so its items match the rest of the window.
    menu.setLookAndFeel (&lookAndFeel);
    for (const auto& audience : alertAudiences)
        menu.addItem (audience.itemId, audience.menuText);

    // A dismissed menu reports 0, which matches no itemId, so no alert is sent.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&alertButton),
                        [window = SafePointer<StudioComponent> (this)] (int item) {
                            if (window == nullptr)
                                return;
                            for (const auto& audience : alertAudiences)
                                if (audience.itemId == item)
                                    window->sendListenAlert (audience.audience);
                        });
}

void StudioComponent::sendListenAlert (const juce::String& audience)
{
    // The alert carries the song shown now, the selected take's version kind and that take's file
    // path.
    state.sendListenAlert (selectedSong, versionKind (selectedTake), pathForTake (selectedTake), audience);
    refresh();
}
