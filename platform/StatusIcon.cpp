#include "StatusIcon.h"

#include <juce_events/juce_events.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <string>

namespace tolv::app
{
namespace
{
    constexpr long systemTrayRequestDock = 0;
    constexpr long xembedProtocolVersion = 0;
    constexpr long xembedMapped = 1;

    // Trays of GNOME and Xfce show an icon without a minimum size one pixel wide.
    constexpr int minimumSize = 22;

    /** One colour of a true-colour visual: where its bits lie in a pixel. */
    struct Channel
    {
        explicit Channel (unsigned long bits) : mask (bits)
        {
            for (; bits != 0 && (bits & 1) == 0; bits >>= 1)
                ++shift;
            levels = bits;
        }

        unsigned read (unsigned long pixel) const
        {
            return levels == 0 ? 0 : (unsigned) (((pixel & mask) >> shift) * 255 / levels);
        }

        unsigned long write (unsigned value) const { return ((value * levels + 127) / 255) << shift; }

        unsigned long mask = 0;
        int shift = 0;
        unsigned long levels = 0;
    };

    unsigned blend (std::uint32_t premultiplied, int at, unsigned under)
    {
        const unsigned alpha = premultiplied >> 24;
        return ((premultiplied >> at) & 0xff) + (under * (255 - alpha) + 127) / 255;
    }

    enum class Click { none, plain, context };
} // namespace

//==============================================================================
struct StatusIcon::Tray
{
    explicit Tray (Renderer rendererToUse) : renderer (std::move (rendererToUse)) {}

    bool open();
    void close();
    void dock();
    Click readEvents();
    void handle (const XEvent& event, bool& exposed, Click& click);
    void followParent (::Window parent);
    void draw();

    Renderer renderer;
    Display* display = nullptr;
    bool lost = false;
    int screen = 0;
    ::Window root = 0, icon = 0, manager = 0;
    Atom selection = 0, opcode = 0, managerAnnouncement = 0;
    GC gc = nullptr;
    Visual* visual = nullptr;
    int depth = 0, width = minimumSize, height = minimumSize;
    StatusIconPixels image;
    unsigned pressedButton = 0;
    bool pressedForContext = false;
};

// A lost display must not end the process from inside Xlib: the framework's own connection
// learns of it as well and ends the program in order. This one only stops being read.
bool StatusIcon::Tray::open()
{
    display = XOpenDisplay (nullptr);

    if (display == nullptr)
        return false;

    XSetIOErrorExitHandler (display, [] (Display*, void* tray) { static_cast<Tray*> (tray)->lost = true; }, this);

    screen = DefaultScreen (display);
    root = RootWindow (display, screen);
    visual = DefaultVisual (display, screen);
    depth = DefaultDepth (display, screen);
    selection = XInternAtom (display, ("_NET_SYSTEM_TRAY_S" + std::to_string (screen)).c_str(), False);
    opcode = XInternAtom (display, "_NET_SYSTEM_TRAY_OPCODE", False);
    managerAnnouncement = XInternAtom (display, "MANAGER", False);

    // Black until the tray's own background can show through: a parent of another depth
    // could not lend it.
    XSetWindowAttributes attributes {};
    attributes.background_pixel = BlackPixel (display, screen);
    attributes.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    icon = XCreateWindow (display, root, 0, 0, (unsigned) width, (unsigned) height, 0, depth, InputOutput, visual,
                          CWBackPixel | CWEventMask, &attributes);
    gc = XCreateGC (display, icon, 0, nullptr);

    // The tray maps the window once it has embedded it; mapped by itself it would flash up on
    // the desktop, or a window manager would frame it.
    const Atom xembedInfo = XInternAtom (display, "_XEMBED_INFO", False);
    const long info[] = { xembedProtocolVersion, xembedMapped };
    XChangeProperty (display, icon, xembedInfo, xembedInfo, 32, PropModeReplace, reinterpret_cast<const unsigned char*> (info), 2);

    XSizeHints hints {};
    hints.flags = PMinSize;
    hints.min_width = hints.min_height = minimumSize;
    XSetWMNormalHints (display, icon, &hints);

    // A tray that starts later announces itself to the root window's structure listeners.
    XSelectInput (display, root, StructureNotifyMask);
    dock();
    return true;
}

void StatusIcon::Tray::close()
{
    if (display == nullptr)
        return;

    if (! lost)
    {
        XFreeGC (display, gc);
        XDestroyWindow (display, icon);
    }

    XCloseDisplay (display);
    display = nullptr;
}

// The server is held while the owner is found and watched, so that a tray going away in between
// is still heard of.
void StatusIcon::Tray::dock()
{
    XGrabServer (display);
    manager = XGetSelectionOwner (display, selection);

    if (manager != None)
        XSelectInput (display, manager, StructureNotifyMask);

    XUngrabServer (display);

    if (manager != None)
    {
        XEvent request {};
        request.xclient.type = ClientMessage;
        request.xclient.window = manager;
        request.xclient.message_type = opcode;
        request.xclient.format = 32;
        request.xclient.data.l[0] = CurrentTime;
        request.xclient.data.l[1] = systemTrayRequestDock;
        request.xclient.data.l[2] = (long) icon;
        XSendEvent (display, manager, False, NoEventMask, &request);
    }

    XFlush (display);
}

// Every call that waits for the server's answer may read events into the connection's queue,
// where the watched descriptor no longer tells of them: the queue is read empty after the last.
Click StatusIcon::Tray::readEvents()
{
    auto click = Click::none;

    while (! lost)
    {
        bool exposed = false;

        while (! lost && XPending (display) > 0)
        {
            XEvent event;
            XNextEvent (display, &event);
            handle (event, exposed, click);
        }

        if (lost || ! exposed)
            break;

        draw();
    }

    return click;
}

void StatusIcon::Tray::handle (const XEvent& event, bool& exposed, Click& click)
{
    switch (event.type)
    {
        case Expose:
            exposed = exposed || event.xexpose.count == 0;
            break;

        case ConfigureNotify:
            if (event.xconfigure.window == icon && (event.xconfigure.width != width || event.xconfigure.height != height))
            {
                width = event.xconfigure.width;
                height = event.xconfigure.height;
                XClearArea (display, icon, 0, 0, 0, 0, True); // drawn again at the new size
            }
            break;

        case ReparentNotify:
            if (event.xreparent.window == icon)
                followParent (event.xreparent.parent);
            break;

        case DestroyNotify:
            if (event.xdestroywindow.window == manager && manager != None)
                manager = None;
            break;

        case ClientMessage:
            if (event.xclient.message_type == managerAnnouncement && (Atom) event.xclient.data.l[1] == selection)
                dock();
            break;

        case ButtonPress:
            if (pressedButton == 0 && event.xbutton.button >= Button1 && event.xbutton.button <= Button3)
            {
                pressedButton = event.xbutton.button;
                pressedForContext = pressedButton == Button3 || (event.xbutton.state & ControlMask) != 0;
            }
            break;

        case ButtonRelease:
            if (pressedButton != 0 && event.xbutton.button == pressedButton)
            {
                const bool context = pressedForContext || (event.xbutton.state & ControlMask) != 0;
                pressedButton = 0;
                click = context ? Click::context : Click::plain;
            }
            break;

        default:
            break;
    }
}

// A tray that goes away hands the window back to the root window, where it would be a stray
// square on the desktop until the next tray takes it.
void StatusIcon::Tray::followParent (::Window parent)
{
    if (parent == root)
    {
        XUnmapWindow (display, icon);
        return;
    }

    XWindowAttributes attributes {};

    if (XGetWindowAttributes (display, parent, &attributes) != 0 && attributes.depth == depth)
        XSetWindowBackgroundPixmap (display, icon, ParentRelative);
    else
        XSetWindowBackground (display, icon, BlackPixel (display, screen));
}

// The icon is laid over what the tray shows behind it, read back from the window just cleared to
// its background: trays paint their panels in colours and images of their own.
void StatusIcon::Tray::draw()
{
    if (visual->c_class != TrueColor || width <= 0 || height <= 0)
        return;

    if (image.width != width || image.height != height)
        image = renderer (width, height);

    if (image.width != width || image.height != height || image.argb.size() != (size_t) (width * height))
        return;

    XClearWindow (display, icon);
    XImage* shown = XGetImage (display, icon, 0, 0, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);

    if (shown == nullptr)
        return;

    const Channel red (visual->red_mask), green (visual->green_mask), blue (visual->blue_mask);

    for (int y = 0; y < height; ++y)
    {
        for (int x = 0; x < width; ++x)
        {
            const auto pixel = image.argb[(size_t) (y * width + x)];
            const auto under = XGetPixel (shown, x, y);
            XPutPixel (shown, x, y, red.write (blend (pixel, 16, red.read (under)))
                                      | green.write (blend (pixel, 8, green.read (under)))
                                      | blue.write (blend (pixel, 0, blue.read (under))));
        }
    }

    XPutImage (display, icon, gc, shown, 0, 0, 0, 0, (unsigned) width, (unsigned) height);
    XDestroyImage (shown);
}

//==============================================================================
StatusIcon::StatusIcon (Renderer renderer)
    : tray (std::make_unique<Tray> (std::move (renderer)))
{
    if (! tray->open())
        return;

    juce::LinuxEventLoop::registerFdCallback (ConnectionNumber (tray->display), [this] (int)
    {
        const auto click = tray->readEvents();

        if (tray->lost)
            juce::LinuxEventLoop::unregisterFdCallback (ConnectionNumber (tray->display));

        // Last: what a click starts may outlive this call.
        if (click == Click::plain && onClick)
            onClick();
        else if (click == Click::context && onContextClick)
            onContextClick();
    });

    tray->readEvents();
}

StatusIcon::~StatusIcon()
{
    if (tray->display != nullptr && ! tray->lost)
        juce::LinuxEventLoop::unregisterFdCallback (ConnectionNumber (tray->display));

    tray->close();
}

} // namespace tolv::app
