/*
 * Registers this program's shortcuts with GNOME through GSettings and translates key combinations
 * to and from GNOME's accelerator text. No state is held here: the desktop's list of custom
 * shortcut paths and the entry stored under each path are the whole record, and a path built by
 * pathOf is what marks an entry as ours. Reading, adding and removing each check available()
 * first, because g_settings_new aborts the process when a schema is not installed. Adding fills
 * the entries before listing them, and removing unlists them before clearing them, so a listed
 * path is not left pointing at a blank entry.
 */
#include "Platform/Keys/GnomeCustomShortcuts.h"

#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "Platform/Keys/KeyInput.h"
#include "Platform/Keys/KeyTable.h"

namespace keys::gnome_shortcuts {
namespace {

constexpr const char* kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kListKey = "custom-keybindings";
constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* kEntryFolder = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/";

struct Unref {
    void operator()(GSettings* s) const { g_object_unref(s); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

// Both writing and recognising entries rest on this exact text. After a change to it, entries
// already stored would count as foreign and remove() would leave them behind. GSettings requires
// the closing slash.
std::string pathOf(ShortcutAction action) { return kEntryFolder + std::string("quillet-") + std::string(actionId(action)) + "/"; }

// The action whose path this is, when it is one of ours.
std::optional<ShortcutAction> ourAction(const std::string& path) {
    // An action left out of this list would be treated as someone else's shortcut: ours() would
    // skip it and remove() would keep it.
    for (ShortcutAction a : {ShortcutAction::pushToTalk, ShortcutAction::handsFree, ShortcutAction::pasteLast,
                             ShortcutAction::cancel})
        if (path == pathOf(a)) return a;
    return std::nullopt;
}

Settings listSettings() { return Settings(g_settings_new(kListSchema)); }
// The entry schema has no fixed path of its own, so each shortcut's path has to be supplied.
Settings entrySettings(const std::string& path) { return Settings(g_settings_new_with_path(kEntrySchema, path.c_str())); }

std::vector<std::string> readList(GSettings* list) {
    std::vector<std::string> paths;
    gchar** values = g_settings_get_strv(list, kListKey);
    for (gchar** v = values; v && *v; ++v) paths.emplace_back(*v);
    g_strfreev(values);
    return paths;
}

std::string readString(GSettings* s, const char* key) {
    gchar* value = g_settings_get_string(s, key);
    std::string out = value ? value : "";
    g_free(value);
    return out;
}

// Returns nothing on success and a message on failure. The pointers borrow from `paths`, and the
// closing null marks the end of the array for GSettings.
std::optional<std::string> writeList(GSettings* list, const std::vector<std::string>& paths) {
    std::vector<const gchar*> values;
    for (const std::string& p : paths) values.push_back(p.c_str());
    values.push_back(nullptr);
    if (!g_settings_set_strv(list, kListKey, values.data())) return "GNOME's settings refused the list of custom shortcuts";
    return std::nullopt;
}

// The order here is the order accelerator() writes: ctrl with shift gives "<Control><Shift>".
constexpr std::array<std::pair<int64_t, const char*>, 4> kModifierNames{{
    {modifier::ctrl, "<Control>"},
    {modifier::alt, "<Alt>"},
    {modifier::shift, "<Shift>"},
    {modifier::super, "<Super>"},
}};

std::string lower(std::string s) {
    // The cast matters because tolower is undefined for a negative char.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

bool available() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return false;
    for (const char* id : {kListSchema, kEntrySchema}) {
        // TRUE also searches the parent sources. A schema that is found comes with a reference to
        // release, while the default source is only borrowed.
        GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
        if (!schema) return false;
        g_settings_schema_unref(schema);
    }
    return true;
}

std::vector<GnomeShortcut> ours() {
    std::vector<GnomeShortcut> found;
    if (!available()) return found;
    const Settings list = listSettings();
    for (const std::string& path : readList(list.get())) {
        const auto action = ourAction(path);
        if (!action) continue;
        const Settings entry = entrySettings(path);
        found.push_back({*action, readString(entry.get(), "name"), readString(entry.get(), "command"),
                         readString(entry.get(), "binding")});
    }
    return found;
}

// The entries replace our whole set in the list: a listed action of ours that is absent from
// `entries` is dropped. A refusal midway returns before the list is touched, though values already
// set stay set.
std::optional<std::string> add(const std::vector<GnomeShortcut>& entries) {
    if (!available()) return "GNOME's settings daemon is not installed";
    for (const GnomeShortcut& e : entries) {
        const Settings entry = entrySettings(pathOf(e.action));
        if (!g_settings_set_string(entry.get(), "name", e.name.c_str()) ||
            !g_settings_set_string(entry.get(), "command", e.command.c_str()) ||
            !g_settings_set_string(entry.get(), "binding", e.binding.c_str()))
            return "GNOME's settings refused the shortcut " + e.name;
    }
    const Settings list = listSettings();
    std::vector<std::string> paths;
    // Foreign paths keep their order, and repeated ones collapse to the first.
    for (std::string& path : readList(list.get()))
        if (!ourAction(path) && std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    for (const GnomeShortcut& e : entries)
        if (std::find(paths.begin(), paths.end(), pathOf(e.action)) == paths.end()) paths.push_back(pathOf(e.action));
    if (auto problem = writeList(list.get(), paths)) return problem;
    g_settings_sync();  // written to the desktop's settings before this returns
    return std::nullopt;
}

std::optional<std::string> remove() {
    if (!available()) return "GNOME's settings daemon is not installed";
    const Settings list = listSettings();
    std::vector<std::string> paths = readList(list.get());
    std::vector<std::string> removed;
    std::erase_if(paths, [&](const std::string& p) {
        if (!ourAction(p)) return false;
        // Remembered because the paths are needed again once they have left the list.
        removed.push_back(p);
        return true;
    });
    if (auto problem = writeList(list.get(), paths)) return problem;
    for (const std::string& path : removed) {
        const Settings entry = entrySettings(path);
        for (const char* key : {"name", "command", "binding"}) g_settings_reset(entry.get(), key);
    }
    g_settings_sync();
    return std::nullopt;
}

// Gives an empty string when there is no key or the key has no keysym, so modifiers alone produce
// nothing.
std::string accelerator(std::optional<int64_t> key, int64_t mods) {
    if (!key) return {};
    const auto sym = keysymForMac(*key);
    if (!sym) return {};
    // dictationKey has no name in the table and is written as Control, so combination() reads it
    // back as ctrl.
    const int64_t bits = (mods & modifier::dictationKey) ? (mods | modifier::ctrl) : mods;
    std::string out;
    for (const auto& [bit, name] : kModifierNames)
        if (bits & bit) out += name;
    return out + *sym;
}

// Reads modifiers from the front, then takes the rest as the key. For "<Primary><Shift>A", `at`
// goes from 0 to 9 to 16, leaving "A", which is looked up as "a" with ctrl and shift. An unclosed
// "<", an unknown modifier, or a missing or unknown key gives nothing.
std::optional<Combination> combination(const std::string& accelerator) {
    int64_t mods = 0;
    size_t at = 0;
    while (at < accelerator.size() && accelerator[at] == '<') {
        const size_t end = accelerator.find('>', at);
        if (end == std::string::npos) return std::nullopt;
        const std::string name = lower(accelerator.substr(at + 1, end - at - 1));
        if (name == "control" || name == "ctrl" || name == "primary") mods |= modifier::ctrl;
        else if (name == "alt" || name == "mod1") mods |= modifier::alt;
        else if (name == "shift") mods |= modifier::shift;
        else if (name == "super" || name == "mod4") mods |= modifier::super;
        else return std::nullopt;
        at = end + 1;
    }
    std::string sym = accelerator.substr(at);
    if (sym.empty()) return std::nullopt;
    // Only single characters are lowered, since longer keysym names such as "Return" are
    // case-sensitive.
    if (sym.size() == 1) sym = lower(sym);
    // The first match in table order wins when several keys share a keysym.
    for (const KeyEntry& k : allKeys())
        if (keysymForMac(k.mac) == sym) return Combination{k.mac, mods};
    return std::nullopt;
}

// Joins the words so that a shell-style parser splits them back into the same arguments: "app",
// "two words" and an empty word become app 'two words' ''. The empty word must be quoted or it
// would vanish.
std::string commandLine(const std::vector<std::string>& argv) {
    std::string line;
    for (const std::string& word : argv) {
        if (!line.empty()) line += ' ';
        const bool plain = !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                                    "0123456789/._-+=:,@") == std::string::npos;
        if (plain) {
            line += word;
            continue;
        }
        gchar* quoted = g_shell_quote(word.c_str());
        line += quoted;
        g_free(quoted);
    }
    return line;
}

}  // namespace keys::gnome_shortcuts
