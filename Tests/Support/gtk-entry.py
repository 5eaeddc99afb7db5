#!/usr/bin/python3
"""A GTK 3 window with one text entry, standing in for the GTK applications of a desktop in tests.

GTK registers it on the accessibility bus of its session bus, as any GTK application there.

  gtk-entry.py [--title T] [--text T] [--background] [--hang] [--password]

--text        what the entry holds at the start, the caret after it
--background  the window does not take the focus when it appears
--password    the entry hides what it holds, as a password field does
--hang        once shown, the application stops answering: its main loop blocks for good, so neither
              the X server's requests nor the accessibility bus's calls are served

Prints "ready <pid>" once the window is shown, then "text <hex>" (UTF-8 in hex) whenever the entry's
text changes. Reading stdin, "quit" ends it, "focus" asks the window manager for the focus and "copy HEX"
puts the text (UTF-8 in hex) on the clipboard, as the application's own copy, then prints "copied".
"""

import argparse
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="GTK entry")
    parser.add_argument("--text", default="")
    parser.add_argument("--background", action="store_true")
    parser.add_argument("--hang", action="store_true")
    parser.add_argument("--password", action="store_true")
    args = parser.parse_args()

    window = Gtk.Window(title=args.title)
    window.set_default_size(420, 80)
    window.move(40, 40)
    if args.background:
        window.set_focus_on_map(False)
    entry = Gtk.Entry()
    entry.set_text(args.text)
    if args.password:
        entry.set_visibility(False)
    entry.connect("changed", lambda e: say("text " + e.get_text().encode().hex()))
    window.add(entry)
    window.connect("destroy", Gtk.main_quit)

    def shown(*_):
        entry.grab_focus()
        entry.set_position(-1)
        # After the window's first frame, so that a test's next step finds it on screen.
        GLib.timeout_add(50, ready)
        return False

    def ready():
        say("ready %d" % os.getpid())
        if args.hang:
            GLib.idle_add(hang)
        return False

    def hang():
        while True:
            time.sleep(3600)

    def command(channel, condition):
        line = channel.readline()
        if not line or line.strip() == "quit":
            Gtk.main_quit()
            return False
        if line.strip() == "focus":
            window.present_with_time(Gtk.get_current_event_time())
        elif line.startswith("copy "):
            Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(bytes.fromhex(line[5:].strip()).decode(), -1)
            say("copied")
        return True

    window.connect("map-event", shown)
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
