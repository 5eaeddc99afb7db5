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
// Once the service comes back on the bus (KWin restarted), the last bindings are registered again; a service
// that did not answer is asked again a while later. Main thread; no call waits for the service's answer.

#include <array>
#include <cstdint>
#include <functional>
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
    // action (the user's, from System Settings) stay. triggersChanged or failed follows once the service has
    // answered (or has not, within kAnswerMs); a later bind supersedes one still under way.
    void bind(std::vector<Binding> bindings, bool replace);
    bool isBound() const { return bound_; }
    // While taken, cancel is bound to Escape (for the length of a dictation: the service binds and drops keys at
    // any time), unless the user gave cancel keys of their own. Given back when not taken any more, and at the
    // end; one left taken by a launch that ended meanwhile is given back at the next bind.
    void takeEscape(bool taken);
    // Each action's keys as the desktop bound them ("Meta+Space"), by action id; an action without keys is
    // missing.
    const QMap<QString, QString>& triggers() const { return triggers_; }

    // How long a release waits for the press of a key's repeat.
    static constexpr int kRepeatGapMs = kRepeatReleaseGapMs;
    // How long the service may take to answer, and how long after it did not the shortcuts are bound again.
    static constexpr int kAnswerMs = 5000;
    static constexpr int kRetryMs = 10000;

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
    struct Answers;
    // Calls the service without waiting; `take` reads a successful answer, and once the last answer of the bind
    // under way is in, finish follows.
    void call(const QString& method, QList<QVariant> arguments, const std::shared_ptr<Answers>& answers,
              std::function<void(const QDBusMessage&)> take);
    void finish(const Answers& answers);
    // Binds cancel to Escape alone, or to nothing; `wait`: until the service has answered (at the end).
    void setCancelKeys(bool escape, bool wait);
    bool escapeTaken_ = false;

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
    unsigned generation_ = 0;  // of the bind under way; answers for an earlier one are dropped
    QTimer retry_;
};

}  // namespace keys
