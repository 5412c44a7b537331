// What a refresh repaints: only the regions whose picture changed since the last one, so that a
// window left open beside the DAW for hours costs next to nothing while nothing happens. The
// controls repaint themselves when their text, state or colour changes. A window that is not
// seen is not polled at all.

#include "StudioComponent.h"

#include "StudioState.h"

namespace
{

// The regions of the window's own painting (StudioComponentPaint.cpp).
constexpr int headerHeight = 98;
const juce::Rectangle<int> statusPanel { 28, 164, 724, 70 };
const juce::Rectangle<int> tempoArea { 466, 284, 42, 18 };
const juce::Rectangle<int> bottomPanel { 28, 632, 724, 184 };
constexpr std::size_t activitiesShown = 4;

// The framework lets go of a window's drawing buffer after 3 s without a paint, and at the next
// paint sets the window's place again from its own record of it, which a window manager that
// adds a title bar takes as the frame's place: the window would move down by the bar's height.
// A pixel of the margin painted every 2 s keeps the buffer.
constexpr int refreshesPerKeepAlive = 8;
const juce::Rectangle<int> keepAlivePixel { 779, 849, 1, 1 };

/** A take's row with the rule below it. */
juce::Rectangle<int> takeRowArea (StudioComponent::Take take)
{
    return { 40, 312 + 84 * static_cast<int> (take), 700, 85 };
}

} // namespace

StudioComponent::Picture StudioComponent::currentPicture() const
{
    Picture picture;
    picture.profile = profileImage;
    picture.cover = coverImage;
    picture.bridge = bridgeStatusRow (state.hasLibrary(), state.isPaused(), state.captureProblem(), snapshot);
    picture.cloud = cloudStatusRow (state.isZibConnected(), state.zibSyncStatus());
    picture.tempo = tempo;

    for (auto take : allTakes)
    {
        const auto& shown = takes[index (take)];
        picture.takeRows[index (take)] = { take == selectedTake, takeFileExists[index (take)], shown.path, shown.modificationTime,
                                           shown.fileSize, shown.lengthSeconds, shown.positionSeconds, shown.stitches };
    }

    for (std::size_t i = 0; i < std::min (activities.size(), activitiesShown); ++i)
        picture.latestActivities.emplace_back (activities[i].title, activities[i].detail);
    return picture;
}

void StudioComponent::repaintWhatChanged()
{
    auto now = currentPicture();
    bool repainted = true;

    if (! painted.has_value())
    {
        repaint();
    }
    else
    {
        const auto& before = *painted;
        const auto repaintIf = [&] (bool changed, juce::Rectangle<int> area) {
            if (changed)
                repaint (area);
            repainted = repainted || changed;
        };

        repainted = false;
        repaintIf (now.profile != before.profile || now.cover != before.cover, { 0, 0, getWidth(), headerHeight });
        repaintIf (now.bridge != before.bridge || now.cloud != before.cloud, statusPanel);
        repaintIf (now.tempo != before.tempo, tempoArea);
        for (auto take : allTakes)
            repaintIf (now.takeRows[index (take)] != before.takeRows[index (take)], takeRowArea (take));
        repaintIf (now.latestActivities != before.latestActivities, bottomPanel);
    }

    painted = std::move (now);

    if (repainted)
        refreshesWithoutRepaint = 0;
    else if (++refreshesWithoutRepaint >= refreshesPerKeepAlive)
    {
        repaint (keepAlivePixel);
        refreshesWithoutRepaint = 0;
    }
}

// The display's refresh drives the playback cursor; with nothing playing it has nothing to do.
void StudioComponent::followPlaybackOnEveryFrame()
{
    const bool playing = deviceOpen && transportLoaded && transport.isPlaying();
    if (playing == (vblank != nullptr))
        return;

    vblank = playing ? std::make_unique<juce::VBlankAttachment> (this, [this] { updatePlaybackVisual(); }) : nullptr;
}

// Hidden, the window's poll would only wake the studio: nobody sees what it sets. It goes on
// while a take plays, whose end it notices, and the window is brought up to date as it shows.
void StudioComponent::showingChanged()
{
    hiddenAfterShowing = ! isShowing();

    if (hiddenAfterShowing)
    {
        pollOnlyWhereSeen();
        return;
    }

    refresh();
    startTimerHz (4);
}

void StudioComponent::pollOnlyWhereSeen()
{
    if (hiddenAfterShowing && ! takeIsPlaying())
        stopTimer();
}
