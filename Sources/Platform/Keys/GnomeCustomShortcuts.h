#pragma once
// GNOME's custom shortcuts (Settings, Keyboard, Custom Shortcuts), which gsd-media-keys runs on a key's press
// only: the program's own entries there, added and removed for the user beside the user's other ones.
// GNOME keeps them as a list of paths, `custom-keybindings` of org.gnome.settings-daemon.plugins.media-keys,
// and at each path the relocatable ...media-keys.custom-keybinding with its name, command and binding. Ours
// are the paths ending in "quillet-ACTION/"; nothing else in the list is touched.
//
// Through GIO's GSettings on its default backend (the desktop's dconf; GSETTINGS_BACKEND=memory in tests).
// Each call opens its settings anew, so any thread may call; nothing is opened before the first call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Keys/ShortcutTriggers.h"

namespace keys {

struct GnomeShortcut {
    ShortcutAction action;
    std::string name;     // as GNOME's Settings lists it
    std::string command;  // a command line as GLib splits it (g_shell_parse_argv)
    std::string binding;  // a GTK accelerator: "<Control>space"
    bool operator==(const GnomeShortcut&) const = default;
};

namespace gnome_shortcuts {

// Both schemas are installed (GNOME's settings daemon is): without them nothing here can be read or written.
bool available();

// The program's entries that GNOME's list holds now, in the list's order.
std::vector<GnomeShortcut> ours();
// Writes `entries` (at most one per action) and puts their paths in the list after the user's own; an entry
// of ours the list held and `entries` lacks is taken out. The reason, when it could not.
std::optional<std::string> add(const std::vector<GnomeShortcut>& entries);
// Takes every entry of ours out of the list and clears its keys.
std::optional<std::string> remove();

// The accelerator GNOME takes for a combination ("<Control>space", "<Control><Super>v"): the dictation key
// is Ctrl there, GNOME does not tell Left from Right. Empty for modifiers alone (GNOME runs no custom
// shortcut on a lone modifier) or a key without a keysym name.
std::string accelerator(std::optional<int64_t> key, int64_t mods);
// The combination an accelerator names, as the key layer's bits and macOS key code; none when it has no
// key, or a key or modifier the program has no name for.
struct Combination {
    int64_t key;
    int64_t mods;
    bool operator==(const Combination&) const = default;
};
std::optional<Combination> combination(const std::string& accelerator);

// The command line that runs `argv` as written: words other than plain ones quoted as GLib's shell parser
// reads them back.
std::string commandLine(const std::vector<std::string>& argv);

}  // namespace gnome_shortcuts
}  // namespace keys
