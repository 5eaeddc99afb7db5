#pragma once
// The global shortcuts of a Wayland desktop with the shortcuts portal (org.freedesktop.portal.GlobalShortcuts:
// KDE Plasma, GNOME 48 and later, Hyprland). The program names its actions with preferred triggers, the
// desktop asks the user once to confirm them (its own dialog) and reports each action's press (Activated)
// and release (Deactivated), wherever the focus is, which go to the sink as the actions they name. A release
// followed at once by a press of the same shortcut is a held key's repeat (see kRepeatReleaseGapMs).
//
// A session binds its shortcuts once, so binding again (the user changed one in Settings) closes the session
// and binds in a new one. What the desktop already holds for the program (ListShortcuts in the new session) is
// not bound again: Plasma 6.3 opens System Settings at each bind. Where the desktop alone may change them (version 2 of the interface), configure()
// opens its dialog; what it reports since (ShortcutsChanged) is in triggers(). Once the portal comes back on
// the bus (it ended, and the session with it), the last bindings are bound again in a new session.
// Everything is asynchronous but version(); the signals come on this object's thread.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QMap>
#include <QObject>
#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QTimer>
#include <QVariantMap>

#include "Platform/Keys/ShortcutTriggers.h"

class QDBusServiceWatcher;

namespace keys {

class PortalShortcuts : public QObject {
    Q_OBJECT

public:
    struct Binding {
        QString id;
        QString description;
        QString preferredTrigger;  // empty: none; the user may still bind one
    };

    // Reports to `sink` the presses and releases of the actions bound (ids as keys::actionId gives them).
    PortalShortcuts(QDBusConnection bus, ShortcutSink sink, QObject* parent = nullptr);
    ~PortalShortcuts() override;  // closes the session

    // The version of the interface the desktop offers; 0 where it has no shortcuts portal.
    static uint version(QDBusConnection bus);

    // Binds in a new session (closing the one before); bound or failed follows, once the desktop (or the
    // user, in its dialog) has answered. Unless `replace` (the user changed a shortcut, or asks for the
    // desktop's dialog again), shortcuts the desktop already holds for every binding are taken as they are.
    void bind(std::vector<Binding> bindings, bool replace = false);
    // Opens the desktop's dialog for the shortcuts bound; false where the desktop has none (version 1) or
    // nothing is bound yet.
    bool configure();
    bool canConfigure() const { return version_ >= 2; }

    // Whether the shortcuts are bound now, and each one's trigger as the desktop describes it ("Ctrl+Space"),
    // by id; an action the user left without one is missing.
    bool isBound() const { return !session_.isEmpty() && bound_; }
    // The shortcuts are bound as the desktop held them already, with no bind of this session's.
    bool heldAlready() const { return isBound() && heldAlready_; }
    const QMap<QString, QString>& triggers() const { return triggers_; }

    // How long after an Activated another of the same shortcut is taken for its key's repeat.
    static constexpr qint64 kRepeatWindowMs = 700;

signals:
    // Bound, or the desktop reported a change.
    void triggersChanged();
    void failed(const QString& reason);
    // The desktop sent something of another shape than the interface's; it was dropped.
    void peerFault(const QString& what);

private slots:
    void onActivated(const QDBusMessage& signal);
    void onDeactivated(const QDBusMessage& signal);
    void onShortcutsChanged(const QDBusMessage& signal);

private:
    // In the session just created: what the desktop holds already is taken as bound, else the bindings are bound.
    void listThenBind(unsigned generation, std::vector<Binding> bindings);
    void bindShortcuts(unsigned generation, const std::vector<Binding>& bindings);
    void closeSession();
    void report(const QDBusMessage& signal, bool pressed);
    bool ours(const QDBusMessage& signal) const;

    QDBusConnection bus_;
    ShortcutSink sink_;
    uint version_ = 0;
    QString session_;
    bool bound_ = false;
    bool heldAlready_ = false;
    unsigned generation_ = 0;  // of the session asked for last; answers for an earlier one are dropped
    QMap<QString, QString> triggers_;
    std::vector<Binding> bindings_;  // bound last
    QHash<QString, qint64> active_;  // the ids pressed and not yet let go, at their last Activated
    // The ids whose Deactivated waits kRepeatReleaseGapMs for a repeat's Activated before it is reported.
    std::map<QString, std::unique_ptr<QTimer>> releasing_;
    QElapsedTimer clock_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
};

}  // namespace keys
