#pragma once
// The shortcuts of a Wayland desktop that binds keys to commands and has no shortcuts portal (sway and the
// other wlroots compositors, older GNOME): its key bindings run `quillet --shortcut ACTION press|release`,
// which hands the action to the running program over the session bus, to the name the program takes.
//
// Each binding's command is a process of its own, so a quick tap's release can overtake its press on the
// way. Every call carries the moment its command started (steady clock, the same for every process of the
// machine); a push-to-talk release that comes while the key is not down is kept, and a press that started
// before it is then a tap: both are reported, in order.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

#include "Platform/Keys/ShortcutTriggers.h"

namespace keys {

class ShortcutCommands : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.quillet.Shortcuts")

public:
    using Sink = ShortcutSink;

    ShortcutCommands(QString service, QDBusConnection bus, QObject* parent = nullptr);
    ~ShortcutCommands() override;  // lets go of the name

    // Takes the name and starts reporting to `sink` on this object's thread; false, with the reason in
    // problem(), when there is no bus or another program holds the name.
    bool listen(Sink sink);
    bool listening() const { return listening_; }
    const QString& problem() const { return problem_; }

    // The command's side: hands one action to the program listening on `service`; the reason, when it could
    // not ("nothing listens"...). `started` is when the command started (see above).
    static std::optional<std::string> send(QDBusConnection bus, const QString& service, ShortcutAction action,
                                           bool pressed, uint64_t started);
    // The steady clock's reading, in microseconds, as `send` takes it.
    static uint64_t now();

public slots:
    // Called over the bus, by this user's processes only.
    void Shortcut(const QString& action, bool pressed, qulonglong started);

private:
    QString service_;
    QDBusConnection bus_;
    Sink sink_;
    bool listening_ = false;
    QString problem_;
    bool pttDown_ = false;
    std::optional<uint64_t> earlyRelease_;  // a push-to-talk release that came while the key was up
};

}  // namespace keys
