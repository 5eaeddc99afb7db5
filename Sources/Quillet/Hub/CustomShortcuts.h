#pragma once
// Where the desktop runs the program's shortcuts from its own settings and no key can be held there (GNOME
// before 48 on a Wayland session: its custom shortcuts run a command on a key's press only): the program's
// entries in the desktop's settings, as Settings, onboarding and the keyboard row show and change them.
// Hands-free (one press starts, the next pastes) and paste-last are added, each on its chord from Settings as
// the desktop takes it (Right Ctrl is Ctrl there).
//
//   if (services.customShortcuts) ... "Press Ctrl + Space to start, again to paste."
//
// bound() and running() may be called on any thread; add() and remove() on the main thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "Platform/Keys/ShortcutTriggers.h"
#include "Quillet/Hub/PermissionProbe.h"

class Prefs;

class CustomShortcuts : public QObject {
    Q_OBJECT
public:
    struct Entry {
        keys::ShortcutAction action;
        QStringList keys;  // the key caps of the chord as the desktop binds it: "Ctrl", "Space"
        bool operator==(const Entry&) const = default;
    };

    // The program's entries the desktop has now, read back from its settings; empty when there are none.
    virtual std::vector<Entry> bound() const = 0;
    // What add() binds: the chords of Settings' hands-free and paste-last that the desktop can take.
    virtual std::vector<Entry> wanted() const = 0;
    // Adds the program's entries to the desktop's settings, beside the user's own (replacing the program's
    // earlier ones); the reason, when it could not. Emits changed().
    virtual std::optional<QString> add() = 0;
    // Takes them out again. Emits changed().
    virtual std::optional<QString> remove() = 0;
    // The desktop's service that runs them answers (GNOME's media-keys daemon).
    virtual bool running() const = 0;

    // The hands-free entry the desktop has, when it has one: what starts and stops a dictation there.
    std::optional<Entry> handsFree() const;
    // The keys to show for an action: as bound, else as add() would bind them; none for an action the desktop
    // is given no entry for.
    QStringList keysOf(keys::ShortcutAction action) const;
    // The keyboard row's answer: they work once the hands-free entry is in the desktop's settings and its
    // service runs it.
    PermissionProbe::Access access() const;

    // GNOME's own (org.gnome.settings-daemon.plugins.media-keys), running `program --shortcut ACTION press`
    // (this program's path, as the running program gives it) with this process's QUILLET_HOME when one is
    // set; follows `prefs`' chords while its entries are there.
    static std::shared_ptr<CustomShortcuts> gnome(Prefs& prefs, std::string program);
    // GNOME's as the pictures and the tests show them: hands-free on Ctrl + Space and paste-last on
    // Ctrl + Super + V, added and removed in memory only, the daemon running.
    static std::shared_ptr<CustomShortcuts> demo();

signals:
    void changed();
};
