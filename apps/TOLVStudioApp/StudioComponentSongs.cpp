// The window's side of the song manager: opening it over the window, and what the window does
// when songs are renamed or deleted there.

#include "StudioComponent.h"

#include "SongManagerPanel.h"

void StudioComponent::showSongManager()
{
    const SafePointer<StudioComponent> window (this);
    auto panel = std::make_unique<SongManagerPanel> (
        state,
        [window] {
            if (window != nullptr)
                window->songsChangedInManager();
        },
        [window] (const std::filesystem::path& songFolder) {
            if (window != nullptr)
                window->stopPlaybackOfSong (songFolder);
        });

    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = "DRAVLIN Song Manager";
    options.dialogBackgroundColour = Palette::background;
    options.content.setOwned (panel.release());
    options.componentToCentreAround = this;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = true;
    options.useBottomRightCornerResizer = true;

    if (auto* dialog = options.launchAsync())
        dialog->setResizeLimits (620, 400, 980, 760);
}

void StudioComponent::songsChangedInManager()
{
    stopPlayback (false, true);
    selectedSong.clear();
    refresh();
}

void StudioComponent::stopPlaybackOfSong (const std::filesystem::path& songFolder)
{
    // Only the shown song's takes are ever loaded for playback.
    if (transportLoaded && songFolder == selectedSong)
        stopPlayback (false, false);
}
