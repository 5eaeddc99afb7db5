#!/usr/bin/python3
"""A GTK 3 window filled with one colour, so that a screenshot shows where it is.

  colour-window.py --title T --colour RRGGBB [--size WxH]

GTK picks the display from its environment (GDK_BACKEND=wayland or x11). Prints "ready" once the window has
drawn itself, then "focus in" and "focus out" as it gains and loses the keyboard, "key NAME" for each key
pressed in it (and each repeat of one held) and "release NAME" for each let go; reading stdin, end of input or
"quit" ends it.
"""

import argparse
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--title", required=True)
    parser.add_argument("--colour", required=True)
    parser.add_argument("--size", default="400x300")
    args = parser.parse_args()
    width, height = (int(n) for n in args.size.split("x"))

    css = Gtk.CssProvider()
    css.load_from_data(f"#fill {{ background-color: #{args.colour}; }}".encode())
    window = Gtk.Window(title=args.title)
    window.set_default_size(width, height)
    fill = Gtk.EventBox(name="fill")
    fill.get_style_context().add_provider(css, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
    window.add(fill)

    def painted(clock):
        clock.disconnect_by_func(painted)
        print("ready", flush=True)

    window.connect("realize", lambda w: w.get_window().get_frame_clock().connect("after-paint", painted))
    window.connect("focus-in-event", lambda *_: print("focus in", flush=True) and False)
    window.connect("focus-out-event", lambda *_: print("focus out", flush=True) and False)
    window.connect("key-press-event",
                   lambda _, event: print(f"key {Gdk.keyval_name(event.keyval)}", flush=True) and False)
    window.connect("key-release-event",
                   lambda _, event: print(f"release {Gdk.keyval_name(event.keyval)}", flush=True) and False)
    window.connect("destroy", Gtk.main_quit)
    window.show_all()

    def on_input(source, _):
        line = source.readline()
        if not line or line.strip() == "quit":
            Gtk.main_quit()
            return False
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    Gtk.main()


if __name__ == "__main__":
    main()
