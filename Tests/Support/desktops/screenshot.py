#!/usr/bin/python3
"""A screenshot of a desktop of gnome48.sh or plasma6.sh, as a PNG file.

  screenshot.py gnome OUT.png   through gnome-shell's screenshot service on the session bus, which serves the
                                screenshot tools it knows by their bus name: this takes gnome-screenshot's
  screenshot.py x11 OUT.png     the root window of the X server in DISPLAY (the Xvfb KWin is nested in)
"""

import os
import sys

import gi


def gnome(out):
    from gi.repository import Gio, GLib

    bus = Gio.bus_get_sync(Gio.BusType.SESSION)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", ("org.gnome.Screenshot", 4)), None, 0, -1)
    if reply.unpack()[0] != 1:
        sys.exit("screenshot: org.gnome.Screenshot is taken")
    ok, used = bus.call_sync("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot",
                             "org.gnome.Shell.Screenshot", "Screenshot",
                             GLib.Variant("(bbs)", (False, False, out)), None, 0, 30000).unpack()
    if not ok:
        sys.exit("screenshot: gnome-shell took none")


def x11(out):
    os.environ["GDK_BACKEND"] = "x11"
    gi.require_version("Gdk", "3.0")
    from gi.repository import Gdk

    Gdk.init([])
    root = Gdk.get_default_root_window()
    shot = Gdk.pixbuf_get_from_window(root, 0, 0, root.get_width(), root.get_height())
    if shot is None:
        sys.exit("screenshot: the X server gave no image")
    shot.savev(out, "png", [], [])


if __name__ == "__main__":
    {"gnome": gnome, "x11": x11}[sys.argv[1]](sys.argv[2])
