#!/usr/bin/python3
"""A GTK 3 entry that takes keys as a terminal does, under a terminal's application id.

  terminal-field.py APP_ID

Ctrl+Shift+V pastes the clipboard; Ctrl+V types the control character, shown as "^V", as a terminal
passes it to the program inside. Prints "ready <pid>" once shown, then "text <hex>" (UTF-8 in hex)
whenever the entry's text changes. Ends when stdin closes or reads "quit".
"""

import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, GLib  # noqa: E402

GLib.set_prgname(sys.argv[1])  # the application id a Wayland window is listed by
from gi.repository import Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    window = Gtk.Window(title="terminal")
    window.set_default_size(420, 80)
    entry = Gtk.Entry()
    entry.connect("changed", lambda e: say("text " + e.get_text().encode().hex()))

    def key(widget, event):
        ctrl = event.state & Gdk.ModifierType.CONTROL_MASK
        shift = event.state & Gdk.ModifierType.SHIFT_MASK
        if ctrl and Gdk.keyval_to_lower(event.keyval) == Gdk.KEY_v:
            if shift:
                widget.paste_clipboard()
            else:
                widget.insert_text("^V", widget.get_position())
                widget.set_position(widget.get_position() + 2)
            return True
        return False

    entry.connect("key-press-event", key)
    window.add(entry)
    window.connect("destroy", Gtk.main_quit)

    def shown(*_):
        entry.grab_focus()
        # After the window's first frame, so that a test's next step finds it on screen.
        GLib.timeout_add(50, lambda: say("ready %d" % os.getpid()))
        return False

    window.connect("map-event", shown)

    def command(channel, condition):
        line = channel.readline()
        if not line or line.strip() == "quit":
            Gtk.main_quit()
            return False
        return True

    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, command)
    window.show_all()
    Gtk.main()


if __name__ == "__main__":
    main()
