#!/usr/bin/python3
"""One Debian 13 desktop (Tests/Support/desktops) as a program on this machine meets it.

  smoke.py gnome48|plasma6 DESKTOP_DIR OUT_DIR

The desktop accepts a native Wayland client from outside its root; its portals answer with the interfaces and
versions the desktop has; an X client reaches its XWayland; a screenshot of the desktop (DESKTOP_DIR/screenshot)
shows the window of each (each fills its window with a colour of its own), kept as OUT_DIR/<desktop>.png; and
keys pressed through the desktop's keyboard (DESKTOP_DIR/keys) type into the window that has the focus, and a
key held there is let go once, when it is.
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
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "Support", "desktops")

# The portal interfaces each desktop answers with, and the least version of each.
PORTALS = {
    "gnome48": {"GlobalShortcuts": 1, "RemoteDesktop": 2, "Clipboard": 1},
    "plasma6": {"GlobalShortcuts": 1, "RemoteDesktop": 1},
}
NATIVE = ("ff00ff", "Native colour")
X11 = ("00c0c0", "X colour")
# The suggested action's blue of GNOME 48's theme: the remote-desktop dialog's Share button once it can be pressed.
SHARE = "3584e4"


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


class Lines:
    """The lines a window prints, each waited for with a bound."""

    def __init__(self, process):
        self.queue = queue.Queue()
        self.seen = []
        def read():
            for line in process.stdout:
                self.queue.put(line.strip())
            self.queue.put(None)

        threading.Thread(target=read, daemon=True).start()

    def expect(self, want, seconds=30):
        """Waits for the line `want`; fails after `seconds`."""
        self.expect_prefix(want, seconds, exact=True) or fail(
            f"no '{want}' within {seconds} s (the last lines: {self.seen[-5:]})")

    def expect_prefix(self, want, seconds=30, exact=False):
        """Whether a line starting with `want` (or equal to it) comes within `seconds`; False once the program ends."""
        end = time.monotonic() + seconds
        while True:
            try:
                line = self.queue.get(timeout=max(0.1, end - time.monotonic()))
            except queue.Empty:
                return False
            if line is None:
                return False
            self.seen.append(line)
            if line == want or (not exact and line.startswith(want)):
                return True


def open_window(env, backend, command):
    """Starts a window's program; returns it, with `lines` reading what it prints, once it says it is ready."""
    window = subprocess.Popen(["/usr/bin/python3"] + command, env={**env, "GDK_BACKEND": backend, "NO_AT_BRIDGE": "1"},
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    window.lines = Lines(window)
    if not window.lines.expect_prefix("ready"):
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


class RemoteDesktop:
    """A keyboard session of the remote-desktop portal, opened as the program opens one."""

    def __init__(self, address):
        self.bus = Gio.DBusConnection.new_for_address_sync(
            address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION)
        self.sender = self.bus.get_unique_name()[1:].replace(".", "_")
        self.tokens = 0

    def call(self, method, signature, args):
        return self.bus.call_sync("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                  "org.freedesktop.portal.RemoteDesktop", method, GLib.Variant(signature, args),
                                  None, 0, 10000).unpack()

    def request(self, method, signature, args, options):
        """Calls a method that answers through a Request; returns (code, results) once it has."""
        self.tokens += 1
        token = f"smoke{self.tokens}"
        path = f"/org/freedesktop/portal/desktop/request/{self.sender}/{token}"
        answers = queue.Queue()
        context = GLib.MainContext()
        context.push_thread_default()
        subscription = self.bus.signal_subscribe(
            "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Request", "Response", path, None, 0,
            lambda *signal: answers.put(signal[5].unpack()))
        try:
            options = {**options, "handle_token": GLib.Variant("s", token)}
            self.call(method, signature, (*args, options))
            end = time.monotonic() + 120
            while answers.empty() and time.monotonic() < end:
                context.iteration(False) or time.sleep(0.02)
            if answers.empty():
                fail(f"the portal's {method} never answered")
            return answers.get()
        finally:
            self.bus.signal_unsubscribe(subscription)
            context.pop_thread_default()

    def start(self, restore_token, answered):
        """Opens a keyboard session (asking to be remembered); `answered` runs while Start waits for the user."""
        self.tokens += 1
        code, results = self.request("CreateSession", "(a{sv})", (),
                                     {"session_handle_token": GLib.Variant("s", f"smokesession{self.tokens}")})
        if code != 0:
            fail(f"the portal's CreateSession answered {code}")
        self.session = results["session_handle"]
        options = {"types": GLib.Variant("u", 1), "persist_mode": GLib.Variant("u", 2)}
        if restore_token:
            options["restore_token"] = GLib.Variant("s", restore_token)
        code, _ = self.request("SelectDevices", "(oa{sv})", (self.session,), options)
        if code != 0:
            fail(f"the portal's SelectDevices answered {code}")
        user = threading.Thread(target=answered)
        user.start()
        code, results = self.request("Start", "(osa{sv})", (self.session, ""), {})
        user.join()
        if code != 0 or results.get("devices", 0) & 1 == 0:
            fail(f"the portal's Start answered {code} {results}")
        return results.get("restore_token", "")

    def type(self, text):
        for ch in text:
            for pressed in (1, 0):
                self.call("NotifyKeyboardKeysym", "(oa{sv}iu)", (self.session, {}, ord(ch), pressed))

    def close(self):
        self.bus.call_sync("org.freedesktop.portal.Desktop", self.session, "org.freedesktop.portal.Session", "Close",
                           None, None, 0, 10000)


def remote_desktop_keyboard(env, screenshot):
    """GNOME asks the user in its "Remote Desktop" dialog; a user switches on "Allow Remote Interaction" and
    shares (Tab to the switch, space, Shift+Tab twice to Share, space). Asked to remember it, the portal gives a
    restore token, with which the next session starts without asking."""
    target = open_window(env, "wayland", [os.path.join(SUPPORT, "colour-window.py"), "--title", "Remote target",
                                          "--colour", NATIVE[0]])
    lines = target.lines
    try:
        lines.expect("focus in")
        keys = env["QUILLET_DESKTOP_KEYS"]

        def allow():
            # The dialog has the keyboard once the target has lost it.
            lines.expect("focus out")
            subprocess.run([keys, "key", "Tab", "space"], check=True, timeout=60)
            # Share takes the focus only once it can be pressed: the user sees it turn from pale to full blue.
            until("the dialog's Share button turning pressable", lambda: pixels_of(screenshot(), SHARE) > 2000, 30)
            subprocess.run([keys, "down", "Shift_L", "key", "Tab", "Tab", "up", "Shift_L", "key", "space"],
                           check=True, timeout=60)
            lines.expect("focus in")

        portal = RemoteDesktop(env["DBUS_SESSION_BUS_ADDRESS"])
        token = portal.start("", allow)
        if not token:
            fail("the portal gave no restore token for a session the user let it remember")
        portal.type("ok")
        lines.expect("key o")
        lines.expect("key k")
        portal.close()

        again = RemoteDesktop(env["DBUS_SESSION_BUS_ADDRESS"])
        again.start(token, lambda: None)
        again.type("k")
        lines.expect("key k")
        if "focus out" in lines.seen[lines.seen.index("key k"):]:
            fail("the portal asked again for a session it had a restore token for")
        again.close()
    finally:
        target.stdin.close()
        target.wait(timeout=30)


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
        field.lines.expect("text " + "Typed, once.".encode().hex())
    finally:
        field.stdin.write("quit\n")
        field.stdin.close()
        field.wait(timeout=30)
    print(f"smoke: {kind}'s keyboard typed into the focused field")

    # A key held through the desktop's keyboard past the repeat delay is let go once, when it is: the window's
    # toolkit repeats it for itself, as on a desktop's own keyboard. (A nested KWin passes an outer X server's
    # repeats on as releases, and a held shortcut may end early.)
    held = colour_window("wayland", NATIVE[0], "Held", "300x200")
    try:
        held.lines.expect("focus in")
        subprocess.run([env["QUILLET_DESKTOP_KEYS"], "down", "space", "sleep", "1500", "up", "space", "key", "Shift_L"],
                       check=True, timeout=60)
        held.lines.expect("key Shift_L")
        releases = held.lines.seen.count("release space")
        if releases != 1:
            fail(f"space, held 1.5 s, was let go {releases} times")
    finally:
        held.stdin.close()
        held.wait(timeout=30)
    print(f"smoke: {kind}'s keyboard held a key until it was let go")

    if kind == "gnome48":
        with tempfile.TemporaryDirectory(prefix="quillet-shot.") as later:
            def screenshot():
                subprocess.run([os.path.join(folder, "screenshot"), os.path.join(later, "now.png")], check=True,
                               timeout=60)
                return os.path.join(later, "now.png")

            remote_desktop_keyboard(env, screenshot)
        print(f"smoke: {kind}'s remote-desktop keyboard typed, allowed once in its dialog and then by its token")


if __name__ == "__main__":
    main()
