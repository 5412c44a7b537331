#!/usr/bin/env python3
"""The studio program as users meet it: real processes on a virtual display, driven with xdotool.

Each case runs on a display of its own (tests/with-xvfb.sh) and every studio in it gets a HOME,
XDG folders, runtime folder and capture namespace of its own. Bridge stand-ins (capture_script_player) publish real
passes into the library over shared memory.

The woken case plays through the built plug-in in the project's VST3 host instead, and the
plug-in starts the studio by itself.

Usage: studio_app_test.py <case> <studio> <player> <output folder> [<vst3 host> <bridge bundle>]
Cases: launch, command-line, earlier-build, parallel, tray-quit, tray-menu-held, tray-idle, signals, window-menu-quit, display-lost, woken,
small-screen.
"""

import ctypes
import glob
import re
import os
import pwd
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from capture_namespace import registry_name, remove_shared_memory
from display_checks import check, lies_on_screen, near, require, run, run_script, visible_windows, wait_for, wait_until, window_geometry

CASE, STUDIO, PLAYER, OUTPUT = sys.argv[1:5]
VST3_HOST, BUNDLE = (sys.argv[5:7] + [None, None])[:2]
SONG = "0123456789abcdef0123456789abcdef"
TITLE = "^VORN DRAVLIN$"
BACKGROUND = (0x0D, 0x12, 0x15)   # the window's palette
ACCENT = (0x62, 0xC8, 0xDF)

def screenshot(name):
    os.makedirs(OUTPUT, exist_ok=True)
    path = os.path.join(OUTPUT, name + ".png")
    subprocess.run(["/usr/bin/import", "-window", "root", path], check=True)
    print("screenshot " + path, flush=True)


def machine_identity():
    """The machine's identity as the studio names it: /etc/machine-id, else the host name."""
    try:
        with open("/etc/machine-id") as machine_id:
            identity = machine_id.readline().strip()
    except OSError:
        identity = ""
    if not re.fullmatch(r"[0-9a-fA-F]{32}", identity):
        identity = socket.gethostname()
    identity = re.sub(r"[^A-Za-z0-9._-]", "_", identity)
    return identity[:32] or "unnamed"


def studio_channel(env):
    """Where the studio of this user and capture namespace answers, worked out from the rule: in
    .local/state/vorn-dravlin of the home folder that the password database names (not HOME);
    named after the capture registry and the machine."""
    folder = os.path.join(pwd.getpwuid(os.geteuid()).pw_dir, ".local", "state", "vorn-dravlin")
    space = env.get("VELMORAN_CAPTURE_NAMESPACE", "")
    registry = "vlmr_reg_2_%d" % os.getuid() if not space else registry_name(space)
    return os.path.join(folder, "tolv-studio-%s-%s.socket" % (registry, machine_identity()))


def studio_windows(env=None):
    return visible_windows(TITLE, env)


class User:
    """One user's studio world: folders of its own, a library and, when asked, a studio."""

    def __init__(self, label):
        self.root = tempfile.mkdtemp(prefix="tolv-app-%s-" % label)
        home = os.path.join(self.root, "home")
        config = os.path.join(home, ".config")
        runtime = os.path.join(self.root, "run")
        os.makedirs(config)
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=config,
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_RUNTIME_DIR=runtime,
                        VELMORAN_CAPTURE_NAMESPACE="tolv-app-%s-%d" % (label, os.getpid()))
        self.env.pop("WAYLAND_DISPLAY", None)
        self.marker = os.path.join(config, "TOLV", ".automatic-launch-disabled")
        self.settings = os.path.join(config, "Velmoran Audio", "TOLV", "VORN DRAVLIN.settings")
        self.studio = None
        self.players = []

    def folder(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(path, exist_ok=True)
        return path

    def write_marker(self):
        os.makedirs(os.path.dirname(self.marker), exist_ok=True)
        open(self.marker, "w").close()

    def start(self, *args):
        """The first launch; returns once it answers on the user's channel."""
        self.studio = subprocess.Popen([STUDIO, *args], env=self.env)
        channel = studio_channel(self.env)
        wait_for(lambda: os.path.exists(channel) or self.studio.poll() is not None, "the studio's channel")
        if self.studio.poll() is not None:
            require(False, "the studio ended at its start with status %d" % self.studio.returncode)
        return self.studio

    def launch(self, *args, timeout=10, env=None, cwd=None):
        """A later launch: it must hand over its command line and end at once."""
        started = time.monotonic()
        result = subprocess.run([STUDIO, *args], env=env or self.env, timeout=timeout, cwd=cwd)
        return result.returncode, time.monotonic() - started

    def library(self):
        if not os.path.exists(self.settings):
            return None
        text = open(self.settings).read()
        key = 'name="libraryDirectory" val="'
        at = text.find(key)
        return None if at < 0 else text[at + len(key):text.find('"', at + len(key))]

    def play(self, commands):
        script = "song %s Night 240517; timing 4800 240 4 4; %s" % (SONG, commands)
        player = subprocess.Popen([PLAYER, script], env=self.env)
        self.players.append(player)
        return player

    def end(self):
        for player in self.players:
            player.kill()
            player.wait()
        if self.studio is not None and self.studio.poll() is None:
            self.studio.kill()
            self.studio.wait()
        remove_shared_memory(self.env["VELMORAN_CAPTURE_NAMESPACE"])
        shutil.rmtree(self.root, ignore_errors=True)


def song_files(library, pattern):
    return glob.glob(os.path.join(glob.escape(library), "Night (240517)", pattern), recursive=True)


def song_segment(library):
    """The segment file of the pass being captured."""
    partial = song_files(library, "**/*.partial")
    require(len(partial) == 1, "one segment is being written: %s" % partial)
    return partial[0]


def wait_for_window(what="a window titled VORN DRAVLIN", env=None):
    """The studio's window once it is placed: just mapped, it can lie elsewhere for a moment."""
    wait_for(lambda: any(lies_on_screen(window, env) for window in studio_windows(env=env)), what, 20)
    return studio_windows(env=env)[0]


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]


def screen_pixel(x, y):
    """One pixel of the screen as (red, green, blue), read straight from the X server."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x11.XDefaultRootWindow.restype = ctypes.c_ulong
    x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                              ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    x11.XGetImage.restype = ctypes.c_void_p
    x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    x11.XGetPixel.restype = ctypes.c_ulong
    x11.XDestroyImage.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    image = x11.XGetImage(display, x11.XDefaultRootWindow(display), x, y, 1, 1, 0xFFFFFFFF, 2)
    value = x11.XGetPixel(image, 0, 0)
    x11.XDestroyImage(image)
    x11.XCloseDisplay(display)
    return ((value >> 16) & 255, (value >> 8) & 255, value & 255)


def expect_pixel(x, y, colour, message, tolerance=6):
    actual = screen_pixel(x, y)
    check(near(actual, colour, tolerance),
          "%s: (%d, %d) is %s, expected %s" % (message, x, y, actual, colour))


def press_close_button(window):
    """What a window manager's close button does: the window's WM_DELETE_WINDOW request. (A
    window manager here would race the tray for the status icon's window.)"""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    event = _ClientMessage(type=33, send_event=1, display=display, window=int(window),
                           message_type=x11.XInternAtom(display, b"WM_PROTOCOLS", 0), format=32)
    event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(display, int(window), 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def choose_last_menu_item(shot=None, middle=False):
    """Picks the last item, "Quit VORN DRAVLIN", of the menu that just popped up, or its middle
    item, "Pause Capture" or "Resume Capture", in the status menu. With a shot name the menu is
    photographed first; without one the click comes as quickly as a practised hand makes it,
    within a fraction of a second of the menu's opening."""
    wait_for(lambda: visible_windows("^menu$"), "the menu pops up", 10)
    opened = time.monotonic()
    x, y, width, height = window_geometry(visible_windows("^menu$")[0])
    wait_for(lambda: screen_pixel(x + 4, y + height // 2) != (0, 0, 0), "the menu drawn", 10)
    if shot:
        screenshot(shot)
    # The item is clicked once the menu has drawn it highlighted, as a user sees it.
    item_x, item_y = x + 6, y + (height // 2 if middle else height - 12)
    plain = screen_pixel(item_x, item_y)
    run("xdotool", "mousemove", str(x + width // 2), str(item_y))
    wait_for(lambda: screen_pixel(item_x, item_y) != plain, "the item highlighted", 10)
    print("click %.2f s after the menu appeared" % (time.monotonic() - opened), flush=True)
    run("xdotool", "click", "1")
    wait_for(lambda: not visible_windows("^menu$"), "the menu closes after the click", 10)


def capturing(library):
    """A pass is open and already holds more than two bars (a bar lasts one second here)."""
    partial = song_files(library, "**/*.partial")
    return bool(partial) and os.path.getsize(partial[0]) > 3 * 4800 * 8


def start_capturing_with_window(user):
    """A studio with its window open while a stand-in bridge plays a long pass into its library."""
    library = user.folder("Library")
    user.start("--library", library)
    window = wait_for_window(env=user.env)
    user.play("speed 1; connect; play 0 480000 1")
    wait_for(lambda: capturing(library), "a pass being captured")
    return library, window


def expect_pass_stored(user, library, how):
    try:
        status = user.studio.wait(timeout=60)
    except subprocess.TimeoutExpired:
        require(False, "%s: the studio ends within 60 s" % how)
    check(status == 0, "%s: the studio ends with status 0 (got %d)" % (how, status))
    check(os.path.isfile(os.path.join(library, "Night (240517)", "Mix", "Latest Full Mix.wav")),
          "%s: the open pass was stored as the Latest Full Mix" % how)
    check(not song_files(library, "**/*.partial"), "%s: no unfinished segment is left behind" % how)


# ----------------------------------------------------------------------------------------------
def case_launch():
    user = User("launch")
    try:
        first, spaced, other = user.folder("First"), user.folder("Library with spaces"), user.folder("Other")
        a_file = os.path.join(user.root, "a file.txt")
        open(a_file, "w").close()

        # A user launch removes the marker at once, before the studio is up.
        user.write_marker()
        user.start("--library", first)
        wait_for_window("a user launch shows the window")
        check(not os.path.exists(user.marker), "a user launch removes the automatic-launch marker")
        check(user.library() == first, "--library makes the folder the library")
        wait_for(lambda: any(window_geometry(window)[2] == 780 for window in studio_windows()), "the window at its size")
        geometry = window_geometry(studio_windows()[0])
        check(geometry[2] == 780 and geometry[3] >= 850, "the window is 780 wide and holds the 850 high content: %s" % (geometry,))
        # Without a tray the window's menu bar sits above the 780 x 850 content. The window draws
        # a moment after it takes its size: the shot waits until its logo and background show.
        left, top = geometry[0], geometry[1] + geometry[3] - 850
        wait_until(lambda: near(screen_pixel(left + 10, top + 840), BACKGROUND) and near(screen_pixel(left + 59, top + 78), ACCENT),
                   "the window drawn")
        screenshot("launch-window")
        expect_pixel(left + 10, top + 840, BACKGROUND, "the window's background below the content")
        expect_pixel(left + 59, top + 78, ACCENT, "the logo's disc")
        check(screen_pixel(left + 20, top - 12) != BACKGROUND, "the menu bar is drawn above the content")
        user.studio.terminate()
        user.studio.wait(timeout=30)
        check(not os.path.exists(user.marker), "SIGTERM writes no marker")

        # A background launch with a saved library: nothing shows, the marker stays.
        user.write_marker()
        user.start("--background")
        check(user.launch("--background", "--library", spaced)[0] == 0, "a second launch hands over and ends with 0")
        check(wait_until(lambda: user.library() == spaced, "the library switches to the quoted path"),
              "a second launch with --library and spaces in the path switches the library")
        # A shell or a DAW may lack the runtime folder or name another temporary or home folder.
        elsewhere = dict(user.env, TMPDIR=user.folder("other-tmp"), HOME=user.folder("other-home"))
        elsewhere.pop("XDG_RUNTIME_DIR")
        status, seconds = user.launch("--background", "--library", first, env=elsewhere)
        check(status == 0 and seconds < 5, "a second launch without XDG_RUNTIME_DIR, with another TMPDIR and HOME, ends at once (%.2f s)" % seconds)
        wait_until(lambda: user.library() == first, "the library switches back")
        time.sleep(0.5)
        check(not studio_windows(), "--background with a saved library, and a second --background launch, show no window")
        check(os.path.exists(user.marker), "a background launch keeps the marker")

        # A launch whose whole command line is the current library shows nothing; a file or a
        # missing folder is refused by the launch itself and changes nothing. A plain launch
        # afterwards shows the window, so the earlier requests have been served by then.
        user.launch(first)
        check(user.launch("--background", "--library", a_file)[0] == 2, "a file as the library is refused")
        check(user.launch("--library", os.path.join(user.root, "missing"))[0] == 2, "a missing library is refused")
        time.sleep(0.5)
        check(not studio_windows(), "a launch naming the current library shows no window")
        user.launch()
        wait_for_window("a second launch without --background shows the window")
        check(user.library() == first, "a file or a missing folder leaves the library as it was")
        check(os.path.exists(user.marker), "a forwarded launch never touches the marker")
        user.studio.send_signal(2)
        check(user.studio.wait(timeout=30) == 0, "SIGINT ends the studio with status 0")
    finally:
        user.end()

    # With no library saved a background launch still opens the window, where one is chosen.
    fresh = User("fresh")
    try:
        fresh.start("--background")
        wait_for_window("--background without a library shows the window")
        fresh.studio.terminate()
        fresh.studio.wait(timeout=30)
    finally:
        fresh.end()


def case_command_line():
    """The real program's command line, argument form by argument form: what it answers by itself
    (help, version, refusals), with no studio running and with one running, and what a first and
    a forwarded launch take (relative folders from the launch's own working folder; --background
    only as an argument of its own)."""
    user = User("cli")
    program = os.path.basename(STUDIO)
    work = user.folder("work")
    for name in ("libB", "lib --background", "Library"):
        user.folder(os.path.join("work", name))
    open(os.path.join(work, "notes.txt"), "w").close()
    # A folder whose name is not UTF-8: the settings could not keep it, so no launch takes it.
    os.makedirs(os.path.join(work.encode(), b"l\xe9b"))

    def refusal(text):
        return '%s: %s\nTry "%s --help".\n' % (program, text, program)

    usage = "Usage: %s [--library FOLDER] [--background]\n" % program
    answered = [
        # arguments, exit status, standard output (its start), standard error
        (["--help"], 0, usage, ""),
        (["-h"], 0, usage, ""),
        (["--library", "missing", "--help"], 0, usage, ""),
        (["--version"], 0, "VORN DRAVLIN 0.1.0\n", ""),
        (["--library", "/does/not/exist"], 2, "", refusal('--library "/does/not/exist": No such file or directory')),
        (["--library", "missing"], 2, "", refusal('--library "%s/missing": No such file or directory' % work)),
        (["--library=notes.txt"], 2, "", refusal('--library "%s/notes.txt": Not a directory' % work)),
        (["--background", "--library"], 2, "", refusal("--library needs a folder")),
        (["--library", ""], 2, "", refusal("--library needs a folder")),
        (["--library", "libB", "--library", "libB"], 2, "", refusal("--library was given more than once")),
        (["--backgrounds"], 2, "", refusal('unknown option "--backgrounds"')),
        (["-b"], 2, "", refusal('unknown option "-b"')),
        (["libB", "Library"], 2, "", refusal('"Library": only one folder may be given alone')),
        ([b"--library", b"l\xe9b"], 2, "",
         refusal('--library "%s/l\\xE9b": its name is not UTF-8 text, which the studio\'s settings cannot keep' % work)),
    ]

    def answer_all(when, env):
        for arguments, status, output, error in answered:
            result = subprocess.run([STUDIO, *arguments], cwd=work, env=env, capture_output=True, text=True, timeout=10)
            given = result.returncode == status and result.stdout.startswith(output) and (output or not result.stdout) \
                and result.stderr == error
            check(given, "%s: %s gives status %d and %r%s" % (when, arguments, status, (output or error)[:60],
                  "" if given else " (got %d, %r, %r)" % (result.returncode, result.stdout[:60], result.stderr)))

    try:
        # Nothing starts: not even a display is needed.
        headless = dict(user.env)
        headless.pop("DISPLAY")
        answer_all("without a studio or a display", headless)
        check(not os.path.exists(studio_channel(user.env)), "no studio was started")

        # A first launch takes a relative library from its own working folder.
        user.studio = subprocess.Popen([STUDIO, "--background", "--library", "libB"], cwd=work, env=user.env)
        check(wait_until(lambda: user.library() == os.path.join(work, "libB"), "the relative library"),
              "a first launch makes its relative --library absolute against its working folder")

        # With the studio running, nothing is handed over: a forwarded launch that is not a
        # background launch would show the window. The next launch is served after any earlier one.
        answer_all("with a studio running", user.env)
        check(user.launch("--background", "--library", "work/Library", cwd=user.root)[0] == 0, "a later launch hands over")
        check(wait_until(lambda: user.library() == os.path.join(work, "Library"), "the forwarded library"),
              "a later launch makes its relative --library absolute against its own working folder")
        check(not studio_windows(), "no launch answered by itself reached the studio, and --background hides the window")

        # "--background" inside a folder's name is no --background.
        user.launch("--library", "lib --background", cwd=work)
        wait_for_window("a library whose name holds --background does not hide the window")
        check(user.library() == os.path.join(work, "lib --background"), "the library with --background in its name is taken")
        user.studio.terminate()
        check(user.studio.wait(timeout=30) == 0, "the studio ends on SIGTERM")
    finally:
        user.end()


def case_earlier_build():
    """Launches of an earlier build while the studio runs, as an old launcher or autostart entry
    makes them: the probe acting as one of the two builds before this one, which looked for a
    running studio only under their lock's name in .local/state/vorn-dravlin. Each hands over its
    command line and ends, the studio takes it, and a pass played in real time meanwhile is stored
    whole by the one studio."""
    user = User("earlier")
    earlier = dict(user.env, TOLV_EARLIER_BUILD="home")

    def launch_of_earlier_build(command_line):
        try:
            result = subprocess.run([os.environ["TOLV_STUDIO_CHANNEL_PROBE"], "launch", command_line, os.devnull],
                                    env=earlier, capture_output=True, text=True, timeout=30)
            return result.returncode, result.stdout
        except subprocess.TimeoutExpired:
            return "still running: it became a second studio"

    try:
        first, second = user.folder("First"), user.folder("Second")
        user.start("--background", "--library", first)
        answer = launch_of_earlier_build("--background --library " + second)
        check(answer == (0, "forwarded\n"), "an earlier build's launch hands over and ends: %s" % (answer,))
        check(wait_until(lambda: user.library() == second, "the library the earlier build's launch named"),
              "the studio takes the earlier build's --library")

        player = user.play("speed 1; connect; play 0 19210 1; stop; sleep 300")
        wait_for(lambda: song_files(second, "**/*.partial"), "a pass being captured")
        answer = launch_of_earlier_build("--background")
        check(answer == (0, "forwarded\n"), "during a pass, too, an earlier build's launch hands over and ends: %s" % (answer,))
        check(player.wait(timeout=60) == 0, "the pass was played without a drop")

        full_mix = os.path.join(second, "Night (240517)", "Mix", "Latest Full Mix.wav")
        check(wait_until(lambda: os.path.isfile(full_mix), "the pass stored"), "the pass is stored in the studio's library")
        frames = run("soxi", "-s", full_mix).stdout.strip() if os.path.isfile(full_mix) else ""
        check(frames == str(4 * 4800), "the Full Mix holds the four bars played: %s frames" % frames)
        check(os.listdir(first) == [], "nothing went to the library before")
        user.studio.terminate()
        check(user.studio.wait(timeout=30) == 0, "the studio ends on SIGTERM")
    finally:
        user.end()


def case_parallel():
    users = [User("one"), User("two")]
    try:
        libraries = [user.folder("Library") for user in users]
        for user, library in zip(users, libraries):
            user.start("--library", library)
        wait_until(lambda: len(studio_windows()) == 2, "two studios, each with its window")
        check(len(studio_windows()) == 2, "two users' studios run side by side")
        for user, library in zip(users, libraries):
            check(user.library() == library, "each studio keeps its own library")
            user.studio.terminate()
            check(user.studio.wait(timeout=30) == 0, "each studio ends on SIGTERM")
    finally:
        for user in users:
            user.end()


def start_tray(user):
    """A tray panel of the test's own. Once in many runs trayer could not open the display at its
    start (a GTK "cannot open display" on a server that answered everyone else); it gets one more
    try, reported, before the case stops."""
    panel_shown = lambda: run("xdotool", "search", "--name", "^panel$").returncode == 0
    tray_log = os.path.join(user.root, "trayer.log")
    for _ in range(2):
        with open(tray_log, "w") as log:
            tray = subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                                     "--SetDockType", "false", "--transparent", "false"],
                                    env=user.env, stdout=log, stderr=subprocess.STDOUT)
        wait_until(lambda: panel_shown() or tray.poll() is not None, "the tray's panel")
        if panel_shown():
            return tray
        print("the tray did not start (status %s):\n%s" % (tray.poll(), open(tray_log).read()), flush=True)
        if tray.poll() is None:
            tray.kill()
            tray.wait()
    require(False, "the tray shows its panel")


# The icon's window is the innermost one the tray embedded in its panel. The panel changes its
# width for the icon and aligns itself again: the icon is clicked where it lies once it lies inside
# the panel, and where it lies at each click.
def icon_and_panel():
    panel = run("xdotool", "search", "--name", "^panel$").stdout.split()[0]
    icons = [line.split()[0] for line in run("xwininfo", "-tree", "-id", panel).stdout.splitlines()
             if re.match(r"\s*0x[0-9a-f]+ .* \d+x\d\d+\+", line)][-1:]
    return (window_geometry(icons[0]) if icons else None), window_geometry(panel)


def icon_in_panel():
    (ix, iy, iw, ih), (px, py, pw, ph) = icon_and_panel()
    return px <= ix and ix + iw <= px + pw and py <= iy and iy + ih <= py + ph


def wait_for_docked_icon():
    if not wait_until(lambda: icon_and_panel()[0] is not None, "the status icon docked in the tray"):
        print(run("xwininfo", "-root", "-tree").stdout)
        require(False, "a status icon to click")
    wait_for(icon_in_panel, "the status icon laid out inside the tray's panel", 10)


def click_icon(button):
    ix, iy, iw, ih = icon_and_panel()[0]
    run("xdotool", "mousemove", str(ix + iw // 2), str(iy + ih // 2))
    run("xdotool", "click", button)


def case_tray_quit():
    user = User("tray")
    tray = None
    try:
        tray = start_tray(user)
        library = user.folder("Library")
        user.start("--library", library)
        window = wait_for_window()
        wait_for_docked_icon()

        # Pause from the menu with a quick click, then Resume: the middle item follows the saved state.
        for paused, shot in (("1", None), ("0", "tray-menu-resume")):
            click_icon("3")
            choose_last_menu_item(shot, middle=True)
            wait_for(lambda: 'name="capturePaused" val="%s"' % paused in open(user.settings).read(),
                     "the status menu's middle item to save capture paused as %s" % paused)

        user.play("speed 1; connect; play 0 480000 1")
        wait_for(lambda: capturing(library), "a pass being captured")

        # The close button only hides the window; capture carries on; a plain click shows it.
        press_close_button(window)
        wait_for(lambda: not studio_windows(), "the close button to hide the window")
        # Hidden, it gives its native window back: the framework redraws every native window at
        # each display refresh, which would keep the hidden studio awake.
        wait_for(lambda: window not in run("xdotool", "search", "--name", TITLE).stdout.split(),
                 "the hidden window's native window to be gone", 10)
        segment = song_segment(library)
        size = os.path.getsize(segment)
        check(wait_until(lambda: os.path.getsize(segment) > size, "the pass growing"),
              "capture carries on with the window hidden")
        click_icon("1")
        wait_for(lambda: studio_windows(), "a plain click on the icon to show the window")

        # The menu's last item quits.
        click_icon("3")
        choose_last_menu_item("tray-menu")
        expect_pass_stored(user, library, "status menu Quit")
        check(os.path.exists(user.marker), "the status menu's Quit writes the automatic-launch marker")
    finally:
        if tray is not None:
            tray.terminate()
        user.end()


def case_tray_menu_held():
    """Under a window manager whose focus follows the pointer, the status menu stays open while the
    pointer goes from the icon onto it, and while the window manager moves the studio's window (as
    it does placing a window just shown): its items are chosen with the pointer, and a press beside
    it closes it."""
    user = User("held")
    tray = None
    try:
        tray = start_tray(user)
        user.start("--library", user.folder("Library"))
        window = wait_for_window()
        wait_for_docked_icon()
        paused = lambda value: 'name="capturePaused" val="%s"' % value in open(user.settings).read()

        # Leaving the icon, the pointer leaves the tray's window: the window manager would hand the
        # focus to what lies under the pointer.
        click_icon("3")
        choose_last_menu_item("tray-menu-held", middle=True)
        wait_for(lambda: paused("1"), "Pause Capture chosen with the pointer to save capture paused")

        click_icon("3")
        wait_for(lambda: visible_windows("^menu$"), "the menu pops up", 10)
        x, y, _, _ = window_geometry(window)
        run("xdotool", "windowmove", window, str(x + 40), str(y + 30))
        wait_for(lambda: window_geometry(window)[:2] != (x, y), "the window manager moves the window", 10)
        choose_last_menu_item(middle=True)
        wait_for(lambda: paused("0"), "Resume Capture chosen after the window moved to save capture resumed")

        # The pointer is the menu's while it is open: a press on the desktop beside it closes it.
        click_icon("3")
        wait_for(lambda: visible_windows("^menu$"), "the menu pops up", 10)
        run("xdotool", "mousemove", "20", "1000", "click", "1")
        wait_for(lambda: not visible_windows("^menu$"), "a press beside the menu to close it", 10)
        check(paused("0"), "a press beside the menu chooses nothing")
    finally:
        if tray is not None:
            tray.terminate()
        user.end()


def window_thread_sleeps(pid):
    """How often the threads that serve the windows, the message thread and the framework's timer
    thread, have gone to sleep so far. The capture's threads are left out: they wake at the notices
    of every program's shared memory, other tests' too."""
    total = 0
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            name = open(os.path.join(task, "comm")).read().strip()
            if int(os.path.basename(task)) == pid or name == "JUCE Timer":
                status = open(os.path.join(task, "status")).read()
                total += int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", status, re.M).group(1))
        except (FileNotFoundError, ProcessLookupError):
            continue   # a thread that ended meanwhile
    return total


def expect_asleep(pid, how):
    """A few spans of 1 s at most: a studio just started, or a window just closed, settles first."""
    spans = []
    while len(spans) < 10 and (not spans or spans[-1] >= 100):
        before = window_thread_sleeps(pid)
        time.sleep(1)
        spans.append(window_thread_sleeps(pid) - before)
    check(spans[-1] < 100, "%s, the studio's window threads sleep: they woke %s times in spans of 1 s" % (how, spans))


def case_tray_idle():
    """A studio started in the background shows its icon in the tray, drawn over the tray's own
    panel, and then sleeps: nothing of it wakes a hundred times a second while nothing happens (a
    status icon that redrew at every display refresh woke it about 900 times a second, and so did
    a window closed behind it). A tray started after the first has ended shows the icon again.
    With no window ever made, the status menu opens and takes a quick click on Quit."""
    user = User("tray-idle")
    tray = None
    try:
        tray = start_tray(user)
        user.start("--background", "--library", user.folder("Library"))

        # The 44-pixel image shrinks to the icon's height or width, at its top left: a white
        # outline, 3 pixels in, with the panel showing in its corners and inside it.
        def expect_icon_drawn(shot):
            wait_for_docked_icon()
            (ix, iy, iw, ih), (px, py, pw, ph) = icon_and_panel()
            scale = min(iw, ih) / 44.0
            at = lambda x, y: (ix + int(x * scale), iy + int(y * scale))
            wait_for(lambda: near(screen_pixel(*at(3, 22)), (255, 255, 255), 40), "the icon's outline drawn", 10)
            screenshot(shot)
            panel = screen_pixel(px, py + ph - 1)
            check(not near(panel, (255, 255, 255), 40), "the panel's colour %s is not the icon's white" % (panel,))
            for x, y, where in ((0, 0, "the image's corner"), (12, 34, "inside the outline")):
                expect_pixel(*at(x, y), panel, "the panel shows at %s" % where, 12)

        expect_icon_drawn("tray-icon")
        check(not studio_windows(), "no window shows")

        expect_asleep(user.studio.pid, "started in the background")

        # A plain click shows the window; closed, it is hidden behind the icon and costs nothing.
        click_icon("1")
        window = wait_for_window("a plain click on the icon to show the window")
        press_close_button(window)
        wait_for(lambda: not studio_windows(), "the close button to hide the window")
        expect_asleep(user.studio.pid, "with its window closed")

        # The tray ends and another starts: the icon moves into the new one.
        tray.terminate()
        tray.wait()
        tray = start_tray(user)
        expect_icon_drawn("tray-icon-again")

        click_icon("3")
        choose_last_menu_item()
        status = user.studio.wait(timeout=60)
        check(status == 0, "the status menu's Quit, chosen with a quick click, ends the studio (status %d)" % status)
        check(os.path.exists(user.marker), "the status menu's Quit writes the automatic-launch marker")
    finally:
        if tray is not None:
            tray.terminate()
        user.end()


def case_signals():
    for signal_number, name in ((15, "SIGTERM"), (2, "SIGINT")):
        user = User(name.lower())
        try:
            library = user.folder("Library")
            user.start("--background", "--library", library)
            user.play("speed 1; connect; play 0 480000 1")
            wait_for(lambda: capturing(library), "a pass being captured")
            user.studio.send_signal(signal_number)
            user.studio.send_signal(signal_number)   # a second request while it ends
            expect_pass_stored(user, library, name + " twice")
            check(not os.path.exists(user.marker), name + ": no automatic-launch marker")
        finally:
            user.end()


def start_display_server():
    """A display server of this case's own, on a random number well away from :0 (left to
    itself, Xvfb takes the lowest free number, where programs without a display of their own
    connect); a number another server holds makes Xvfb exit at once, and another is tried."""
    for _ in range(20):
        read_end, write_end = os.pipe()
        number = random.randrange(100, 30100)
        server = subprocess.Popen(["Xvfb", ":%d" % number, "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                                   "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as numbers:
            started = numbers.readline().strip()
        if started:
            return server, ":" + started
        server.wait()
    raise RuntimeError("no display server could be started")


def case_display_lost():
    """Ctrl-C under xvfb-run reaches the virtual display as well as the studio: the display goes
    away while the studio ends, and the studio still ends in order."""
    user = User("display")
    server, user.env["DISPLAY"] = start_display_server()
    try:
        library, _ = start_capturing_with_window(user)
        server.send_signal(2)
        user.studio.send_signal(2)
        server.wait(timeout=30)
        expect_pass_stored(user, library, "SIGINT with the display gone")
        check(not os.path.exists(user.marker), "no automatic-launch marker")
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        user.end()


def case_window_menu_quit():
    """Without a tray the window carries the status menu's actions in its menu bar, and its close
    button minimises it, so that it stays within reach."""
    user = User("menu")
    try:
        library, window = start_capturing_with_window(user)
        placed = window_geometry(window)
        press_close_button(window)
        wait_for(lambda: not studio_windows(), "the close button to minimise the window")
        segment = song_segment(library)
        size = os.path.getsize(segment)
        check(wait_until(lambda: os.path.getsize(segment) > size, "the pass growing"),
              "capture carries on with the window minimised")
        user.launch()
        wait_for(lambda: studio_windows(), "a second launch to bring the minimised window back")
        check(window_geometry(window) == placed, "it comes back where it was: %s, was %s" % (window_geometry(window), placed))

        x, y, _, _ = window_geometry(window)
        run("xdotool", "mousemove", str(x + 40), str(y + 10))
        run("xdotool", "click", "1")
        choose_last_menu_item("window-menu")
        expect_pass_stored(user, library, "window menu Quit")
        check(os.path.exists(user.marker), "the window menu's Quit writes the automatic-launch marker")
    finally:
        user.end()


def make_subreaper():
    """Programs that a child starts detached (double fork) become this process's children, so
    the test can wait for them and read their exit status."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER)")


def ended_orphans():
    """The detached programs that have ended since the last call, as "name (id)" (call it only
    while no subprocess of this test is left to wait for)."""
    ended = []
    while True:
        try:
            found = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return ended
        if found is None:
            return ended
        # An ended process keeps its name until it is reaped.
        name = open("/proc/%d/comm" % found.si_pid).read().strip()
        os.waitpid(found.si_pid, 0)
        ended.append("%s (%d)" % (name, found.si_pid))


def studio_processes(user):
    """The running studios of this user: processes of the studio's executable whose capture
    namespace is the user's (other tests run studios of the same executable at the same time)."""
    mine = ("VELMORAN_CAPTURE_NAMESPACE=" + user.env["VELMORAN_CAPTURE_NAMESPACE"]).encode()
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid) != os.path.realpath(STUDIO):
                continue
            if open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()[0] == "Z":
                continue
            if mine in open("/proc/%s/environ" % pid, "rb").read().split(b"\0"):
                found.append(int(pid))
        except OSError:
            pass
    return found


def visible_top_level_windows():
    """Every mapped window on the display with its size, from any program."""
    root = str(int(run("xwininfo", "-root").stdout.split("Window id: ")[1].split()[0], 16))
    found = run("xdotool", "search", "--onlyvisible", "--name", "")
    return [(window, window_geometry(window)[2:]) for window in found.stdout.split() if window != root]


def case_woken():
    """No studio runs and the user never quit it: a host that prepares the real plug-in wakes
    the real studio, which shows nothing, captures the host's pass into the saved library and
    is not started again by a later prepare cycle, of the same plug-in instance or of another host
    (one started without XDG_RUNTIME_DIR and with another TMPDIR)."""
    user = User("woken")
    try:
        make_subreaper()
        library = user.folder("Library")
        # The library is saved the way a user saves it: by a launch that names it.
        user.start("--background", "--library", library)
        wait_for(lambda: user.library() == library, "the library saved")
        user.studio.terminate()
        check(user.studio.wait(timeout=30) == 0, "the studio that saved the library ends on SIGTERM")
        user.studio = None
        check(not os.path.exists(user.marker) and not studio_processes(user),
              "no studio runs and no automatic-launch marker exists")

        # The plug-in finds the studio installed for the user, with no setting: a link in
        # ~/.local/bin, as an install makes it. (The studio this build made is started from its
        # own path only where nobody else could have put it, which a build below /tmp is not.)
        host_env = dict(user.env)
        host_env.pop("TOLV_STUDIO_EXECUTABLE", None)
        installed = os.path.join(user.env["HOME"], ".local", "bin", "vorn-dravlin")
        os.makedirs(os.path.dirname(installed))
        os.symlink(STUDIO, installed)
        channel = studio_channel(user.env)
        script = os.path.join(user.root, "song.txt")
        with open(script, "w") as f:
            f.write("rate 48000\nblock 512\ntempo 240\nmeter 4 4\nlocate 1\nplay 4\nstop 0.5\n")

        def play_through_host(what, cycles):
            # The host waits for the studio's channel before it plays, then keeps pace with it.
            host = subprocess.Popen([VST3_HOST, BUNDLE, script, "--await", channel, "--pace", "--cycles", str(cycles)],
                                    env=host_env, stdout=subprocess.PIPE, text=True)
            out, _ = host.communicate(timeout=120)
            passes = [line.split()[1] for line in out.splitlines() if line.startswith("pass ")]
            check(host.returncode == 0 and passes == [str(i) for i in range(cycles)],
                  "%s: the host played one pass in each of its %d prepare cycles (status %d, %s)" % (what, cycles, host.returncode, passes))

        def full_mixes():
            return glob.glob(os.path.join(glob.escape(library), "*", "Mix", "Latest Full Mix.wav"))

        # Two prepare cycles of one plug-in instance, then a second host with an instance of its own.
        play_through_host("first host", 2)
        studios = studio_processes(user)
        check(len(studios) == 1, "the first host's two prepare cycles started one studio: %s" % studios)
        arguments = [open("/proc/%d/cmdline" % pid, "rb").read().split(b"\0")[1:-1] for pid in studios]
        check(arguments == [[b"--background"]], "the studio was started with --background alone: %s" % arguments)
        check(wait_until(lambda: len(full_mixes()) == 1, "the first Latest Full Mix"),
              "the woken studio captured the host's passes into the saved library, as one song")
        frames = run("soxi", "-s", full_mixes()[0]).stdout.strip() if full_mixes() else ""
        check(frames == str(4 * 48000), "the Full Mix holds the four bars of one second the host played: %s frames" % frames)
        check(not studio_windows(), "the woken studio shows no window")
        windows = visible_top_level_windows()
        check(all(size[0] <= 1 and size[1] <= 1 for _, size in windows),
              "no window is mapped on the display but at most a 1x1 status icon: %s" % windows)
        ended = ended_orphans()
        check(not ended, "no other program was started and ended: %s" % ended)

        # A DAW started without the runtime folder, with another temporary folder.
        host_env.pop("XDG_RUNTIME_DIR")
        host_env["TMPDIR"] = user.folder("other-tmp")
        play_through_host("second host", 1)
        check(wait_until(lambda: len(full_mixes()) == 2, "the second song's Latest Full Mix"),
              "the running studio captured the second host's pass as well")
        check(studio_processes(user) == studios, "the second host's prepare cycle started no second studio: %s" % studio_processes(user))
        ended = ended_orphans()
        check(not ended, "no launch was made, not even one that only forwards: %s" % ended)
        check(not studio_windows(), "still no window")

        for pid in studios:
            os.kill(pid, 15)
            ended = {}

            def reaped():
                got, status = os.waitpid(pid, os.WNOHANG)
                if got == pid:
                    ended["status"] = status
                return "status" in ended

            if wait_until(reaped, "the woken studio ends on SIGTERM"):
                status = ended["status"]
                check(os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0,
                      "the woken studio ends on SIGTERM with status 0 (wait status %d)" % status)
        check(not os.path.exists(user.marker), "SIGTERM writes no automatic-launch marker")
    finally:
        for pid in studio_processes(user):
            os.kill(pid, 9)
        user.end()


def case_small_screen():
    """On a 1366 x 768 screen the window, 850 high and more with its title and menu bars, shows
    its content smaller, in its own proportions, and lies on the screen with its title bar and
    menu; clicks reach the scaled controls."""
    user = User("small")
    try:
        library = user.folder("Library")
        user.start("--library", library)
        window = wait_for_window(env=user.env)
        x, y, width, height = window_geometry(window)
        scale = width / 780.0
        menu = height - round(850 * scale)
        check(x >= 0 and y > 0 and x + width <= 1366 and y + height <= 768,
              "the window lies on the 1366 x 768 screen: %s" % ((x, y, width, height),))
        check(0.8 < scale < 0.9, "its content is shown at %.3f of its size" % scale)
        check(18 <= menu <= 30, "the menu bar above the content keeps its height: %d" % menu)
        lit = sum(screen_pixel(px, y - 9) != (0, 0, 0) for px in range(x + 10, x + width - 10, 30))
        check(lit > 5, "the title bar above the window is on the screen (%d points drawn)" % lit)
        at = lambda cx, cy: (x + round(cx * scale), y + menu + round(cy * scale))
        wait_until(lambda: near(screen_pixel(*at(59, 78)), ACCENT) and near(screen_pixel(*at(10, 840)), BACKGROUND),
                   "the scaled window drawn")
        screenshot("small-screen")
        expect_pixel(*at(59, 78), ACCENT, "the logo's disc, scaled")
        expect_pixel(*at(10, 840), BACKGROUND, "the window's background at the bottom, scaled")

        # CHANGE, where the scaled window shows it, opens the library chooser; Cancel closes it.
        run("xdotool", "mousemove", *map(str, at(701, 139)))
        run("xdotool", "click", "1")
        check(wait_until(lambda: visible_windows("^Choose your DRAVLIN location$"), "the library chooser"),
              "a click on the scaled CHANGE opens the library chooser")
        chooser = visible_windows("^Choose your DRAVLIN location$")
        if chooser:
            cx, cy, cw, ch = window_geometry(chooser[0])
            run("xdotool", "mousemove", str(cx + cw - 150), str(cy + ch - 25))
            run("xdotool", "click", "1")
            wait_until(lambda: not visible_windows("^Choose your DRAVLIN location$"), "the chooser closed")

        # The window's menu, the only Quit without a tray, is in reach.
        run("xdotool", "mousemove", str(x + 40), str(y + menu // 2))
        run("xdotool", "click", "1")
        choose_last_menu_item("small-screen-menu")
        status = user.studio.wait(timeout=60)
        check(status == 0, "the window menu's Quit ends the studio (status %d)" % status)
    finally:
        user.end()


def case_refused_in_background():
    """A studio that may not start says why on its terminal, and one started in the background
    (by the plug-in), whose terminal nobody reads, leaves the line in the studio's log as well.
    The user database names a home of the test's own, in a mount namespace of the studio's own,
    whose ".local" every user may write to; the other place, in that namespace's own /tmp (the
    test's folder kept in it), is held by another user."""
    if os.geteuid() != 0:
        print("skipped: needs root, for a user database of the studio's own", flush=True)
        return
    user = User("refused")
    try:
        home = user.folder("home-named")
        os.makedirs(os.path.join(home, ".local"))
        os.chmod(os.path.join(home, ".local"), 0o777)
        database = os.path.join(user.root, "passwd")
        with open("/etc/passwd") as real, open(database, "w") as copy:
            for line in real:
                fields = line.rstrip("\n").split(":")
                if len(fields) == 7 and fields[2] == str(os.geteuid()):
                    fields[5] = home
                copy.write(":".join(fields) + "\n")
        env = dict(user.env, XDG_STATE_HOME=os.path.join(user.root, "state"))
        log = os.path.join(env["XDG_STATE_HOME"], "vorn-dravlin.log")
        reason = "The studio's folder %s/.local may be written by every user" % home
        held = "The studio's folder /tmp/tolv-%d is held by the user nobody" % os.geteuid()
        # The test's folder and the studio's, where they lie below /tmp, are still reached through
        # /mnt once /tmp is covered, and bound back into the namespace's own /tmp.
        kept = [folder for folder in map(os.path.realpath, (user.root, os.path.dirname(STUDIO)))
                if folder.startswith("/tmp/")]
        machine = ('mount --bind "$1" /etc/passwd && mount --rbind /tmp /mnt && mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 99; '
                   'n="$2"; shift 2; while [ "$n" -gt 0 ]; do mkdir -p "$1" && mount --no-canonicalize --bind "/mnt${1#/tmp}" "$1" || exit 99; '
                   'shift; n=$((n - 1)); done; mkdir -m 0700 "/tmp/tolv-$(id -u)" && chown nobody "/tmp/tolv-$(id -u)" && exec "$@"')

        def start(*args):
            return subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", machine, "sh", database,
                                   str(len(kept)), *kept, STUDIO, *args],
                                  env=env, capture_output=True, text=True, timeout=30)

        for args, logged in ((["--background"], 1), ([], 1)):
            result = start(*args)
            check(result.returncode == 1 and reason in result.stderr and held in result.stderr,
                  "%s: refused with status 1, saying why (%d, %r)" % (args, result.returncode, result.stderr[-200:]))
            lines = open(log).read().splitlines() if os.path.exists(log) else []
            check(len(lines) == logged and all(reason in line and "chmod go-w" in line for line in lines),
                  "%s: the log holds the reason of the background launch alone: %r" % (args, lines))
        check(not studio_windows(), "no window was shown")
    finally:
        user.end()


CASES = {"launch": case_launch, "command-line": case_command_line, "earlier-build": case_earlier_build, "parallel": case_parallel,
         "tray-quit": case_tray_quit, "tray-menu-held": case_tray_menu_held, "tray-idle": case_tray_idle, "signals": case_signals, "window-menu-quit": case_window_menu_quit, "display-lost": case_display_lost,
         "woken": case_woken, "small-screen": case_small_screen, "refused-in-background": case_refused_in_background}

if __name__ == "__main__":
    sys.exit(run_script(CASES[CASE]))
