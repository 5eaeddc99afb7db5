#pragma once
// The desktop's shortcuts portal (org.freedesktop.portal.GlobalShortcuts at /org/freedesktop/portal/desktop,
// with its Request and Session objects), served by a test on the bus its environment names, on a connection
// and a thread of its own, so that the program's calls that wait for an answer get one. The user's side is
// the test's: confirming (or not) a bind, pressing and letting go of a bound shortcut, changing one in the
// desktop's settings.

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace testbus {

class ShortcutsPortal {
public:
    struct Shortcut {
        QString id;
        QVariantMap properties;  // description, preferred_trigger
    };
    struct Session {
        QString path;
        bool closed = false;
        int binds = 0;
        std::vector<Shortcut> shortcuts;  // as the last bind gave them
        bool listed = false;  // ListShortcuts gave it what the desktop held (it reports presses without a bind)
    };

    // `version` 2 offers the desktop's own dialog (ConfigureShortcuts).
    explicit ShortcutsPortal(uint version = 1);
    ~ShortcutsPortal();

    // Takes the portal's name and objects on DBUS_SESSION_BUS_ADDRESS's bus; false when it cannot.
    bool serve();

    // Whether the user confirms the next binds in the desktop's dialog (true at first).
    void confirm(bool yes);
    // As Plasma 6.3: the shortcuts a confirmed bind gave are kept for the program, ListShortcuts in any later
    // session lists them, and that session reports their presses. Otherwise (at first) ListShortcuts lists
    // the session's own binds, as a new session has none.
    void keepBinds(bool yes);
    // The sessions the program asked for, oldest first.
    std::vector<Session> sessions() const;
    int configureCalls() const;

    // The user presses or lets go of a bound shortcut: Activated or Deactivated for the newest open session.
    bool press(const QString& id);
    bool release(const QString& id);
    // The user gives a shortcut another trigger in the desktop's settings: ShortcutsChanged.
    bool changeTrigger(const QString& id, const QString& triggerDescription);

    // A broken portal: from now on a confirmed bind answers with `shortcuts` as its shortcut list, whatever
    // its type (an invalid QVariant: the list as it should be).
    void answerBindsWith(const QVariant& shortcuts);
    // ShortcutsChanged for the newest open session, with `shortcuts` as it is.
    bool sendShortcutsChanged(const QVariant& shortcuts);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace testbus

Q_DECLARE_METATYPE(testbus::ShortcutsPortal::Shortcut)
