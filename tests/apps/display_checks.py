"""What the studio's display tests share: checks that count their failures, waits for what the
screen or the file system shows, and the X programs that read and drive the display.

A check that fails is reported and the script goes on; a step that the rest of the script builds
on is required instead: when it fails the script reports it and stops, its clean-up still runs
and its exit status says it failed (run_script)."""

import subprocess
import time
import traceback

failures = []


class Stop(Exception):
    """A required step failed; it has been reported already."""


def check(condition, message):
    print(("ok   " if condition else "FAIL ") + message, flush=True)
    if not condition:
        failures.append(message)
    return condition


def require(condition, message):
    if not check(condition, message):
        raise Stop(message)
    return condition


def finish():
    """The exit status of a test script: 1 when any check failed."""
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


def run_script(body):
    """Runs a test script's body and returns its exit status. A failed required step stops it; so
    does an error in the script itself, which is reported as a failure with its traceback."""
    try:
        body()
    except Stop as stop:
        print("stopped: " + str(stop), flush=True)
    except Exception:
        check(False, "the script failed:\n" + traceback.format_exc())
        print("stopped", flush=True)
    return finish()


def near(a, b, tolerance=6):
    return all(abs(x - y) <= tolerance for x, y in zip(a, b))


def over(base, colour, alpha):
    return tuple(round(b + (c - b) * alpha) for b, c in zip(base, colour))


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def wait_until(predicate, what, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    check(False, "timed out waiting: " + what)
    return False


def wait_for(predicate, what, timeout=30.0):
    """A required wait: stops the script when it times out."""
    if not wait_until(predicate, what, timeout):
        raise Stop("timed out waiting: " + what)


def _geometry(info):
    values = {line.split(":")[0].strip(): line.split(":")[1].strip() for line in info.splitlines() if ":" in line}
    return (int(values["Absolute upper-left X"]), int(values["Absolute upper-left Y"]),
            int(values["Width"]), int(values["Height"]))


def window_geometry(window):
    """A window's content area on the screen: (x, y, width, height)."""
    return _geometry(run("xwininfo", "-id", window, check=True).stdout)


def lies_on_screen(window, env=None):
    """Whether a window has been placed and sized: on the screen as a whole, and larger than the
    128 x 128 the window manager maps a new window at before the program's size reaches it."""
    found = run("xwininfo", "-id", window, env=env)
    if found.returncode != 0:
        return False
    x, y, width, height = _geometry(found.stdout)
    _, _, screen_width, screen_height = _geometry(run("xwininfo", "-root", env=env, check=True).stdout)
    return x >= 0 and y >= 0 and x + width <= screen_width and y + height <= screen_height and width * height > 128 * 128


def visible_windows(name, env=None):
    found = run("xdotool", "search", "--onlyvisible", "--name", name, env=env)
    return found.stdout.split() if found.returncode == 0 else []
