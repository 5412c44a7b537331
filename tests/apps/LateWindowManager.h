#pragma once

// The display's window manager, played by the test on a display connection and thread of its own,
// so that a test decides when and in which order the requests of the program's windows are
// answered.

#include <X11/Xlib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>

namespace tolv::app::test
{

/** Maps windows and gives them the sizes they ask for, at once; while held, it keeps their
    requests back, and answers them only when told, as a busy window manager does: the map first,
    then the sizes newest first, so that the oldest size asked for comes last. */
class LateWindowManager
{
public:
    struct Size
    {
        int width = 0, height = 0;
        bool operator== (const Size& other) const { return width == other.width && height == other.height; }
    };

    LateWindowManager()
        : display (XOpenDisplay (nullptr))
    {
        if (display == nullptr)
            throw std::runtime_error ("no display for the window manager");
        XSelectInput (display, DefaultRootWindow (display), SubstructureRedirectMask | SubstructureNotifyMask);
        XSync (display, False);
        thread = std::thread ([this] { run(); });
    }

    ~LateWindowManager()
    {
        stopping = true;
        thread.join();
        XCloseDisplay (display);
    }

    LateWindowManager (const LateWindowManager&) = delete;
    LateWindowManager& operator= (const LateWindowManager&) = delete;

    /** From now on, requests wait until answerLate(). */
    void hold() { holding = true; }

    /** Answers what waited: the maps, then the sizes newest first; later requests are answered at once. */
    void answerLate() { releasing = true; }

    /** Every size the window asked the window manager for, oldest first. */
    std::vector<Size> sizesAskedFor (::Window window)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return asked[window];
    }

    /** Gives the window a size of the window manager's own choosing, as an answer that arrives
        late would; returns once the display server has it. */
    void resize (::Window window, Size size)
    {
        std::unique_lock<std::mutex> lock (mutex);
        resizes.push_back ({ window, size });
        resized.wait (lock, [this] { return resizes.empty(); });
    }

private:
    void run()
    {
        std::vector<XEvent> waiting;
        while (! stopping)
        {
            if (releasing.exchange (false))
            {
                holding = false;
                releaseInLateOrder (waiting);
            }
            resizeAsTold();

            while (XPending (display) > 0)
            {
                XEvent event;
                XNextEvent (display, &event);
                if (event.type == DestroyNotify)
                    forget (waiting, event.xdestroywindow.window);
                else if (event.type == MapRequest || event.type == ConfigureRequest)
                    take (event, waiting);
            }

            pollfd descriptor { ConnectionNumber (display), POLLIN, 0 };
            ::poll (&descriptor, 1, 10);
        }
    }

    void take (const XEvent& event, std::vector<XEvent>& waiting)
    {
        if (const auto& request = event.xconfigurerequest; event.type == ConfigureRequest && (request.value_mask & (CWWidth | CWHeight)) != 0)
        {
            const std::lock_guard<std::mutex> lock (mutex);
            asked[request.window].push_back ({ request.width, request.height });
        }
        if (holding)
            waiting.push_back (event);
        else
            answer (event);
    }

    void resizeAsTold()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (resizes.empty())
            return;
        for (const auto& [window, size] : resizes)
            XResizeWindow (display, window, (unsigned) size.width, (unsigned) size.height);
        XSync (display, False);
        resizes.clear();
        resized.notify_all();
    }

    static void forget (std::vector<XEvent>& waiting, ::Window window)
    {
        std::erase_if (waiting, [window] (const XEvent& event) {
            return (event.type == MapRequest ? event.xmaprequest.window : event.xconfigurerequest.window) == window;
        });
    }

    void releaseInLateOrder (std::vector<XEvent>& waiting)
    {
        for (const auto& event : waiting)
            if (event.type == MapRequest)
                answer (event);
        for (auto event = waiting.rbegin(); event != waiting.rend(); ++event)
            if (event->type == ConfigureRequest)
                answer (*event);
        waiting.clear();
    }

    void answer (const XEvent& event)
    {
        if (event.type == MapRequest)
        {
            XMapWindow (display, event.xmaprequest.window);
        }
        else
        {
            const auto& request = event.xconfigurerequest;
            XWindowChanges changes {};
            changes.x = request.x;
            changes.y = request.y;
            changes.width = request.width;
            changes.height = request.height;
            changes.border_width = request.border_width;
            const auto mask = request.value_mask & (CWX | CWY | CWWidth | CWHeight | CWBorderWidth);
            XConfigureWindow (display, request.window, (unsigned) mask, &changes);
        }
        XFlush (display);
    }

    Display* display;
    std::thread thread;
    std::atomic<bool> stopping { false }, holding { false }, releasing { false };
    std::mutex mutex;
    std::condition_variable resized;
    std::map<::Window, std::vector<Size>> asked;
    std::vector<std::pair<::Window, Size>> resizes;
};

} // namespace tolv::app::test
