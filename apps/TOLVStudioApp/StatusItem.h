#pragma once

// The studio's status item: its icon in the desktop's tray and the menu it pops up.

#include "StatusIcon.h"

#include <functional>
#include <memory>

enum StatusMenuTag
{
    openTag = 1,
    togglePauseTag = 2,
    quitTag = 3
};

/** The status-bar item: a plain click opens the window, a context click pops up the menu. */
class StatusItem final
{
public:
    std::function<void()> onOpen;
    std::function<void()> onTogglePause;
    std::function<bool()> isPaused;
    std::function<void()> onQuit;
    std::function<void()> onMenuOpening;

    StatusItem();

private:
    void openMenu();
    void actOn (int tag);

    tolv::app::StatusIcon icon;
    std::shared_ptr<bool> lifetime = std::make_shared<bool> (true);
};
