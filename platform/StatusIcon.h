#pragma once

// The studio's icon in the desktop's system tray, the stand-in for a menu-bar status item.
//
// It docks a small window of its own into the tray by the freedesktop System Tray protocol
// (XEmbed), on a display connection of its own that the program's event loop watches. The
// framework's own tray component is a whole desktop window of the framework, which redraws and
// looks at the display every frame for as long as it exists: a studio running hidden then never
// sleeps. This one costs nothing until the display server has something for it: its window shown
// again, a click on it, or the tray going away or a new one taking the desktop.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tolv::app
{

/** An image at one size: premultiplied 0xAARRGGBB pixels, row after row from the top. */
struct StatusIconPixels
{
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> argb;
};

class StatusIcon final
{
public:
    /** Draws the icon for a window of the given size, which the tray chooses. */
    using Renderer = std::function<StatusIconPixels (int width, int height)>;

    /** Asks the desktop's tray to show the icon; without a display it does nothing. Message
        thread only, as is everything it calls. */
    explicit StatusIcon (Renderer renderer);
    ~StatusIcon();

    StatusIcon (const StatusIcon&) = delete;
    StatusIcon& operator= (const StatusIcon&) = delete;

    /** A click with the first or middle button, released, as any framework button reacts. */
    std::function<void()> onClick;

    /** A click with the right button, or with Control held. */
    std::function<void()> onContextClick;

private:
    struct Tray;
    std::unique_ptr<Tray> tray;
};

} // namespace tolv::app
