#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

/** A message box with one button "OK" and no completion, attached to the component that shows
    it; it does not block. */
inline void showOkMessage (juce::Component& owner, juce::MessageBoxIconType icon, const juce::String& title,
                           const juce::String& message)
{
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (icon)
                                      .withTitle (title)
                                      .withMessage (message)
                                      .withButton ("OK")
                                      .withAssociatedComponent (&owner),
                                  nullptr);
}

/** Asks before a change that cannot be undone, with the confirming button (result 1) and
    "Cancel" (result 0), in the owner's look of message boxes. "Cancel" has the focus when the box
    opens, so Return answers "Cancel" until Tab moves the focus (and its ring) to the confirming
    button; Escape always answers "Cancel", and no letter presses a button. The action runs only
    while the owner still exists. */
inline void confirmIrreversible (juce::Component& owner, juce::MessageBoxIconType icon, const juce::String& title,
                                 const juce::String& message, const juce::String& confirmText, std::function<void()> action)
{
    auto* box = owner.getLookAndFeel().createAlertWindow (title, message, confirmText, "Cancel", {}, icon, 2, &owner);
    for (auto* child : box->getChildren())
    {
        if (auto* button = dynamic_cast<juce::Button*> (child))
        {
            // A shortcut acts whatever has the focus: only Escape may, and only for "Cancel".
            button->clearShortcuts();
            if (button->getCommandID() == 0)
                button->addShortcut (juce::KeyPress (juce::KeyPress::escapeKey));
            else
                // The box gives the focus to the first button in focus order: "Cancel" comes first.
                button->setExplicitFocusOrder (2);
        }
    }

    box->enterModalState (true,
                          juce::ModalCallbackFunction::create (
                              [alive = juce::Component::SafePointer<juce::Component> (&owner), action = std::move (action)] (int result) {
                                  if (alive != nullptr && result == 1)
                                      action();
                              }),
                          true);
}

/** Asks before something is destroyed: the warning icon, "Delete permanently" and "Cancel". */
inline void confirmDestruction (juce::Component& owner, const juce::String& title, const juce::String& message,
                                std::function<void()> action)
{
    confirmIrreversible (owner, juce::MessageBoxIconType::WarningIcon, title, message, "Delete permanently", std::move (action));
}

/** Types go straight into the prompt's only field. The field comes first among what the box
    lets the keys reach (the framework puts every button there first), so the window's focus
    stays on the field when the display server hands the new window its focus after this call. */
inline void typeIntoField (juce::AlertWindow& prompt, const juce::String& field)
{
    auto* editor = prompt.getTextEditor (field);
    editor->setExplicitFocusOrder (1);
    editor->grabKeyboardFocus();
}

/** A button that destroys something is pressed with the pointer only: it never takes the keyboard
    focus, so a Return or Space pressed by habit never presses it (also not once a dialog has
    closed and the focus goes back to where it was). */
inline void pressOnlyWithThePointer (juce::Button& button)
{
    button.setWantsKeyboardFocus (false);
}
