#!/usr/bin/env python3
"""The studio program's cold start and idle cost, measured from outside as a user would meet it.

Run on a display of its own (scripts/bench.sh uses xvfb-run). For an empty library and one of
1,000 songs: the time from the start of the process to its first painted window (a pixel of the
window's background colour on screen) and to capture running (a bridge stand-in that was already
playing gets its first segment file written); the first start on a library made by hand also
makes every song's asset folders. Then the idle cost of a running studio on a library in use
(every song with its asset folders) of 10, 1,000 and 5,000 songs with its window hidden
(--background), and of 10 and 1,000 songs with its window shown: the time its threads spent on
a core over 20 s (the scheduler's own count, exact where the clock-tick count misses the many
short wake-ups of an idle program) and the resident memory. The hidden studio also while another
program makes and removes about 100 and about 800 unrelated shared-memory objects a second, as
browsers, audio servers and test suites do. Beside it, a bare framework window of the same size,
measured the same way: what the framework itself costs while a window is shown.
Goals: first window under 1 s, and on the first start as soon as on later ones; idle at most 0.3%
of one core with the window hidden and 0.5% with it shown, whatever the number of songs and
however busy shared memory is.

Usage: studio_startup_bench.py [--idle-only] <studio> [<capture_script_player> [<bare_juce_window>]]
"""

import ctypes
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

IDLE_ONLY = "--idle-only" in sys.argv[1:]
ARGUMENTS = [argument for argument in sys.argv[1:] if argument != "--idle-only"]
STUDIO = ARGUMENTS[0]
BUILD = os.path.join(os.path.dirname(STUDIO), "..", "..")
PLAYER = ARGUMENTS[1] if len(ARGUMENTS) > 1 else os.path.join(BUILD, "tests", "core", "capture_script_player")
BARE_WINDOW = ARGUMENTS[2] if len(ARGUMENTS) > 2 else os.path.join(BUILD, "bench", "apps", "bare_juce_window")
IDLE_SECONDS = 20.0
BACKGROUND = (0x0D, 0x12, 0x15)   # the window's palette background, drawn once it has painted


class Screen:
    """Reads single pixels of the screen straight from the X server."""

    def __init__(self):
        self.x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x11.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                       ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x11.XGetImage.restype = ctypes.c_void_p
        self.x11.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        self.x11.XGetPixel.restype = ctypes.c_ulong
        self.x11.XDestroyImage.argtypes = [ctypes.c_void_p]
        self.display = self.x11.XOpenDisplay(None)
        self.root = self.x11.XDefaultRootWindow(self.display)

    def pixel(self, x, y):
        image = self.x11.XGetImage(self.display, self.root, x, y, 1, 1, 0xFFFFFFFF, 2)
        value = self.x11.XGetPixel(image, 0, 0)
        self.x11.XDestroyImage(image)
        return ((value >> 16) & 255, (value >> 8) & 255, value & 255)


README_BYTES = {"Artwork": 440, "Master": 527, "Edit": 525, "Mix": 525}


def registry_file(namespace):
    """The capture registry's object of a namespace for this user, which the studio makes and
    nobody removes: the 32-bit FNV-1a hash of the namespace in its name."""
    digest = 0x811C9DC5
    for byte in namespace.encode():
        digest = ((digest ^ byte) * 0x01000193) & 0xFFFFFFFF
    return "/dev/shm/vlt_reg_%d_%08x" % (os.getuid(), digest)


class Run:
    def __init__(self, songs, in_use=False):
        self.root = tempfile.mkdtemp(prefix="tolv-bench-")
        home = os.path.join(self.root, "home")
        runtime = os.path.join(self.root, "run")
        os.makedirs(os.path.join(home, ".config"))
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_RUNTIME_DIR=runtime,
                        VELMORAN_CAPTURE_NAMESPACE="tolv-bench-%d-%d" % (os.getpid(), songs))
        self.env.pop("WAYLAND_DISPLAY", None)
        self.library = os.path.join(self.root, "Library")
        for index in range(songs):
            song = os.path.join(self.library, "Song %d (240517)" % index)
            os.makedirs(os.path.join(song, "Mix"))
            with open(os.path.join(song, ".tolv-song-id"), "w") as f:
                f.write("%032x\n" % (index + 1))
            if in_use:
                os.makedirs(os.path.join(song, "segments"))
                for folder, size in README_BYTES.items():
                    os.makedirs(os.path.join(song, folder), exist_ok=True)
                    with open(os.path.join(song, folder, "README.txt"), "w") as f:
                        f.write("r" * size)
        os.makedirs(self.library, exist_ok=True)
        self.processes = []

    def start(self, *args, program=STUDIO):
        process = subprocess.Popen([program, *args], env=self.env)
        self.processes.append(process)
        return process

    def end(self):
        for process in self.processes:
            process.terminate()
            process.wait()
        shutil.rmtree(self.root, ignore_errors=True)
        try:
            os.unlink(registry_file(self.env["VELMORAN_CAPTURE_NAMESPACE"]))
        except FileNotFoundError:
            pass


def wait_for(predicate, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.002)
    return False


def start_once(screen, run, song_number):
    """One cold start of the studio on the run's library while a bridge already plays (as when
    the plug-in wakes the studio): seconds to the first painted window and to capture running."""
    song = "Live%d (240517)" % song_number
    player = subprocess.Popen([PLAYER, "song %032x Live%d 240517; timing 48000 120 4 4; speed 1; connect; play 0 4800000 1"
                               % (100000 + song_number, song_number)], env=run.env)
    time.sleep(0.3)
    started = time.monotonic()
    studio = subprocess.Popen([STUDIO, "--library", run.library], env=run.env)
    # The window is centred on the 1024 x 960 screen; its lower left content corner is palette
    # background once the window has painted. Capture runs once the pass's segment file exists.
    segments = os.path.join(glob.escape(run.library), glob.escape(song), "**", "*.partial")
    seen = {}
    checks = {"window": lambda: screen.pixel(1024 // 2 - 380, 960 // 2 + 400) == BACKGROUND,
              "capture": lambda: bool(glob.glob(segments, recursive=True))}

    def both_seen():
        for name, holds in checks.items():
            if name not in seen and holds():
                seen[name] = time.monotonic() - started
        return len(seen) == len(checks)

    wait_for(both_seen)
    window_time, capture_time = seen.get("window", float("nan")), seen.get("capture", float("nan"))
    for process in (player, studio):
        process.terminate()
        process.wait()
    return window_time, capture_time


def cold_start(screen, songs):
    run = Run(songs)
    try:
        # The first start sets up the asset folders of every song; a library in use has them.
        first = start_once(screen, run, 0)
        return first, [start_once(screen, run, attempt) for attempt in range(1, 4)]
    finally:
        run.end()


# Another program's shared-memory objects: made, written, closed and removed at a steady rate.
# It ends at SIGTERM only between two objects, so that none is left behind.
SHM_CHURN = r"""
import os, signal, sys, time
ending = []
signal.signal(signal.SIGTERM, lambda *_: ending.append(True))
period = 1.0 / float(sys.argv[1])
prefix = "/dev/shm/tolv-bench-churn-%d-" % os.getpid()
due = time.monotonic()
count = 0
while not ending:
    path = prefix + str(count)
    count += 1
    descriptor = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(descriptor, b"x" * 64)
    os.close(descriptor)
    os.unlink(path)
    due += period
    time.sleep(max(0.0, due - time.monotonic()))
"""


def time_on_a_core(pid):
    """Nanoseconds each live thread of the process has spent on a core."""
    spent = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(os.path.join(task, "schedstat")) as f:
                spent[task] = int(f.read().split()[0])
        except OSError:
            pass   # the thread ended meanwhile
    return spent


def idle(songs, *args, program=STUDIO, objects_per_second=0):
    """Share of one core while idle, in percent (threads that end within the measurement are
    left out: an idle program starts and ends none), and the resident memory in MiB; with
    objects_per_second, while another program makes that many shared-memory objects a second."""
    run = Run(songs, in_use=True)
    try:
        if objects_per_second:
            run.start("-c", SHM_CHURN, str(objects_per_second), program=sys.executable)
        process = run.start(*(["--library", run.library] if program == STUDIO else []), *args, program=program)
        time.sleep(5.0)   # start-up settles: the first song listing and storage walk, the sync client's first pass
        before = time_on_a_core(process.pid)
        time.sleep(IDLE_SECONDS)
        after = time_on_a_core(process.pid)
        with open("/proc/%d/status" % process.pid) as f:
            rss = next(int(line.split()[1]) for line in f if line.startswith("VmRSS"))
        spent = sum(ns - before.get(task, 0) for task, ns in after.items())
        return 100.0 * spent / 1e9 / IDLE_SECONDS, rss / 1024.0
    finally:
        run.end()


def main():
    screen = Screen()
    for songs in () if IDLE_ONLY else (0, 1000):
        first, times = cold_start(screen, songs)
        print("first start, %4d songs made by hand (their asset folders made): first painted window %.0f ms"
              % (songs, first[0] * 1000), flush=True)
        window = sorted(t[0] for t in times)[1]
        capture = sorted(t[1] for t in times)[1]
        print("cold start, %4d songs: first painted window %.0f ms, capture running %.0f ms (median of 3)"
              % (songs, window * 1000, capture * 1000), flush=True)
    for songs, label, args in ((10, "hidden", ("--background",)), (1000, "hidden", ("--background",)),
                               (5000, "hidden", ("--background",)), (10, "shown", ()), (1000, "shown", ())):
        cpu, rss = idle(songs, *args)
        print("idle, %4d songs, window %-6s: CPU %.2f%% of one core, RSS %.1f MiB" % (songs, label, cpu, rss), flush=True)
    for objects_per_second in (100, 800):
        cpu, rss = idle(10, "--background", objects_per_second=objects_per_second)
        print("idle, %4d songs, window hidden, another program making %d shared-memory objects a second: "
              "CPU %.2f%% of one core, RSS %.1f MiB" % (10, objects_per_second, cpu, rss), flush=True)
    cpu, rss = idle(0, program=BARE_WINDOW)
    print("idle, a bare framework window shown: CPU %.2f%% of one core, RSS %.1f MiB" % (cpu, rss), flush=True)


if __name__ == "__main__":
    main()
