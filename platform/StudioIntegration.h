#pragma once

// What the studio needs of the desktop beyond its GUI framework: being told when the user comes
// back to it, bringing its window forward, the marker that stops the plug-in from launching it,
// an orderly termination request and the status icon's menu. Message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tolv::app
{

/** Calls the handler whenever the studio becomes the active application again (one of its windows
    gains the focus after none had it). Replaces an earlier handler. */
void installReopenHandler (std::function<void()> handler);

/** Forgets the handler; does nothing when none was installed. */
void removeReopenHandler();

/** Un-minimises the window titled "VORN DRAVLIN", shows it and brings it to the front with focus. */
void bringStudioWindowToFront();

/** Writes (true) or removes (false) the automatic-launch marker; creates its folder either way and
    reports nothing. The marker is written atomically and holds no bytes. */
void setAutomaticLaunchSuppressed (bool suppressed);

/** Asks the application to quit, later, on the message thread: the framework's quit request. */
void requestApplicationTermination();

/** Pops up the status menu at the mouse: "Open VORN DRAVLIN" (tag 1), "Pause Capture" or, when
    paused, "Resume Capture" (2), "Quit VORN DRAVLIN" (3). Modal loops are off in the studio, so
    the menu returns at once and the chosen tag, or 0 when it was dismissed, goes to onChosen on
    the message thread. A quick click on an item counts (MenuClickWatch), and the menu stays open
    whatever the desktop does meanwhile, until the user chooses or dismisses (StatusMenuHold). */
void showStatusItemMenu (bool paused, std::function<void (int)> onChosen);

/**
    While it exists, a click on an item of an open pop-up menu chooses the item, however soon
    after the menu opened it comes.

    The framework's menus ignore a button release in their first 250 ms: it is meant for the
    release of the press that opened them. The status menu opens on a release, so a quick click
    on one of its items was lost and the menu stayed open with the item highlighted; the same
    happens to a quick click in any menu. Only a click that began in the open menu counts, so the
    release of the press that opened a menu still chooses nothing.

    Hold one only while a menu is open: while it exists the framework asks the display server
    where the pointer is ten times a second. Message thread only.
*/
class MenuClickWatch final : private juce::MouseListener
{
public:
    MenuClickWatch();
    ~MenuClickWatch() override;

    MenuClickWatch (const MenuClickWatch&) = delete;
    MenuClickWatch& operator= (const MenuClickWatch&) = delete;

private:
    void mouseDown (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;

    juce::Component::SafePointer<juce::Component> pressedMenu;
};

} // namespace tolv::app
