// What the window's own commands do: the transport buttons and timelines, pause and resume,
// rescanning the library, resetting Latest Edits after a confirmation, and connecting to the
// cloud library with a key or disconnecting after a confirmation. Every dialog is asynchronous
// and does nothing once the window that opened it is gone.

#include "StudioComponent.h"

#include "AlertBoxLookAndFeel.h"
#include "MessageBoxes.h"
#include "StudioState.h"

namespace
{

/** A question with a confirming button (result 1, Return) and "Cancel" (result 0, Escape). */
void confirm (juce::Component& window, const juce::String& title, const juce::String& message,
              const juce::String& confirmText, std::function<void()> onConfirmed)
{
    const auto options = juce::MessageBoxOptions()
                             .withIconType (juce::MessageBoxIconType::QuestionIcon)
                             .withTitle (title)
                             .withMessage (message)
                             .withButton (confirmText)
                             .withButton ("Cancel")
                             .withAssociatedComponent (&window);

    juce::AlertWindow::showAsync (options, [safe = juce::Component::SafePointer (&window),
                                            onConfirmed = std::move (onConfirmed)] (int result)
    {
        if (result == 1 && safe != nullptr)
            onConfirmed();
    });
}

} // namespace

void StudioComponent::wireCommands()
{
    refreshButton.onClick = [this] { rescanLibrary(); };
    pauseButton.onClick = [this] { togglePause(); };
    resetEditsButton.onClick = [this] { confirmResetLatestEdits(); };
    pressOnlyWithThePointer (resetEditsButton);
    connectButton.onClick = [this] { connectOrDisconnect(); };
    rewindButton.onClick = [this] { skipTake (selectedTake, -5.0); };
    playButton.onClick = [this] { playTake (selectedTake); };
    stopButton.onClick = [this] { stopPlayback (false, true); };
    forwardButton.onClick = [this] { skipTake (selectedTake, 5.0); };
    loopButton.onClick = [this] { loopToggled(); };

    for (auto take : allTakes)
        timelines[index (take)].onValueChange = [this, take] { seekFromTimeline (take); };
}

void StudioComponent::togglePause()
{
    state.setPaused (! state.isPaused());
    refresh();
}

void StudioComponent::rescanLibrary()
{
    state.refreshLibrary();
    // A rescan shows the folders as they are now, not as the state's last listing saw them.
    state.reloadSongs();
    refresh();
}

void StudioComponent::confirmResetLatestEdits()
{
    // The result is not shown at once: the next refresh shows the activity and the files.
    confirmIrreversible (*this, juce::MessageBoxIconType::QuestionIcon, "Reset Latest Edits?",
                         "This restores Latest Edits from the protected Full Mix. The Full Mix and its history are not changed.",
                         "Reset", [this] { state.resetLatestEdits(); });
}

void StudioComponent::connectOrDisconnect()
{
    if (state.isZibConnected())
        confirmDisconnect();
    else
        promptForConnectionKey();
}

void StudioComponent::confirmDisconnect()
{
    confirm (*this, "Disconnect ORBALIN?", "Automatic ORBALIN updates will pause until Studio is connected again.",
             "Disconnect", [this]
             {
                 state.clearZibConnection();
                 refresh();
             });
}

void StudioComponent::promptForConnectionKey()
{
    auto* prompt = new juce::AlertWindow ("Connect ORBALIN", "Paste the connection key created in your ORBALIN account.",
                                          juce::MessageBoxIconType::NoIcon, this);
    // The key is a secret: the field shows it masked, and it goes nowhere but to the state.
    prompt->addTextEditor ("token", {}, "Connection key", true);
    prompt->addButton ("Connect", 1, juce::KeyPress (juce::KeyPress::returnKey));
    prompt->addButton ("Cancel", 0, juce::KeyPress (juce::KeyPress::escapeKey));
    AlertBoxLookAndFeel::settleOnDesktop (*prompt);

    prompt->enterModalState (true, juce::ModalCallbackFunction::create (
        [safe = juce::Component::SafePointer (this), field = juce::Component::SafePointer (prompt)] (int result)
        {
            if (result != 1 || safe == nullptr || field == nullptr)
                return;

            auto* editor = field->getTextEditor ("token");
            safe->state.setZibConnectionToken (editor->getText());
            editor->clear();
            safe->refresh();
        }), true);

    typeIntoField (*prompt, "token");
}
