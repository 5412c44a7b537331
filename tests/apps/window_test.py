#!/usr/bin/env python3
"""The studio's main window on a real display, as a user meets it.

Runs on a display of its own with the small window manager twm (for the title bar), starts the window
host with a HOME, XDG folders and capture namespace of its own, drives it with xdotool and keeps
a screenshot of every step in the output folder, taken once the screen shows what the step waits
for. Each screenshot is then guarded by a few pixel probes, at coordinates of the window's fixed
layout (relative to its content's top-left corner).

Steps: the first run ("Setup needed", "No location selected", "CHOOSE"); choosing the library
through the folder chooser; real capture passes through the real plug-in in the project's VST3
host, making three take rows with waveforms and BAR markers; "Capturing" while a pass plays in
real time; the take explanation under the mouse; the activity list.

Usage: window_test.py <window host> <vst3 host> <bridge bundle> <output folder>
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

from capture_namespace import remove_shared_memory
from display_checks import check, near, over, require, run, run_script, visible_windows, wait_for, window_geometry

HOST, VST3_HOST, BUNDLE, OUTPUT = sys.argv[1:5]

# The palette, as the window draws it.
BACKGROUND = (0x0D, 0x12, 0x15)
PANEL = (0x14, 0x1B, 0x1F)
ACCENT = (0x62, 0xC8, 0xDF)
WARN = (0xD1, 0x8B, 0x72)
GOOD = (0x69, 0xB9, 0x95)
MASTER = (0x8C, 0x7B, 0xD8)
FULL_MIX = (0x69, 0xB9, 0x95)
LATEST_EDIT = (0xD9, 0xBC, 0x68)
TEXT_DISABLED = (0x52, 0x61, 0x6A)
BUTTON_FILL_DISABLED = (0x11, 0x18, 0x1C)
BUTTON_TEXT = (0xA8, 0xB5, 0xBC)
TEXT_MUTED = (0x82, 0x91, 0x9A)

class Shot:
    """A screenshot of the whole screen, read as RGB pixels, addressed from the origin of a window's
    content where it was when the shot was taken (a window manager moves and resizes a new window
    moments after it first shows)."""

    def __init__(self, name, window):
        geometry = window_geometry(window)
        self.origin, self.size = geometry[:2], geometry[2:]
        self.path = os.path.join(OUTPUT, name + ".png")
        subprocess.run(["/usr/bin/import", "-window", "root", self.path], check=True)
        ppm = subprocess.run(["/usr/bin/convert", self.path, "ppm:-"], check=True, capture_output=True).stdout
        fields = ppm.split(maxsplit=4)
        self.width, self.height = int(fields[1]), int(fields[2])
        self.data = fields[4]
        print("screenshot " + self.path, flush=True)

    def pixel(self, x, y):
        x += self.origin[0]
        y += self.origin[1]
        i = 3 * (y * self.width + x)
        return tuple(self.data[i:i + 3])

    def count(self, left, top, width, height, colour, tolerance=6):
        return sum(1 for y in range(top, top + height) for x in range(left, left + width)
                   if near(self.pixel(x, y), colour, tolerance))

    def expect(self, x, y, colour, message, tolerance=6):
        actual = self.pixel(x, y)
        check(near(actual, colour, tolerance), "%s: (%d, %d) is %s, expected %s" % (message, x, y, actual, colour))


class Session:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tolv-window-")
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "run")
        os.makedirs(os.path.join(home, ".config"))
        os.makedirs(runtime, mode=0o700)
        self.library = os.path.join(self.root, "Library")
        os.makedirs(self.library)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_RUNTIME_DIR=runtime,
                        VELMORAN_CAPTURE_NAMESPACE="tolv-window-%d" % os.getpid())
        self.env.pop("WAYLAND_DISPLAY", None)

        self.players = []
        self.host = subprocess.Popen([HOST], env=self.env)

    def open_window(self):
        self.window = self.find_window("^VORN DRAVLIN$")

    def find_window(self, name):
        wait_for(lambda: visible_windows(name), "a window named " + name)
        return visible_windows(name)[0]

    def click(self, x, y, window=None):
        origin = window_geometry(window or self.window)
        run("xdotool", "mousemove", str(origin[0] + x), str(origin[1] + y), check=True)
        time.sleep(0.3)
        run("xdotool", "click", "1", check=True)

    def hover(self, x, y):
        origin = window_geometry(self.window)
        run("xdotool", "mousemove", str(origin[0] + x), str(origin[1] + y), check=True)

    def shot(self, name):
        return Shot(name, self.window)

    def await_shot(self, name, shows, what, window=None, timeout=30.0):
        """Screenshots until one shows what the step waits for (the window refreshes 4 times a
        second, the song list about once a second); returns the last one."""
        deadline = time.monotonic() + timeout
        shot = Shot(name, window or self.window)
        while not shows(shot) and time.monotonic() < deadline:
            time.sleep(0.1)
            shot = Shot(name, window or self.window)
        require(shows(shot), "the screen shows " + what)
        return shot

    def await_chooser(self):
        """The library chooser's window and content size, once it has drawn its Open button."""
        chooser = self.find_window("^Choose your DRAVLIN location$")
        shot = self.await_shot("02-library-chooser", lambda s: s.count(s.size[0] - 90, s.size[1] - 36, 70, 22, (255, 255, 255), 40) > 10,
                               "the chooser's Open button", chooser)
        return chooser, shot.size

    def await_chooser_closed(self):
        wait_for(lambda: not visible_windows("^Choose your DRAVLIN location$"), "the chooser closed")

    def play(self, script, *options):
        path = os.path.join(self.root, "song-%d.txt" % time.monotonic_ns())
        with open(path, "w") as f:
            f.write(script)
        player = subprocess.Popen([VST3_HOST, BUNDLE, path, *options], env=self.env, stdout=subprocess.PIPE, text=True)
        self.players.append(player)
        return player

    def finish_playing(self, player, what, timeout):
        try:
            player.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            require(False, "%s within %d s" % (what, timeout))
        require(player.returncode == 0, "%s (status %d)" % (what, player.returncode))

    def close(self):
        for player in self.players:
            if player.poll() is None:
                player.kill()
                player.communicate()
        self.host.terminate()
        try:
            status = self.host.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.host.kill()
            status = self.host.wait()
        check(status == 0, "the window host ends cleanly on SIGTERM (status %d)" % status)
        remove_shared_memory(self.env["VELMORAN_CAPTURE_NAMESPACE"])
        shutil.rmtree(self.root, ignore_errors=True)


def song_folders(library):
    return sorted(os.path.join(library, name) for name in os.listdir(library)
                  if os.path.isfile(os.path.join(library, name, ".tolv-song-id")))


def main():
    os.makedirs(OUTPUT, exist_ok=True)
    session = Session()
    try:
        session.open_window()
        choose_drawn = lambda shot: shot.count(650, 124, 102, 30, BUTTON_TEXT, 40) > 10
        first = session.await_shot("01-first-run", choose_drawn, "CHOOSE")
        first.expect(59, 78, ACCENT, "logo disc")
        first.expect(59, 51, (255, 255, 255), "logo mark", tolerance=30)
        first.expect(51, 180, over(PANEL, WARN, 0.95), "bridge dot: Setup needed")
        first.expect(704, 172, BUTTON_FILL_DISABLED, "pause button disabled without a library")
        first.expect(10, 840, BACKGROUND, "window background")
        check(first.size == (780, 850), "the window's content is 780 x 850: %s" % (first.size,))

        # The folder chooser: cancelled, it changes nothing.
        settings_file = os.path.join(session.env["XDG_CONFIG_HOME"], "Velmoran Audio", "TOLV", "VORN DRAVLIN.settings")
        session.click(701, 139)
        chooser, (width, height) = session.await_chooser()
        session.click(width - 150, height - 25, chooser)
        session.await_chooser_closed()
        saved = open(settings_file).read() if os.path.exists(settings_file) else ""
        check("libraryDirectory" not in saved, "a cancelled chooser leaves the library unset")
        check(choose_drawn(session.shot("02-chooser-cancelled")), "CHOOSE still offered")

        # Chosen: move into the library through the file box, then open it.
        session.click(701, 139)
        chooser, (width, height) = session.await_chooser()
        session.click(width // 2, height - 65, chooser)
        run("xdotool", "type", "--delay", "20", session.library, check=True)
        run("xdotool", "key", "Return", check=True)
        time.sleep(0.5)   # the chooser lists the folder it moved into; nothing outside it shows that
        session.click(width - 58, height - 25, chooser)
        session.await_chooser_closed()
        chosen = session.await_shot("03-library-chosen", lambda shot: not near(shot.pixel(704, 172), BUTTON_FILL_DISABLED, 2),
                                    "the pause button enabled")
        settings = open(settings_file).read() if os.path.exists(settings_file) else ""
        check(session.library in settings, "the chosen folder is saved as the library")
        chosen.expect(51, 180, over(PANEL, WARN, 0.95), "bridge dot: Disconnected")

        # Three passes through the real plug-in: the Full Mix from the first, Latest Edits stitched.
        player = session.play("rate 48000\nblock 512\ntempo 120\nmeter 4 4\nlocate 1\nplay 8\nstop 0.5\n"
                              "locate 3\nplay 3\nstop 0.5\nlocate 6\nplay 2\nstop 0.5\n", "--pace")
        session.finish_playing(player, "the VST3 host played three passes", 120)
        songs = song_folders(session.library)
        require(len(songs) == 1, "one song folder: %s" % songs)
        rows = {"master": (312, MASTER), "full mix": (396, FULL_MIX), "latest edit": (480, LATEST_EDIT)}
        drawn = lambda shot, row, colour: shot.count(170, row + 10, 528, 60, over(PANEL, colour, 0.34), 12) > 200
        # Only the BAR labels use the full take colour before anything played: Latest Edits
        # stitches bars 1, 3, 6 and 8, the Full Mix has its one marker at bar 1.
        full_labels = lambda shot: shot.count(170, 407, 528, 13, FULL_MIX, 24)
        edit_labels = lambda shot: shot.count(170, 491, 528, 13, LATEST_EDIT, 24)
        # RESET LATEST EDITS waits for the capture of the last pass to end, which may come a refresh
        # after its markers.
        reset_enabled = lambda shot: shot.count(588, 643, 144, 27, BUTTON_TEXT, 40) > 10
        stored = lambda shot: edit_labels(shot) > 3 * full_labels(shot) > 9 and reset_enabled(shot)
        # The host ends before the studio has stored its last pass: the master comes once the window
        # shows both mixes, or the choice, which leaves a take without a file, would fall to it.
        session.await_shot("04-two-mixes", lambda shot: drawn(shot, *rows["full mix"]) and drawn(shot, *rows["latest edit"])
                           and stored(shot), "two mixes, the last pass's markers and RESET LATEST EDITS enabled")
        master = os.path.join(songs[0], "Master", "Master.wav")
        subprocess.run(["sox", "-n", "-r", "48000", "-c", "2", "-b", "16", master, "synth", "16", "sine", "220", "gain", "-6"],
                       check=True)
        takes = session.await_shot("04-three-takes", lambda shot: all(drawn(shot, *row) for row in rows.values()) and stored(shot),
                                   "three waveforms, the last pass's markers and RESET LATEST EDITS enabled")
        for name, row in rows.items():
            check(drawn(takes, *row), "%s waveform drawn" % name)
        # Latest Edit was chosen while no take existed. A pass renders the Full Mix a moment before
        # Latest Edits, and a refresh in between moves the choice to the Full Mix, whose file
        # exists: either may be selected now, and exactly one row shows the selection strip.
        strips = {"latest edit": (520, LATEST_EDIT), "full mix": (436, FULL_MIX), "master": (352, MASTER)}
        selected = [name for name, (y, colour) in strips.items()
                    if near(takes.pixel(41, y), over(over(PANEL, colour, 0.07), colour, 0.9), 6)]
        check(len(selected) == 1 and selected[0] != "master", "one take with a file is selected (strip): %s; strip pixels %s"
              % (selected, {name: takes.pixel(41, y) for name, (y, _) in strips.items()}))
        check(full_labels(takes) > 3, "Full Mix shows a BAR label (%d pixels)" % full_labels(takes))
        check(edit_labels(takes) > 3 * full_labels(takes),
              "Latest Edit shows four BAR labels (%d pixels against %d)" % (edit_labels(takes), full_labels(takes)))
        check(takes.count(170, 323, 528, 13, MASTER, 24) == 0, "the master has no BAR labels")
        check(reset_enabled(takes), "RESET LATEST EDITS enabled for the capture's song")

        # The explanation of the mix under the mouse.
        session.hover(104, 406 + 14)
        explanation_dot = over(PANEL, FULL_MIX, 0.9)
        hovered = session.await_shot("05-full-mix-explained", lambda shot: near(shot.pixel(52, 690), explanation_dot),
                                     "the Full Mix explained")
        hovered.expect(52, 690, explanation_dot, "explanation dot in the Full Mix colour")
        session.hover(400, 20)

        # A pass that plays in real time: the window shows it capturing and guards the versions.
        live = session.play("rate 48000\nblock 512\ntempo 240\nmeter 4 4\nlocate 1\nplay 16\nstop 0.5\n", "--pace", "--realtime")
        capturing_dot = over(PANEL, GOOD, 0.95)
        capturing = session.await_shot("06-capturing", lambda shot: near(shot.pixel(51, 180), capturing_dot)
                                       and shot.count(708, 441, 24, 27, TEXT_DISABLED, 10) > 5, "Capturing")
        capturing.expect(51, 180, capturing_dot, "bridge dot: Capturing")
        check(capturing.count(170, 322, 528, 60, over(PANEL, MASTER, 0.34), 12) == 0,
              "the window follows the capturing song, which has no takes yet")
        check(capturing.count(708, 441, 24, 27, TEXT_DISABLED, 10) > 5, "DELETE VERSION disabled while capturing")
        check(capturing.count(588, 643, 144, 27, BUTTON_TEXT, 40) == 0, "RESET LATEST EDITS disabled while capturing")
        session.finish_playing(live, "the VST3 host played a pass in real time", 60)
        after = session.await_shot("07-activity", lambda shot: shot.count(708, 441, 24, 27, FULL_MIX, 10) > 5
                                   and shot.count(170, 406, 528, 60, over(PANEL, FULL_MIX, 0.34), 12) > 200,
                                   "the new song's Full Mix")
        after.expect(52, 689, over(PANEL, ACCENT, 0.85), "newest activity dot in the accent colour")
        after.expect(52, 770, TEXT_MUTED, "fourth activity dot muted")
        check(after.count(708, 441, 24, 27, FULL_MIX, 10) > 5, "DELETE VERSION enabled again, in the take colour")
        check(after.count(170, 406, 528, 60, over(PANEL, FULL_MIX, 0.34), 12) > 200, "the new song's Full Mix is drawn")
        check(after.count(170, 322, 528, 60, over(PANEL, MASTER, 0.34), 12) == 0, "the new song has no master")
        check(len(song_folders(session.library)) == 2, "the second host run made a second song")
    finally:
        session.close()


if __name__ == "__main__":
    sys.exit(run_script(main))
