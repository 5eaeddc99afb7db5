#pragma once
// The global shortcuts of KDE Plasma through its own global-shortcut service on the session bus
// (org.kde.kglobalaccel, the one KDE's applications use; in KWin itself): the program registers a component
// with one action per shortcut and proposes each one's keys; the desktop keeps what the user gives them in
// System Settings' Shortcuts page and reports each action's press and release on the component's object,
// which go to the sink as the actions they name.
//
// What the desktop bound is read back from it (triggers()): a proposal another program's shortcut holds is
// bound to nothing, and the user's own keys win over a proposal at start-up. A held key's repeats come as a
// release and a press at once: a release is reported only once no press follows it within a moment.
// Once the service comes back on the bus (KWin restarted), the last bindings are registered again.
// Main thread; the calls to the service block up to its answer.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include "Platform/Keys/ShortcutTriggers.h"

class QDBusServiceWatcher;

namespace keys {

// A key combination as KDE's global-shortcut service takes it: a Qt key with Qt's modifier bits, one key of a
// sequence ("Ctrl+Space" is Qt::ControlModifier | Qt::Key_Space). KDE binds no modifier alone, so modifiers
// alone are offered as the hold chord, Ctrl+Alt+Space; 0 for a key Qt has no name for or nothing to press.
int kdeKeys(std::optional<int64_t> key, int64_t mods);

class KdeShortcuts : public QObject {
    Q_OBJECT

public:
    struct Binding {
        ShortcutAction action;
        QString description;  // as the desktop lists the action
        int keys = 0;         // the proposal (kdeKeys); 0: none, the user may still give it keys
    };

    // `component` names the program to the desktop (its desktop entry's id), `friendlyName` as users see it.
    KdeShortcuts(QDBusConnection bus, QString component, QString friendlyName, ShortcutSink sink,
                 QObject* parent = nullptr);
    ~KdeShortcuts() override;

    // Whether the session bus has KDE's global-shortcut service.
    static bool available(QDBusConnection bus);

    // Registers the actions and proposes their keys. `replace`: the proposals take the place of the keys bound
    // now (the user changed a shortcut in the program's Settings); else keys the desktop already has for an
    // action (the user's, from System Settings) stay. triggersChanged or failed follows before it returns.
    void bind(std::vector<Binding> bindings, bool replace);
    bool isBound() const { return bound_; }
    // Each action's keys as the desktop bound them ("Meta+Space"), by action id; an action without keys is
    // missing.
    const QMap<QString, QString>& triggers() const { return triggers_; }

    // How long a release waits for the press of a key's repeat.
    static constexpr int kRepeatGapMs = kRepeatReleaseGapMs;

signals:
    void triggersChanged();
    void failed(const QString& reason);

private slots:
    void onPressed(const QString& component, const QString& action, qlonglong timestamp);
    void onReleased(const QString& component, const QString& action, qlonglong timestamp);
    void onShortcutsChanged(const QDBusMessage& signal);

private:
    struct Held {
        bool down = false;
        QTimer release;
    };
    Held& held(ShortcutAction action);
    QStringList actionId(const Binding& b) const;
    void readBack(ShortcutAction action, const QList<int>& keys);

    QDBusConnection bus_;
    QString component_;
    QString friendlyName_;
    ShortcutSink sink_;
    std::vector<Binding> bindings_;
    QString componentPath_;
    bool bound_ = false;
    QMap<QString, QString> triggers_;
    std::array<Held, 4> held_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
};

}  // namespace keys
