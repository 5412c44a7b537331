#pragma once

// The status menu held open as a desktop's own menus are, until the user chooses or dismisses.

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

namespace tolv::app
{

/**
    Keeps an open pop-up menu of the framework's from closing by itself at what the desktop does
    meanwhile.

    The framework closes its menus at once when none of the program's windows has the keyboard
    focus, and when a window of the program with a title bar moves (taken for the user dragging it).
    A window manager whose focus follows the pointer takes the focus away from the menu as the
    pointer leaves the status icon for the menu, and one placing a window just shown moves it
    after the menu opened: either way the menu closed by itself.

    While this exists the menu holds the pointer, as a desktop's own menus do: the window manager
    sees the pointer go nowhere, and leaves the focus where it is; a press outside the menu, which
    then reaches only the menu, closes it. The program's windows with a title bar hear nothing of
    their moves until it ends; then they learn where they are. Message thread only; make one once
    the menu is shown, and end it when the menu has closed.
*/
class StatusMenuHold final : private juce::Timer
{
public:
    explicit StatusMenuHold (juce::Component& menu);
    ~StatusMenuHold() override;

    StatusMenuHold (const StatusMenuHold&) = delete;
    StatusMenuHold& operator= (const StatusMenuHold&) = delete;

private:
    void timerCallback() override;

    struct Quieted
    {
        unsigned long window = 0;
        long eventMask = 0;
    };

    juce::Component::SafePointer<juce::Component> menu;
    bool holding = false;
    int presses = 0;
    long rootEventMask = 0;
    std::vector<Quieted> quieted;
};

} // namespace tolv::app
