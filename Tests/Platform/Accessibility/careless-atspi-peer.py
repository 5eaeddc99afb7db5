#!/usr/bin/python3
"""An application on the accessibility bus whose answers name children that do not exist on D-Bus.

  careless-atspi-peer.py ADDRESS

Connects to the bus at ADDRESS, takes the registry's name there and serves a desktop of one application
with one active window holding one focused text field ("hello", the caret at its end). At every level the
children's list also names bus names that D-Bus refuses (empty, with spaces, without a dot, with an empty
element, too long...), put before the real child so that a reader meets them first.

Prints "ready" once the name is taken; ends when stdin closes.
"""

import sys

from gi.repository import Gio, GLib  # noqa: E402

REGISTRY = "org.a11y.atspi.Registry"
ROOT = "/org/a11y/atspi/accessible/root"
APP, WINDOW, FIELD = "/careless/app", "/careless/window", "/careless/field"

STATE_ACTIVE, STATE_FOCUSED, STATE_SHOWING, STATE_VISIBLE = 1, 12, 25, 30
ROLE_FRAME, ROLE_APPLICATION, ROLE_TEXT = 23, 75, 61
TEXT = "hello"

INTERFACES = Gio.DBusNodeInfo.new_for_xml("""
<node>
  <interface name="org.a11y.atspi.Accessible">
    <method name="GetChildren"><arg direction="out" type="a(so)"/></method>
    <method name="GetState"><arg direction="out" type="au"/></method>
    <method name="GetRole"><arg direction="out" type="u"/></method>
  </interface>
  <interface name="org.a11y.atspi.Text">
    <property name="CharacterCount" type="i" access="read"/>
    <property name="CaretOffset" type="i" access="read"/>
    <method name="GetNSelections"><arg direction="out" type="i"/></method>
    <method name="GetText">
      <arg direction="in" type="i"/><arg direction="in" type="i"/><arg direction="out" type="s"/>
    </method>
  </interface>
</node>
""").interfaces

BAD_NAMES = ["", "not a name", "x", "org..a11y", ":", "org.a11y.", "1org.a11y", "org.a11y/", "a." * 200 + "b"]


def states(*bits):
    words = [0, 0]
    for b in bits:
        words[b // 32] |= 1 << (b % 32)
    return words


def main():
    address = sys.argv[1]
    flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
    bus = Gio.DBusConnection.new_for_address_sync(address, flags, None, None)
    me = bus.get_unique_name()

    def careless(child_path):
        return [(name, child_path) for name in BAD_NAMES] + [(me, child_path)]

    objects = {
        ROOT: {"children": careless(APP), "state": states(), "role": 14},
        APP: {"children": careless(WINDOW), "state": states(), "role": ROLE_APPLICATION},
        WINDOW: {"children": careless(FIELD), "state": states(STATE_ACTIVE, STATE_SHOWING, STATE_VISIBLE),
                 "role": ROLE_FRAME},
        FIELD: {"children": [], "state": states(STATE_FOCUSED, STATE_SHOWING, STATE_VISIBLE), "role": ROLE_TEXT},
    }

    def method(connection, sender, path, interface, name, args, invocation):
        o = objects[path]
        if name == "GetChildren":
            invocation.return_value(GLib.Variant("(a(so))", (o["children"],)))
        elif name == "GetState":
            invocation.return_value(GLib.Variant("(au)", (o["state"],)))
        elif name == "GetRole":
            invocation.return_value(GLib.Variant("(u)", (o["role"],)))
        elif name == "GetNSelections":
            invocation.return_value(GLib.Variant("(i)", (0,)))
        elif name == "GetText":
            start, end = args.unpack()
            invocation.return_value(GLib.Variant("(s)", (TEXT[start:end],)))
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", name)

    def prop(connection, sender, path, interface, name):
        return GLib.Variant("i", len(TEXT))

    for path in objects:
        bus.register_object(path, INTERFACES[0], method, None, None)
    bus.register_object(FIELD, INTERFACES[1], method, prop, None)

    loop = GLib.MainLoop()
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (REGISTRY, 4)), GLib.VariantType("(u)"), Gio.DBusCallFlags.NONE,
                          5000, None)
    if reply.unpack()[0] != 1:
        print("could not own " + REGISTRY, flush=True)
        return 1
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *a: loop.quit())
    print("ready", flush=True)
    loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
