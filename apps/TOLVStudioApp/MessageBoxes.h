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

/** Asks before something is destroyed: the warning icon, "Delete permanently" and "Cancel". The
    action runs after "Delete permanently" only while the owner still exists. */
inline void confirmDestruction (juce::Component& owner, const juce::String& title, const juce::String& message,
                                std::function<void()> action)
{
    juce::AlertWindow::showAsync (juce::MessageBoxOptions()
                                      .withIconType (juce::MessageBoxIconType::WarningIcon)
                                      .withTitle (title)
                                      .withMessage (message)
                                      .withButton ("Delete permanently")
                                      .withButton ("Cancel")
                                      .withAssociatedComponent (&owner),
                                  [alive = juce::Component::SafePointer<juce::Component> (&owner), action = std::move (action)] (int result) {
                                      if (alive != nullptr && result == 1)
                                          action();
                                  });
}
