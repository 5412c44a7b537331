// Playing a take: the device opens only while a take plays, STOP keeps the position, skips and
// seeks move the remembered position and, when the take plays, the transport with it. A device
// that cannot be opened is named in a message box, and every PLAY looks for it again.

#include "StudioComponent.h"

#include "MessageBoxes.h"

#include <algorithm>

void StudioComponent::playTake (Take take)
{
    auto& takeState = takes[index (take)];
    if (takeState.path.empty() || takeState.lengthSeconds <= 0.0)
        return;

    if (takeIsLoaded (take))
    {
        transport.start();
        followPlaybackOnEveryFrame();
        return;
    }

    stopPlayback (false, true);

    auto* reader = formatManager.createReaderFor (juce::File (takeState.path.string()));
    if (reader == nullptr)
        return;

    const auto readerRate = reader->sampleRate;
    readerSource = std::make_unique<juce::AudioFormatReaderSource> (reader, true);
    readerSource->setLooping (loopButton.getToggleState());

    if (const auto error = openOutputDevice(); error.isNotEmpty())
    {
        readerSource.reset();
        showOkMessage (*this, juce::MessageBoxIconType::WarningIcon, "Playback could not start",
                       error.trim() + "\n\nPLAY tries the output device again.");
        return;
    }

    deviceOpen = true;
    sourcePlayer.setSource (&transport);
    deviceManager.addAudioCallback (&sourcePlayer);
    transport.setSource (readerSource.get(), 0, nullptr, readerRate, 2);
    playingTake = take;
    transportLoaded = true;
    transport.setPosition (std::clamp (takeState.positionSeconds, 0.0, transport.getLengthInSeconds()));
    transport.start();
    refresh();
}

juce::String StudioComponent::openOutputDevice()
{
    // The device may have been plugged in, or let go by the program that held it, since the last
    // try: the framework lists devices only once unless asked again.
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        type->scanForDevices();

    const auto error = deviceManager.initialiseWithDefaultDevices (0, 2);
    if (error.isEmpty() && deviceManager.getCurrentAudioDevice() == nullptr)
        return "No audio output device was found.";
    return error;
}

void StudioComponent::skipTake (Take take, double seconds)
{
    auto& takeState = takes[index (take)];
    takeState.positionSeconds = std::clamp (takeState.positionSeconds + seconds, 0.0, takeState.lengthSeconds);
    if (takeIsLoaded (take))
        transport.setPosition (takeState.positionSeconds);
    refresh();
}

void StudioComponent::seekTake (Take take, double fraction)
{
    auto& takeState = takes[index (take)];
    takeState.positionSeconds = std::clamp (fraction, 0.0, 1.0) * takeState.lengthSeconds;
    if (takeIsLoaded (take))
        transport.setPosition (takeState.positionSeconds);
    repaint();
}

void StudioComponent::loopToggled()
{
    if (takeIsLoaded (selectedTake) && readerSource != nullptr)
        readerSource->setLooping (loopButton.getToggleState());
}

void StudioComponent::seekFromTimeline (Take take)
{
    // Selecting another take refreshes every timeline from its take: keep what the user chose.
    const auto fraction = timelines[index (take)].getValue();
    selectTake (take);
    seekTake (take, fraction);
}
