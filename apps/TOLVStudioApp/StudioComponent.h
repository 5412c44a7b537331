#pragma once

#include "CaptureService.h"
#include "Palette.h"
#include "SongFolders.h"
#include "StudioFileChooser.h"
#include "StudioStatusText.h"
#include "TOLVUpdateResult.h"
#include "ZibSongDescription.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

class StudioState;

/**
    The content of the studio's main window: the brand header, the library location, the bridge
    and cloud status rows, the selected song with its three takes drawn as waveforms, the
    transport buttons and the latest capture activity.

    It polls rather than listens: a 4 Hz timer copies the capture snapshot and the activity log
    from the StudioState, re-lists the songs, re-checks the take files and sets the text, enabled
    state and colour of every control. Geometry is fixed (780 by 850). Message thread only.
*/
class StudioComponent : public juce::Component,
                        private juce::Timer,
                        private juce::ChangeListener
{
public:
    /** The three takes of a song, in row order. */
    enum class Take : std::int32_t
    {
        master = 0,
        fullMix = 1,
        latestEdit = 2
    };

    static constexpr std::array<Take, 3> allTakes { Take::master, Take::fullMix, Take::latestEdit };

    /** A bar marker of a mix: where a slice starts, as a fraction of the take and a bar number. */
    using TakeStitch = tolv::sync::StitchMarker;

    /** What the window keeps for one take: the file it shows and its cached waveform. */
    struct TakeState
    {
        std::filesystem::path path;
        std::filesystem::file_time_type modificationTime {};
        std::uintmax_t fileSize = 0;
        double lengthSeconds = 0.0;
        double positionSeconds = 0.0;
        std::unique_ptr<juce::AudioThumbnail> thumbnail;
        juce::Image dimImage;
        juce::Image fullImage;
        bool imagesDirty = true;
        std::vector<TakeStitch> stitches;
    };

    /** Draws the window's buttons (most transport and version buttons as small icons chosen by
        their text), its song choice and its timelines (a bare playback cursor). */
    class TOLVLookAndFeel : public juce::LookAndFeel_V4
    {
    public:
        TOLVLookAndFeel();
        ~TOLVLookAndFeel() override;

        void drawButtonBackground (juce::Graphics&, juce::Button&, const juce::Colour& backgroundColour,
                                   bool highlighted, bool down) override;
        void drawButtonText (juce::Graphics&, juce::TextButton&, bool highlighted, bool down) override;

        /** The font of a button's text: bold 11, or 9.5 for the reveal button's text and texts
            that speak of an update, smaller where the text would not show whole (ButtonText). */
        juce::Font getTextButtonFont (juce::TextButton&, int buttonHeight) override;

        /** The window's message boxes are the studio's (AlertBoxLookAndFeel). */
        juce::AlertWindow* createAlertWindow (const juce::String& title, const juce::String& message, const juce::String& button1,
                                              const juce::String& button2, const juce::String& button3, juce::MessageBoxIconType,
                                              int numButtons, juce::Component* associatedComponent) override;
        void drawComboBox (juce::Graphics&, int width, int height, bool down,
                           int buttonX, int buttonY, int buttonW, int buttonH, juce::ComboBox&) override;
        void drawLinearSlider (juce::Graphics&, int x, int y, int width, int height, float sliderPos,
                               float minSliderPos, float maxSliderPos, juce::Slider::SliderStyle, juce::Slider&) override;
        int getSliderThumbRadius (juce::Slider&) override;
    };

    explicit StudioComponent (StudioState& studioState);
    ~StudioComponent() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    /** Re-polls everything and sets every control; also the end of every command. */
    void refresh();
    void refreshSongChoices();

    juce::String statusTitle() const;
    juce::String statusDetail() const;
    juce::Colour statusColour() const;
    juce::String zibStatusTitle() const;
    juce::String zibStatusDetail() const;
    juce::Colour zibStatusColour() const;
    juce::String bpmText() const;

    std::filesystem::path selectedSongDirectory() const { return selectedSong; }
    juce::String selectedSongTitle() const;

    // Takes ------------------------------------------------------------------------------------
    TakeState& takeState (Take take) { return takes[index (take)]; }
    const TakeState& takeState (Take take) const { return takes[index (take)]; }
    juce::Slider& takeTimeline (Take take) { return timelines[index (take)]; }
    static juce::Colour waveformColour (Take take);
    static juce::String takeName (Take take);
    static juce::String versionKind (Take take);

    std::filesystem::path pathForTake (Take take) const;
    void refreshTakeChoices();
    void refreshTakeMetadata (Take take, const std::filesystem::path& file);
    void refreshTakeStitches (Take take);
    void rebuildWaveformImage (Take take, juce::Rectangle<int> area);
    void drawWaveform (juce::Graphics&, Take take, juce::Rectangle<int> area);
    juce::String takeTimeText (Take take) const;

    void selectTake (Take take);
    void playTake (Take take);
    void stopPlayback (bool resetPosition, bool refreshAfterwards);
    void skipTake (Take take, double seconds);
    void seekTake (Take take, double fraction);
    void updatePlaybackVisual();

    /** Opens the folder chooser for the library location. */
    void chooseLibrary();

    // Masters, versions, the file manager and listen alerts -------------------------------------
    void beginAddMaster();
    void promptForNewMasterSong();
    void chooseMasterForCurrentSong();
    void chooseMasterForNewSong (const juce::String name);
    void showMasterImportResult (const juce::String title, const juce::String message, bool success);
    void confirmDeleteTake (Take take);
    void deleteTake (Take take);
    void revealTake (Take take);
    void showAlertAudienceMenu();

    /** Opens the song manager over the window. */
    void showSongManager();

    // The update check ---------------------------------------------------------------------------
    void checkForUpdates();
    void showAvailableUpdate (const TOLVUpdateInfo info);

private:
    friend struct StudioComponentTestAccess;

    static std::size_t index (Take take) noexcept { return static_cast<std::size_t> (take); }
    std::array<juce::TextButton*, 21> allButtons();
    bool takeIsLoaded (Take take) const noexcept;
    bool takeIsPlaying() const;
    juce::String openOutputDevice();
    void setCursorShown (juce::Slider& timeline, bool shown);
    void trackPlaybackPosition();
    void setUpControls();
    void chooseSongFromList();
    void wireCommands();
    void loopToggled();
    void seekFromTimeline (Take take);
    void togglePause();
    void rescanLibrary();
    void confirmResetLatestEdits();
    void connectOrDisconnect();
    void promptForConnectionKey();
    void confirmDisconnect();
    void refreshControls();
    void paintHeader (juce::Graphics&);
    void drawHeaderBand (juce::Graphics&) const;
    void paintStatusRow (juce::Graphics&, int y, const juce::String& label, const juce::String& title,
                         const juce::String& detail, juce::Colour colour);
    void paintTakeRow (juce::Graphics&, Take take, juce::Rectangle<int> row, const juce::Slider& timeline);
    void paintBottomPanel (juce::Graphics&);
    void drawPanel (juce::Graphics&, juce::Rectangle<float> area, juce::Colour stripe) const;

    void setUpLibraryCommands();
    void sendListenAlert (const juce::String& audience);
    void showUpdateResult (const TOLVUpdateResult& result);
    void songsChangedInManager();
    void stopPlaybackOfSong (const std::filesystem::path& songFolder);

    void timerCallback() override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;

    /** What the window's own painting shows, by region, as a refresh finds it. */
    struct Picture
    {
        struct TakeRow
        {
            bool selected = false;
            bool fileExists = false;
            std::filesystem::path path;
            std::filesystem::file_time_type modificationTime {};
            std::uintmax_t fileSize = 0;
            double lengthSeconds = 0.0;
            double positionSeconds = 0.0;
            std::vector<TakeStitch> stitches;
            bool operator== (const TakeRow&) const = default;
        };

        juce::Image profile, cover;
        StatusRow bridge, cloud;
        juce::String tempo;
        std::array<TakeRow, 3> takeRows;
        std::vector<std::pair<std::string, std::string>> latestActivities;
    };

    Picture currentPicture() const;
    void repaintWhatChanged();
    void followPlaybackOnEveryFrame();
    void showingChanged();
    void pollOnlyWhereSeen();

    /** Tells the component when its window starts or stops showing (hidden, minimised, or its
        native window given back). */
    struct ShowingWatch final : juce::ComponentMovementWatcher
    {
        explicit ShowingWatch (StudioComponent& owner) : juce::ComponentMovementWatcher (&owner), component (owner) {}
        void componentMovedOrResized (bool, bool) override {}
        void componentPeerChanged() override {}
        void componentVisibilityChanged() override { component.showingChanged(); }
        StudioComponent& component;
    };

    StudioState& state;
    TOLVLookAndFeel lookAndFeel;
    std::unique_ptr<juce::VBlankAttachment> vblank;   ///< only while a take plays
    juce::Image logo;
    juce::Image profileImage;
    juce::Image coverImage;
    juce::Label libraryLabel;
    juce::TextButton libraryButton { "CHANGE" };
    juce::TextButton pauseButton { "PAUSE CAPTURE" };
    juce::TextButton resetEditsButton { "RESET LATEST EDITS" };
    juce::TextButton connectButton { "CONNECT ORBALIN" };
    juce::TextButton addMasterButton { "ADD MASTER" };
    juce::TextButton refreshButton { "REFRESH" };
    juce::TextButton checkUpdatesButton { "CHECK UPDATES" };
    juce::ComboBox songChoice;
    std::array<juce::TextButton, 3> takeButtons { juce::TextButton { "Master" }, juce::TextButton { "Latest Full Mix" },
                                                  juce::TextButton { "Latest Edit" } };
    std::array<juce::TextButton, 3> deleteButtons { juce::TextButton { "DELETE VERSION" }, juce::TextButton { "DELETE VERSION" },
                                                    juce::TextButton { "DELETE VERSION" } };
    juce::TextButton songManagerButton { "SONG MANAGER" };
    juce::TextButton rewindButton { "-5s" };
    juce::TextButton playButton { "PLAY" };
    juce::TextButton stopButton { "STOP" };
    juce::TextButton forwardButton { "+5s" };
    juce::TextButton loopButton { "LOOP" };
    juce::TextButton revealButton;
    juce::TextButton alertButton { "ALERT" };
    std::array<juce::Slider, 3> timelines;
    std::unique_ptr<StudioFileChooser> fileChooser;
    tolv::studio::CaptureServiceSnapshot snapshot;
    std::vector<tolv::studio::CaptureActivity> activities;
    juce::AudioFormatManager formatManager;
    juce::AudioThumbnailCache thumbnailCache { 4 };
    juce::AudioDeviceManager deviceManager;
    juce::AudioSourcePlayer sourcePlayer;
    juce::AudioTransportSource transport;
    std::unique_ptr<juce::AudioFormatReaderSource> readerSource;
    std::vector<tolv::studio::SongEntry> songs;
    std::filesystem::path selectedSong;
    std::filesystem::path lastFollowedSong;
    Take selectedTake = Take::fullMix;
    std::int32_t availableTakes = -1;
    std::array<TakeState, 3> takes;
    Take playingTake = Take::fullMix;
    bool transportLoaded = false;
    bool deviceOpen = false;

    // What the last refresh found, so that a paint touches no file: whether each take's file
    // exists and the tempo text. The header band as last drawn, with the pictures it shows.
    std::array<bool, 3> takeFileExists {};
    juce::String tempo;
    juce::Image headerBand;
    juce::Image headerProfile;
    juce::Image headerCover;

    // What the window showed after the last refresh: the next one repaints only what differs.
    std::optional<Picture> painted;
    int refreshesWithoutRepaint = 0;

    bool hiddenAfterShowing = false;
    ShowingWatch showingWatch { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StudioComponent)
};
