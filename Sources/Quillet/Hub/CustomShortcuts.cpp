/*
 * Turns the hands-free and paste-last chords from Prefs into GNOME custom shortcuts that run this
 * program with `--shortcut`, and reads them back as key caps. A chord becomes a binding through
 * gs::accelerator() on the way out and is parsed by gs::combination() on the way back.
 * handsFree(), keysOf() and access() rest on the virtual bound(), wanted() and running(), so they
 * work the same over GNOME's settings and over the in-memory demo. Both implementations emit
 * changed() after an add or a remove, which tells views to read bound() again.
 */
#include "Quillet/Hub/CustomShortcuts.h"

#include <atomic>
#include <cstdlib>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include "Platform/Keys/GnomeCustomShortcuts.h"
#include "Platform/Keys/KeyTable.h"
#include "Quillet/Identity/ProductIdentity.h"
#include "Quillet/Prefs/Prefs.h"
#include "QuilletCore/Shortcut/Shortcut.h"

namespace gs = keys::gnome_shortcuts;

namespace {

QStringList capsOf(int64_t key, int64_t mods) {
    QStringList caps;
    for (const std::string& label : Shortcut(mods, key, keys::labelForMac(int(key))).labels())
        caps << QString::fromStdString(label);
    return caps;
}

// None when the binding does not parse into a key and modifiers. bound() and wanted() then leave
// that entry out, so their lists can be shorter than what they were built from.
std::optional<CustomShortcuts::Entry> entryOf(keys::ShortcutAction action, const std::string& binding) {
    const auto combination = gs::combination(binding);
    if (!combination) return std::nullopt;
    return CustomShortcuts::Entry{action, capsOf(combination->key, combination->mods)};
}

class GnomeShortcuts final : public CustomShortcuts {
public:
    // `prefs` is kept by reference and read on later calls, so it must outlive this object.
    GnomeShortcuts(Prefs& prefs, std::string program) : prefs_(prefs), program_(std::move(program)) {
        // A chord changed in Settings moves GNOME's entry with it, while the entries are there.
        for (auto signal : {&Prefs::handsFreeChanged, &Prefs::pasteLastChanged})
            connect(&prefs, signal, this, [this] {
                // Without this check, changing a chord in Settings would add entries the user
                // never asked for or has taken out.
                if (!bound().empty()) add();
            });
    }

    std::vector<Entry> bound() const override {
        std::vector<Entry> out;
        for (const keys::GnomeShortcut& e : gs::ours())
            if (auto entry = entryOf(e.action, e.binding)) out.push_back(*entry);
        return out;
    }

    std::vector<Entry> wanted() const override {
        std::vector<Entry> out;
        for (const keys::GnomeShortcut& e : entries())
            if (auto entry = entryOf(e.action, e.binding)) out.push_back(*entry);
        return out;
    }

    // Refuses the whole set when hands-free has no binding, even if paste-last has one: with only
    // paste-last usable, entries() starts with pasteLast, the check below fails and nothing is
    // written.
    std::optional<QString> add() override {
        const std::vector<keys::GnomeShortcut> wanted = entries();
        std::optional<QString> problem;
        // The empty test has to come first, since front() on an empty vector is undefined. Looking
        // at the front alone is enough because entries() puts hands-free first.
        if (wanted.empty() || wanted.front().action != keys::ShortcutAction::handsFree)
            problem = tr("GNOME runs no shortcut on modifier keys alone: give Hands-free a key.");
        else if (const auto refused = gs::add(wanted))
            problem = QString::fromStdString(*refused);
        // Sent after a refusal too, so listeners show what the settings really hold.
        emit changed();
        return problem;
    }

    std::optional<QString> remove() override {
        const auto refused = gs::remove();
        emit changed();
        if (refused) return QString::fromStdString(*refused);
        return std::nullopt;
    }

    bool running() const override {
        const QDBusConnection bus = QDBusConnection::sessionBus();
        // The connection is tested first because interface() is null on a bus that is not
        // connected.
        return bus.isConnected() &&
               bus.interface()->isServiceRegistered(QStringLiteral("org.gnome.SettingsDaemon.MediaKeys")).value();
    }

private:
    // The command GNOME runs: the program's `--shortcut ACTION press`, with the data folder it was given,
    // when one was, so that the command reaches this program and not the one of another data folder.
    std::string command(keys::ShortcutAction action) const {
        // With QUILLET_HOME set to /data the list is env, QUILLET_HOME=/data, the program,
        // --shortcut, the action's id, press. The variable has to travel inside the command, as
        // GNOME's daemon starts it with its own environment and not this process's. A variable
        // that is set but empty counts as not set.
        std::vector<std::string> argv;
        if (const char* home = std::getenv("QUILLET_HOME"); home && *home)
            argv = {"env", std::string("QUILLET_HOME=") + home};
        argv.push_back(program_);
        const std::string_view id = keys::actionId(action);
        argv.insert(argv.end(), {"--shortcut", std::string(id), "press"});
        return gs::commandLine(argv);
    }

    std::vector<keys::GnomeShortcut> entries() const {
        const std::string app(appName);
        std::vector<keys::GnomeShortcut> out;
        const auto put = [&](keys::ShortcutAction action, const Shortcut& sc, const char* name) {
            // An empty accelerator means the chord can't be bound, so the action gets no entry.
            const std::string binding = gs::accelerator(sc.key, sc.mods);
            if (!binding.empty()) out.push_back({action, app + " " + name, command(action), binding});
        };
        // Hands-free must stay first: add() judges by the first element whether it can be bound.
        put(keys::ShortcutAction::handsFree, prefs_.handsFree(), "hands-free dictation");
        put(keys::ShortcutAction::pasteLast, prefs_.pasteLast(), "paste last dictation");
        return out;
    }

    Prefs& prefs_;
    std::string program_;
};

class DemoShortcuts final : public CustomShortcuts {
public:
    std::vector<Entry> bound() const override { return added_ ? wanted() : std::vector<Entry>{}; }
    std::vector<Entry> wanted() const override {
        return {{keys::ShortcutAction::handsFree, {"Ctrl", "Space"}},
                {keys::ShortcutAction::pasteLast, {"Ctrl", "Super", "V"}}};
    }
    std::optional<QString> add() override { return set(true); }
    std::optional<QString> remove() override { return set(false); }
    bool running() const override { return true; }

private:
    std::optional<QString> set(bool added) {
        // The flag changes before the signal goes out, so a slot that calls bound() already sees
        // the new state.
        added_ = added;
        emit changed();
        return std::nullopt;
    }
    std::atomic<bool> added_{false};  // read by the keyboard row's probe on its worker thread
};

}  // namespace

std::optional<CustomShortcuts::Entry> CustomShortcuts::handsFree() const {
    for (const Entry& e : bound())
        if (e.action == keys::ShortcutAction::handsFree) return e;
    return std::nullopt;
}

QStringList CustomShortcuts::keysOf(keys::ShortcutAction action) const {
    // Bound entries are searched before wanted ones, and the fallback is per action: with only
    // hands-free bound, paste-last still gets its caps from wanted(). Both lists are built before
    // the search starts.
    for (const std::vector<Entry>& entries : {bound(), wanted()})
        for (const Entry& e : entries)
            if (e.action == action) return e.keys;
    return {};
}

// The daemon is checked before the entry because an entry does nothing without it. Someone who
// lacks both is first told about the daemon, and about adding shortcuts once it runs.
PermissionProbe::Access CustomShortcuts::access() const {
    if (!running())
        return {false, PermissionProbe::tr("GNOME's settings daemon isn't running, so its custom shortcuts do nothing."),
                PermissionProbe::tr("Try again")};
    if (!handsFree())
        return {false,
                PermissionProbe::tr("GNOME can't hold a key for Tavro. Add its shortcuts to GNOME's settings: one "
                                    "press starts a dictation, the next pastes it."),
                PermissionProbe::tr("Add shortcuts")};
    return {true, {}, {}};
}

std::shared_ptr<CustomShortcuts> CustomShortcuts::demo() { return std::make_shared<DemoShortcuts>(); }

std::shared_ptr<CustomShortcuts> CustomShortcuts::gnome(Prefs& prefs, std::string program) {
    return std::make_shared<GnomeShortcuts>(prefs, std::move(program));
}
