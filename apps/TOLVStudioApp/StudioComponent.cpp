/*
 * Builds and drives the studio's main window. The constructor styles and wires every button,
 * label, timeline and the song list. A 4 Hz timer then calls refresh. Refresh copies the capture
 * snapshot, activities and pictures from the StudioState, re-lists the songs, re-checks the take
 * files, resets every control and repaints only what changed. The selected song follows live
 * capture: refreshSongChoices moves to the song being captured, stopping playback first, and falls
 * back to the current or first song when the selected one is gone. Commands end in refresh, and
 * the destructor detaches look-and-feel and thumbnail listeners before the members go.
 */
#include "StudioComponent.h"

#include "DesktopOpener.h"
#include "MessageBoxes.h"
#include "SongAssets.h"
#include "SongNames.h"
#include "StudioState.h"
#include "StudioStatusText.h"
#include "TOLVBrandData.h"

namespace fs = std::filesystem;

namespace
{

// Decoded once, in the constructor's initialiser list; bytes that do not decode give an invalid
// juce::Image rather than an exception.
juce::Image decodeLogo()
{
    return juce::ImageFileFormat::loadFrom (TOLVBrandData::vorn_dravlin_logo_png,
                                            static_cast<std::size_t> (TOLVBrandData::vorn_dravlin_logo_pngSize));
}

// The error_code overload keeps a missing or unreadable path from throwing, so such a path counts
// as no file, as an empty one does.
bool isRegularFile (const fs::path& file)
{
    std::error_code error;
    return ! file.empty() && fs::is_regular_file (file, error);
}

/** Whether two song lists would show the same choices. */
bool sameChoices (const std::vector<tolv::studio::SongEntry>& a, const std::vector<tolv::studio::SongEntry>& b)
{
    // The four-iterator std::equal also compares lengths, so lists of different sizes always
    // differ. Only folder, shown name and audio flag are compared, so a change to other fields of
    // an entry does not rebuild the song list.
    return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const auto& x, const auto& y) {
        return x.directory == y.directory && x.displayName == y.displayName && x.hasAudio == y.hasAudio;
    });
}

// A linear search by folder, used to tell whether a song that capture has just created is in the
// state's list yet.
bool listed (const std::vector<tolv::studio::SongEntry>& songs, const fs::path& folder)
{
    return std::any_of (songs.begin(), songs.end(), [&] (const auto& song) { return song.directory == folder; });
}

// Setting text only on a difference lets the 4 Hz refresh leave unchanged buttons alone.
void setTextIfChanged (juce::TextButton& button, const juce::String& text)
{
    if (button.getButtonText() != text)
        button.setButtonText (text);
}

} // namespace

StudioComponent::StudioComponent (StudioState& studioState)
    : state (studioState),
      logo (decodeLogo())
{
    // Opaque, so nothing behind the window is painted; paint must then fill every pixel.
    setOpaque (true);
    // The window's message boxes come from its look-and-feel.
    setLookAndFeel (&lookAndFeel);
    // resized places every control at absolute positions that assume this 780 by 850 size.
    setSize (780, 850);
    setUpControls();
    formatManager.registerBasicFormats();
    // The first refresh runs before the timer starts, so the window's first frame already shows
    // the state's values.
    refresh();
    // 4 Hz is one poll every 250 ms; every control reflects the state at most that late.
    startTimerHz (4);
}

StudioComponent::~StudioComponent()
{
    // The timer stops first so no tick can refresh a half-destroyed window; playback stops without
    // the refresh that would otherwise follow.
    stopTimer();
    stopPlayback (false, false);

    // Every component that was given lookAndFeel is detached from it before the members go, as
    // JUCE expects of a look-and-feel and its users.
    for (auto* button : allButtons())
        button->setLookAndFeel (nullptr);
    for (auto& timeline : timelines)
        timeline.setLookAndFeel (nullptr);
    songChoice.setLookAndFeel (nullptr);
    setLookAndFeel (nullptr);

    // Each thumbnail still holds this window as a change listener and must drop it before the
    // window goes.
    for (auto& take : takes)
        if (take.thumbnail != nullptr)
            take.thumbnail->removeChangeListener (this);
}

// The order here must match buttonIds in setUpControls, since button i gets ID buttonIds[i].
// Adding a button means changing the count 21 and both lists at the same position.
std::array<juce::TextButton*, 21> StudioComponent::allButtons()
{
    return { &libraryButton, &pauseButton, &resetEditsButton, &connectButton, &addMasterButton, &refreshButton,
             &checkUpdatesButton, &takeButtons[0], &takeButtons[1], &takeButtons[2], &deleteButtons[0],
             &deleteButtons[1], &deleteButtons[2], &songManagerButton, &rewindButton, &playButton, &stopButton,
             &forwardButton, &loopButton, &revealButton, &alertButton };
}

void StudioComponent::setUpControls()
{
    // Component IDs, in the order of allButtons.
    static constexpr const char* buttonIds[] { "libraryButton", "pauseButton", "resetEditsButton", "connectButton",
                                               "addMasterButton", "refreshButton", "checkUpdatesButton", "takeButton0",
                                               "takeButton1", "takeButton2", "deleteButton0", "deleteButton1",
                                               "deleteButton2", "songManagerButton", "rewindButton", "playButton",
                                               "stopButton", "forwardButton", "loopButton", "revealButton", "alertButton" };
    // The file manager goes by this platform's name.
    revealButton.setButtonText (tolv::app::revealButtonText);

    const auto buttons = allButtons();
    for (std::size_t i = 0; i < buttons.size(); ++i)
    {
        auto& button = *buttons[i];
        button.setLookAndFeel (&lookAndFeel);
        button.setColour (juce::TextButton::textColourOffId, Palette::buttonText);
        button.setColour (juce::TextButton::buttonOnColourId, Palette::border.withAlpha (0.9f));
        button.setComponentID (buttonIds[i]);
        addAndMakeVisible (button);
    }

    // Set after the shared loop, so play and stop override the common colours.
    playButton.setColour (juce::TextButton::buttonOnColourId, Palette::good);
    playButton.setColour (juce::TextButton::textColourOffId, Palette::good);
    stopButton.setColour (juce::TextButton::buttonOnColourId, Palette::warn);
    stopButton.setColour (juce::TextButton::textColourOffId, Palette::warn);
    // The loop button starts on; dontSendNotification keeps its listeners silent while it is set
    // up.
    loopButton.setClickingTogglesState (true);
    loopButton.setToggleState (true, juce::dontSendNotification);
    loopButton.setColour (juce::TextButton::textColourOnId, Palette::accent);
    pauseButton.setColour (juce::TextButton::buttonOnColourId, Palette::warn);

    addMasterButton.setTooltip ("Add or update a song master");
    checkUpdatesButton.setTooltip ("Check for a newer VORN DRAVLIN release");
    connectButton.setTooltip ("Connect this Studio to your private ORBALIN library");
    refreshButton.setTooltip ("Rescan local songs and remove manually deleted folders from ORBALIN");
    rewindButton.setTooltip ("Rewind 5 seconds");
    playButton.setTooltip ("Play selected version");
    stopButton.setTooltip ("Stop playback");
    forwardButton.setTooltip ("Fast-forward 5 seconds");
    loopButton.setTooltip ("Loop playback");
    alertButton.setTooltip ("Choose who to alert for this version");
    resetEditsButton.setTooltip ("Discard current regional edits and restore Latest Edits from Full Mix");
    // Each delete button's tooltip names its own take.
    for (auto take : allTakes)
        deleteButtons[index (take)].setTooltip ("Permanently delete the " + takeName (take) + " version");

    libraryLabel.setEditable (false, false);
    libraryLabel.setJustificationType (juce::Justification::centredLeft);
    libraryLabel.setColour (juce::Label::backgroundColourId, Palette::fieldBackground);
    libraryLabel.setColour (juce::Label::outlineColourId, Palette::border);
    libraryLabel.setColour (juce::Label::textColourId, Palette::text);
    libraryLabel.setFont (juce::Font (12.0f, juce::Font::plain));
    libraryLabel.setComponentID ("libraryLabel");
    addAndMakeVisible (libraryLabel);

    for (auto take : allTakes)
    {
        auto& timeline = timelines[index (take)];
        timeline.setLookAndFeel (&lookAndFeel);
        timeline.setSliderStyle (juce::Slider::LinearHorizontal);
        timeline.setTextBoxStyle (juce::Slider::NoTextBox, false, 0, 0);
        // A range of 0 to 1 makes a timeline's value a fraction of its take; refreshControls sets
        // it from position over length.
        timeline.setRange (0.0, 1.0, 0.0);
        timeline.setColour (juce::Slider::backgroundColourId, Palette::trackBackground);
        // Starts off; refreshControls shows the cursor only on the selected take while it plays.
        timeline.getProperties().set ("showPlaybackCursor", false);
        // IDs "timeline0" to "timeline2", from the take's enum value.
        timeline.setComponentID ("timeline" + juce::String (static_cast<int> (take)));
        addAndMakeVisible (timeline);
        timeline.setColour (juce::Slider::thumbColourId, waveformColour (take));
        timeline.setColour (juce::Slider::trackColourId, waveformColour (take).withAlpha (0.58f));
    }

    songChoice.setLookAndFeel (&lookAndFeel);
    songChoice.setColour (juce::ComboBox::backgroundColourId, Palette::fieldBackground);
    songChoice.setColour (juce::ComboBox::outlineColourId, Palette::border);
    songChoice.setColour (juce::ComboBox::textColourId, Palette::text);
    songChoice.setColour (juce::ComboBox::arrowColourId, Palette::accent);
    songChoice.setComponentID ("songChoice");
    addAndMakeVisible (songChoice);

    libraryButton.onClick = [this] { chooseLibrary(); };
    setUpLibraryCommands();
    // Only a pick in the list calls this; the refreshes set the selection with
    // dontSendNotification.
    songChoice.onChange = [this] { chooseSongFromList(); };
    for (auto take : allTakes)
        takeButtons[index (take)].onClick = [this, take] { selectTake (take); };

    // The bottom panel explains the mix under the mouse.
    for (auto take : { Take::fullMix, Take::latestEdit })
        takeButtons[index (take)].onStateChange = [this] { repaint (28, 632, 724, 184); };

    // Wired last, once every control exists.
    wireCommands();
}

void StudioComponent::resized()
{
    addMasterButton.setBounds (448, 28, 96, 30);
    checkUpdatesButton.setBounds (552, 28, 96, 30);
    connectButton.setBounds (656, 28, 96, 30);
    libraryLabel.setBounds (28, 124, 500, 30);
    refreshButton.setBounds (536, 124, 106, 30);
    libraryButton.setBounds (650, 124, 102, 30);
    pauseButton.setBounds (700, 168, 32, 27);
    songChoice.setBounds (48, 281, 278, 27);
    songManagerButton.setBounds (518, 281, 98, 27);
    revealButton.setBounds (628, 283, 104, 23);

    for (auto take : allTakes)
    {
        // Rows sit 84 px apart. For example, take buttons sit at y 322 for the master, 406 for the
        // full mix and 490 for the latest edit.
        const auto offset = 84 * static_cast<int> (take);
        takeButtons[index (take)].setBounds (48, 322 + offset, 112, 28);
        timelines[index (take)].setBounds (170, 318 + offset, 528, 68);
        deleteButtons[index (take)].setBounds (708, 357 + offset, 24, 27);
    }

    rewindButton.setBounds (284, 576, 36, 28);
    playButton.setBounds (322, 576, 36, 28);
    stopButton.setBounds (360, 576, 36, 28);
    forwardButton.setBounds (398, 576, 36, 28);
    loopButton.setBounds (436, 576, 24, 28);
    alertButton.setBounds (698, 577, 24, 27);
    resetEditsButton.setBounds (588, 643, 144, 27);
}

void StudioComponent::refresh()
{
    // The snapshot is copied first, because the song, take and control steps below all read it.
    snapshot = state.snapshot();
    activities = state.activities();
    profileImage = state.zibProfileImage();
    coverImage = state.zibCoverImage();

    // Songs come before takes and controls, since these use selectedSong. The repaint comes last,
    // comparing what is now shown with the picture last painted.
    refreshSongChoices();
    refreshTakeChoices();
    refreshControls();
    followPlaybackOnEveryFrame();
    repaintWhatChanged();
}

void StudioComponent::refreshControls()
{
    const bool selectedExists = isRegularFile (pathForTake (selectedTake));
    // The master is the song's newest master file; without a selected song the path is empty and
    // counts as missing.
    const auto masterFile = selectedSong.empty() ? fs::path {} : tolv::studio::newestMaster (selectedSong);
    // Indexed by the take's enum value: [0] master, [1] full mix, [2] latest edit.
    takeFileExists = { isRegularFile (masterFile), isRegularFile (pathForTake (Take::fullMix)),
                       isRegularFile (pathForTake (Take::latestEdit)) };
    const auto& exists = takeFileExists;
    // Cached here so that paint reads no metadata file.
    tempo = bpmText();
    const bool service = state.hasLibrary();
    const bool storageFull = snapshot.storageFull;
    const bool capturing = snapshot.capturingCount > 0;
    const bool paused = state.isPaused();
    const bool connected = state.isZibConnected();

    const auto library = state.libraryDirectory().getFullPathName();
    libraryLabel.setText (library.isEmpty() ? juce::String ("No location selected") : library, juce::dontSendNotification);
    libraryLabel.setTooltip (library);

    setTextIfChanged (libraryButton, service ? "CHANGE" : "CHOOSE");
    addMasterButton.setEnabled (service);

    pauseButton.setEnabled (service && ! storageFull);
    // A full storage takes precedence over pause: the button then shows "!" and is disabled.
    setTextIfChanged (pauseButton, storageFull ? "!" : paused ? "RESUME" : "PAUSE");
    pauseButton.setTooltip (storageFull ? "Capture paused because storage is full" : paused ? "Resume capture" : "Pause capture");

    setTextIfChanged (connectButton, connected ? "ORBALIN CONNECTED" : "CONNECT ORBALIN");
    // Resetting needs both mixes on disk, no capture running, free storage, and the selected song
    // being the service's current song.
    resetEditsButton.setEnabled (exists[1] && exists[2] && ! capturing && ! storageFull
                                 && selectedSong == snapshot.currentSongDirectory);

    refreshTakeMetadata (Take::master, masterFile);
    refreshTakeMetadata (Take::fullMix, pathForTake (Take::fullMix));
    refreshTakeMetadata (Take::latestEdit, pathForTake (Take::latestEdit));

    // The transport works only on a selected take whose file exists; stop also needs that take
    // loaded, and alert needs a connection.
    for (auto* button : { &rewindButton, &playButton, &forwardButton, &loopButton, &revealButton })
        button->setEnabled (selectedExists);
    stopButton.setEnabled (selectedExists && takeIsLoaded (selectedTake));
    alertButton.setEnabled (selectedExists && connected);
    songManagerButton.setEnabled (service && ! songs.empty());

    const bool playing = takeIsPlaying();
    for (auto take : allTakes)
    {
        const auto i = index (take);
        const auto colour = waveformColour (take);
        takeButtons[i].setEnabled (exists[i]);
        timelines[i].setEnabled (exists[i]);
        deleteButtons[i].setEnabled (exists[i] && ! capturing);
        takeButtons[i].setToggleState (take == selectedTake, juce::dontSendNotification);
        takeButtons[i].setColour (juce::TextButton::textColourOnId, colour);
        deleteButtons[i].setColour (juce::TextButton::textColourOffId, colour);

        setCursorShown (timelines[i], playing && take == selectedTake);
        const auto& takeState = takes[i];
        // The value is position over length, 0 while the length is unknown. For example, 30 s into
        // a 120 s take gives 0.25.
        timelines[i].setValue (takeState.lengthSeconds > 0.0 ? takeState.positionSeconds / takeState.lengthSeconds : 0.0,
                               juce::dontSendNotification);
    }
    alertButton.setColour (juce::TextButton::textColourOffId, waveformColour (selectedTake));
}

void StudioComponent::refreshSongChoices()
{
    // The song to follow is the one being captured, if any. Otherwise it is the only live song, if
    // exactly one exists. Two live songs with nothing capturing give nothing to follow.
    fs::path follow;
    if (snapshot.capturingCount > 0 && ! snapshot.currentSongDirectory.empty())
        follow = snapshot.currentSongDirectory;
    else if (snapshot.liveSongDirectories.size() == 1)
        follow = snapshot.liveSongDirectories.front();

    // The state re-lists the songs about once a second; a song that capture has only just
    // created must be listed now, or the window would follow it to a folder it cannot show.
    if (state.hasLibrary() && ! follow.empty() && ! listed (state.songs(), follow))
        state.reloadSongs();

    // Compared in place: copying a large library's list 4 times a second would cost more than
    // everything else the refresh does.
    static const std::vector<tolv::studio::SongEntry> none;
    // The static empty list gives the reference a target that outlives the call when no library is
    // set.
    const auto& latest = state.hasLibrary() ? state.songs() : none;
    // The list is rebuilt only on a change. Item IDs are the position plus 1, because a ComboBox
    // treats ID 0 as no selection.
    if (! sameChoices (latest, songs))
    {
        songs = latest;
        songChoice.clear (juce::dontSendNotification);
        const auto names = SongNames::distinct (songs);
        for (int i = 0; i < names.size(); ++i)
            songChoice.addItem (names[i], i + 1);
    }

    // A follow target moves the selection only when it changes. A song the user picks while the
    // same target stays is therefore kept, and clearing the target lets a later return to the same
    // song move it again.
    if (follow.empty())
        lastFollowedSong.clear();
    else if (follow != lastFollowedSong)
    {
        stopPlayback (false, false);
        selectedSong = follow;
        lastFollowedSong = follow;
    }

    const auto entryFor = [this] (const fs::path& folder) {
        return std::find_if (songs.begin(), songs.end(), [&] (const auto& song) { return song.directory == folder; });
    };

    // The fallbacks are the selected song, then the service's current song, then the first entry.
    // An empty list ends with songs.end().
    auto entry = entryFor (selectedSong);
    if (entry == songs.end() && ! snapshot.currentSongDirectory.empty())
        entry = entryFor (snapshot.currentSongDirectory);
    if (entry == songs.end())
        entry = songs.begin();

    // A song that vanished, or a library that changed under the window, takes the selection
    // elsewhere: nothing may go on playing for a song that is no longer shown.
    if (transportLoaded && (entry == songs.end() || entry->directory != selectedSong))
        stopPlayback (false, false);

    if (entry == songs.end())
    {
        selectedSong.clear();
        songChoice.setSelectedId (0, juce::dontSendNotification);
        return;
    }

    selectedSong = entry->directory;
    // The ID is the entry's position plus 1, matching the IDs given when the list was built.
    songChoice.setSelectedId (static_cast<int> (entry - songs.begin()) + 1, juce::dontSendNotification);
}

void StudioComponent::chooseSongFromList()
{
    // The index is -1 when nothing is picked; the check against songs covers that and any index
    // past the list.
    const auto chosen = songChoice.getSelectedItemIndex();
    if (chosen < 0 || static_cast<std::size_t> (chosen) >= songs.size())
        return;

    // The old song's playback stops before the selection moves, so no take plays for a song that
    // is no longer shown.
    stopPlayback (false, false);
    selectedSong = songs[static_cast<std::size_t> (chosen)].directory;
    refresh();
}

juce::String StudioComponent::selectedSongTitle() const
{
    for (const auto& song : songs)
        if (song.directory == selectedSong)
            return juce::String::fromUTF8 (song.displayName.c_str());
    return "No song selected";
}

juce::String StudioComponent::statusTitle() const
{
    // Each of the three status accessors recomputes the whole row from the library, pause, capture
    // problem and snapshot.
    return bridgeStatusRow (state.hasLibrary(), state.isPaused(), state.captureProblem(), snapshot).title;
}

juce::String StudioComponent::statusDetail() const
{
    return bridgeStatusRow (state.hasLibrary(), state.isPaused(), state.captureProblem(), snapshot).detail;
}

juce::Colour StudioComponent::statusColour() const
{
    return bridgeStatusRow (state.hasLibrary(), state.isPaused(), state.captureProblem(), snapshot).colour;
}

juce::String StudioComponent::zibStatusTitle() const
{
    return cloudStatusRow (state.isZibConnected(), state.zibSyncStatus()).title;
}

juce::String StudioComponent::zibStatusDetail() const
{
    return cloudStatusRow (state.isZibConnected(), state.zibSyncStatus()).detail;
}

juce::Colour StudioComponent::zibStatusColour() const
{
    return cloudStatusRow (state.isZibConnected(), state.zibSyncStatus()).colour;
}

juce::String StudioComponent::bpmText() const
{
    // This reads the song's timing metadata on every call; refreshControls keeps the result in
    // tempo for painting.
    return tempoText (selectedSong.empty() ? tolv::studio::TimingMetadata {} : tolv::studio::loadTimingMetadata (selectedSong));
}

void StudioComponent::timerCallback()
{
    // The position is read before the end is checked, so the last position is kept. A stream that
    // has ended stops with its position reset.
    if (deviceOpen && transportLoaded)
    {
        trackPlaybackPosition();
        if (transport.hasStreamFinished())
            stopPlayback (true, false);
    }

    // The refresh runs on every tick, whether or not anything plays.
    refresh();
    pollOnlyWhereSeen();
}

void StudioComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    for (auto take : allTakes)
    {
        // Thumbnails report as they load. Each take that has one gets its cached waveform images
        // marked for rebuilding, and every timeline's area is repainted.
        if (takes[index (take)].thumbnail != nullptr)
            takes[index (take)].imagesDirty = true;
        repaint (timelines[index (take)].getBounds());
    }
}

void StudioComponent::chooseLibrary()
{
    // The chooser is kept as a member so it lives while the asynchronous dialog is open; the
    // callback releases it.
    fileChooser = std::make_unique<StudioFileChooser> ("Choose your DRAVLIN location", state.libraryDirectory(), juce::String());
    fileChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                              [this] (const juce::File& folder) {
                                  // An empty juce::File means the dialog was cancelled, and then
                                  // nothing changes.
                                  if (folder != juce::File())
                                  {
                                      // Playback stops before the library changes, since the
                                      // playing take belongs to the old library.
                                      stopPlayback (false, true);
                                      const auto result = state.setLibraryDirectory (folder);
                                      // The refresh runs even when the change failed, so the
                                      // window shows whichever library the state now holds before
                                      // the warning appears.
                                      refresh();
                                      if (result.failed())
                                          showOkMessage (*this, juce::MessageBoxIconType::WarningIcon, "Library not changed",
                                                         result.getErrorMessage());
                                  }
                                  fileChooser.reset();
                              });
}
