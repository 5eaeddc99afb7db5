#!/usr/bin/python3
"""A GTK 4 window with one text entry, the GTK 4 applications of a desktop in tests (gtk-entry.py is GTK 3's).

  gtk4-entry.py [--title T] [--text T] [--late MS]

--late: the application is busy for MS milliseconds when Ctrl+V comes, then pastes (it asks for the clipboard that
much later).

Prints "ready <pid>" once the window is shown, its entry focused, then "text <hex>" (UTF-8 in hex) whenever its
text changes. Reading stdin, "quit" ends it.
"""

import argparse
import os
import sys
import time

import gi

gi.require_version("Gtk", "4.0")
gi.require_version("Gdk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", default="GTK 4 entry")
    parser.add_argument("--text", default="")
    parser.add_argument("--late", type=int, default=0)
    args = parser.parse_args()

    loop = GLib.MainLoop()
    window = Gtk.Window(title=args.title)
    window.set_default_size(420, 80)
    entry = Gtk.Entry()
    entry.set_text(args.text)
    entry.connect("changed", lambda e: say("text " + e.get_text().encode().hex()))
    window.set_child(entry)
    if args.late:
        keys = Gtk.EventControllerKey()
        keys.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)

        def pressed(_controller, keyval, _code, state):
            if keyval in (Gdk.KEY_v, Gdk.KEY_V) and state & Gdk.ModifierType.CONTROL_MASK:
                time.sleep(args.late / 1000)
            return False

        keys.connect("key-pressed", pressed)
        window.add_controller(keys)
    window.connect("close-request", lambda *_: loop.quit() or False)

    def announce(*_):
        # Shown: a compositor with no keyboard yet (a headless one) makes no window active.
        if window.get_mapped() and entry.get_realized():
            entry.set_position(-1)
            say("ready %d" % os.getpid())
            return False
        return True

    def command(channel, condition):
        line = channel.readline()
        if not line or line.strip() == "quit":
            loop.quit()
            return False
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)
    window.present()
    entry.grab_focus()
    GLib.timeout_add(50, announce)
    loop.run()


if __name__ == "__main__":
    main()
