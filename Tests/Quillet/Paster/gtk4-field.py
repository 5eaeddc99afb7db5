#!/usr/bin/python3
"""A GTK 4 window with one text entry, for the paster's tests on a real desktop.

  gtk4-field.py [--text T] [--late MS]

--text  what the entry holds at the start, the caret after it
--late  the application is busy for MS milliseconds when Ctrl+V comes, then pastes (it asks for the
        clipboard that much later)

Prints "ready" once the window is shown, then "text <hex>" (UTF-8 in hex) whenever the entry's text changes.
"""

import argparse
import sys
import time

import gi

gi.require_version("Gdk", "4.0")
gi.require_version("Gtk", "4.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--text", default="")
    parser.add_argument("--late", type=int, default=0)
    args = parser.parse_args()
    app = Gtk.Application()

    def activate(application):
        window = Gtk.ApplicationWindow(application=application, title="GTK 4 field")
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
        window.present()

        def ready():
            entry.grab_focus()
            entry.set_position(-1)
            say("ready")
            return False

        GLib.timeout_add(100, ready)
        GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.IO_IN | GLib.IO_HUP,
                          lambda *_: (application.quit(), False)[1] if not sys.stdin.readline() else True)

    app.connect("activate", activate)
    app.run([])


if __name__ == "__main__":
    main()
