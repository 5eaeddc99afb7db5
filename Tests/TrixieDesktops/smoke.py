#!/usr/bin/python3
"""One Debian 13 desktop (Tests/Support/desktops) as a program on this machine meets it.

  smoke.py gnome48|plasma6 DESKTOP_DIR OUT_DIR

The desktop accepts a native Wayland client from outside its root; its portals answer with the interfaces and
versions the desktop has; an X client reaches its XWayland; a screenshot of the desktop (DESKTOP_DIR/screenshot)
shows the window of each (each fills its window with a colour of its own), kept as OUT_DIR/<desktop>.png; and
keys pressed through the desktop's keyboard (DESKTOP_DIR/keys) type into the window that has the focus.
"""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Support", "desktops")

# The portal interfaces each desktop answers with, and the least version of each.
PORTALS = {
    "gnome48": {"GlobalShortcuts": 1, "RemoteDesktop": 2, "Clipboard": 1},
    "plasma6": {"GlobalShortcuts": 1, "RemoteDesktop": 1},
}
NATIVE = ("ff00ff", "Native colour")
X11 = ("00c0c0", "X colour")


def fail(message):
    sys.exit(f"smoke: {message}")


def desktop_env(folder):
    env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "LANG": "C.UTF-8"}
    with open(os.path.join(folder, "env")) as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            env[name] = value
    return {name: value for name, value in env.items() if value}


def until(what, check, seconds=60):
    end = time.monotonic() + seconds
    while True:
        result = check()
        if result:
            return result
        if time.monotonic() > end:
            fail(f"{what}: not within {seconds} s")
        time.sleep(0.1)


def portal_version(env, interface):
    out = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                          "--object-path", "/org/freedesktop/portal/desktop", "--method",
                          "org.freedesktop.DBus.Properties.Get", f"org.freedesktop.portal.{interface}", "version"],
                         env=env, capture_output=True, text=True)
    if out.returncode != 0:
        return None
    return int(out.stdout.strip().removeprefix("(<uint32 ").removesuffix(">,)"))


def open_window(env, backend, command):
    window = subprocess.Popen(["/usr/bin/python3"] + command, env={**env, "GDK_BACKEND": backend, "NO_AT_BRIDGE": "1"},
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    if not window.stdout.readline().startswith("ready"):
        window.kill()
        window.wait()
        fail(f"the {backend} window did not open (its output is above)")
    return window


def pixels_of(shot, colour):
    image = GdkPixbuf.Pixbuf.new_from_file(shot)
    channels = image.get_n_channels()
    data = numpy.frombuffer(image.get_pixels(), dtype=numpy.uint8)
    rows = data[: image.get_rowstride() * image.get_height()].reshape(image.get_height(), image.get_rowstride())
    rgb = rows[:, : image.get_width() * channels].reshape(image.get_height(), image.get_width(), channels)[:, :, :3]
    want = numpy.array([int(colour[i:i + 2], 16) for i in (0, 2, 4)], dtype=numpy.uint8)
    return int(numpy.all(rgb == want, axis=2).sum())


def main():
    kind, folder, out_dir = sys.argv[1:4]
    env = desktop_env(folder)

    info = subprocess.run(["wayland-info"], env=env, capture_output=True, text=True, timeout=60)
    if info.returncode != 0 or "wl_compositor" not in info.stdout or "xdg_wm_base" not in info.stdout:
        fail(f"wayland-info did not reach the compositor: {info.stderr}")

    for interface, least in PORTALS[kind].items():
        version = portal_version(env, interface)
        if version is None or version < least:
            fail(f"the portal's {interface} answers version {version}, not {least} or later")

    def colour_window(backend, colour, title, size):
        return open_window(env, backend, [os.path.join(SUPPORT, "colour-window.py"), "--title", title,
                                          "--colour", colour, "--size", size])

    x_window = colour_window("x11", X11[0], X11[1], "500x400")
    tree = subprocess.run(["xwininfo", "-root", "-tree"], env=env, capture_output=True, text=True).stdout
    if f'"{X11[1]}"' not in tree:
        fail(f"the X window is not on XWayland {env['DISPLAY']}")
    native = colour_window("wayland", NATIVE[0], NATIVE[1], "300x200")

    shots = tempfile.mkdtemp(prefix="quillet-shot.")
    shot = os.path.join(shots, f"{kind}.png")

    def both_shown():
        subprocess.run([os.path.join(folder, "screenshot"), shot], check=True, timeout=60)
        counts = {title: pixels_of(shot, colour) for colour, title in (NATIVE, X11)}
        # Most of each window's inside: the X window may lie partly under the native one.
        return counts if counts[NATIVE[1]] > 250 * 150 and counts[X11[1]] > 100 * 100 else None

    try:
        counts = until("the screenshot showing both windows", both_shown, 30)
    finally:
        os.makedirs(out_dir, exist_ok=True)
        if os.path.exists(shot):
            shutil.copy(shot, os.path.join(out_dir, f"{kind}.png"))
        shutil.rmtree(shots)
        for window in (native, x_window):
            window.stdin.close()
            window.wait(timeout=30)
    print(f"smoke: {kind} shows both windows ({counts}); screenshot in {out_dir}/{kind}.png")

    # A native field opened last has the focus; what the keyboard types arrives there, every key once.
    field = open_window(env, "wayland", [os.path.join(SUPPORT, "..", "gtk-entry.py"), "--title", "Typed"])
    try:
        subprocess.run([env["QUILLET_DESKTOP_KEYS"], "type", "Typed, once.", "key", "Return"], check=True, timeout=60)
        want = "text " + "Typed, once.".encode().hex()
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line.strip()) for line in field.stdout], daemon=True).start()
        seen = []
        end = time.monotonic() + 30
        while want not in seen:
            try:
                seen.append(lines.get(timeout=max(0.1, end - time.monotonic())))
            except queue.Empty:
                fail(f"the field holds {seen[-1:] or 'nothing'}, not {want}")
    finally:
        field.stdin.write("quit\n")
        field.stdin.close()
        field.wait(timeout=30)
    print(f"smoke: {kind}'s keyboard typed into the focused field")


if __name__ == "__main__":
    main()
