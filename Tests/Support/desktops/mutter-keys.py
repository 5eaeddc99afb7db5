#!/usr/bin/python3
"""Real key presses into a headless GNOME: the virtual keyboard of a remote-desktop session of mutter's own
(org.gnome.Mutter.RemoteDesktop, what a remote-desktop server drives), held open for the whole run, since a new
session loses its first key event.

  mutter-keys.py serve SOCKET      opens the session on the session bus and serves SOCKET; prints "ready"
  mutter-keys.py SOCKET STEPS...   runs the steps in order and exits 0 once all were sent:
      down KEYSYM | up KEYSYM | key KEYSYM... | type TEXT | sleep MS | click X Y
The pointer is the session's too: `click` moves it to (X, Y) of the screen and clicks its first button.
Each key event is sent once mutter has taken the one before.
"""

import json
import os
import socket
import sys
import threading
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gio, GLib  # noqa: E402

STEPS = ("down", "up", "key", "type", "sleep", "click")


def parse(args):
    steps, i = [], 0
    while i < len(args):
        step = args[i]
        if step == "key":
            i += 1
            names = []
            while i < len(args) and args[i] not in STEPS:
                names.append(args[i])
                i += 1
            steps.append(("key", names))
        elif step == "click" and i + 2 < len(args):
            steps.append(("click", (float(args[i + 1]), float(args[i + 2]))))
            i += 3
        elif step in STEPS and i + 1 < len(args):
            steps.append((step, args[i + 1]))
            i += 2
        else:
            raise ValueError(f"unknown step {step}")
    return steps


class Keyboard:
    def __init__(self):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION)
        path = self.call("/org/gnome/Mutter/RemoteDesktop", "org.gnome.Mutter.RemoteDesktop", "CreateSession",
                         None)[0]
        self.session = path
        self.call(path, "org.gnome.Mutter.RemoteDesktop.Session", "Start", None)
        self.lock = threading.Lock()
        # Mutter drops the first key event of a session; a lone Shift is the one it may drop.
        self.press("Shift_L", True)
        self.press("Shift_L", False)

    def call(self, path, interface, method, args):
        return self.bus.call_sync("org.gnome.Mutter.RemoteDesktop", path, interface, method, args, None, 0,
                                  10000).unpack()

    def keysym(self, keyval, pressed):
        self.call(self.session, "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                  GLib.Variant("(ub)", (keyval, pressed)))

    def press(self, name, pressed):
        keyval = Gdk.keyval_from_name(name)
        if keyval in (0, 0xFFFFFF):
            raise ValueError(f"no key {name}")
        self.keysym(keyval, pressed)

    def screen_height(self):
        state = self.bus.call_sync("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                                   "org.gnome.Mutter.DisplayConfig", "GetCurrentState", None, None, 0,
                                   10000).unpack()
        for _, modes, _ in state[1]:
            for mode in modes:
                if mode[6].get("is-current"):
                    return mode[2]
        raise ValueError("no current mode")

    def click(self, x, y):
        session = "org.gnome.Mutter.RemoteDesktop.Session"
        # Relative motion needs no screen-cast stream; a move past the corner stops at it. The bottom left
        # corner, since the top left one opens the overview.
        height = self.screen_height()
        self.call(self.session, session, "NotifyPointerMotionRelative", GLib.Variant("(dd)", (-100000.0, 100000.0)))
        self.call(self.session, session, "NotifyPointerMotionRelative", GLib.Variant("(dd)", (x, y - (height - 1))))
        for pressed in (True, False):
            self.call(self.session, session, "NotifyPointerButton", GLib.Variant("(ib)", (0x110, pressed)))

    def run(self, steps):
        with self.lock:
            for step, arg in steps:
                if step == "down":
                    self.press(arg, True)
                elif step == "up":
                    self.press(arg, False)
                elif step == "key":
                    for name in arg:
                        self.press(name, True)
                        self.press(name, False)
                elif step == "type":
                    for ch in arg:
                        keyval = Gdk.unicode_to_keyval(ord(ch))
                        self.keysym(keyval, True)
                        self.keysym(keyval, False)
                elif step == "click":
                    self.click(*arg)
                elif step == "sleep":
                    time.sleep(int(arg) / 1000)


def serve(path):
    keyboard = Keyboard()
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    os.chmod(path, 0o600)
    server.listen(8)
    print("ready", flush=True)

    def answer(conn):
        with conn, conn.makefile("rw") as f:
            try:
                keyboard.run(parse(json.loads(f.readline())))
                f.write("ok\n")
            except (ValueError, GLib.Error) as e:
                f.write(f"error {e}\n")

    while True:
        conn, _ = server.accept()
        threading.Thread(target=answer, args=(conn,), daemon=True).start()


def send(path, args):
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.connect(path)
    with client, client.makefile("rw") as f:
        f.write(json.dumps(args) + "\n")
        f.flush()
        reply = f.readline().strip()
    if reply != "ok":
        sys.exit(f"keys: {reply or 'no answer'}")


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve(sys.argv[2])
    else:
        send(sys.argv[1], sys.argv[2:])
