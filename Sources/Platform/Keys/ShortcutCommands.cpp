/*
 * Lets short-lived commands hand shortcut actions to the running program over the session bus.
 * send() is the command's side: one blocking call to Shortcut() on the object that listen() has
 * registered in the program. Shortcut() checks the caller and the action and passes on presses;
 * only push-to-talk keeps state between calls, since its release matters too and may arrive before
 * its press.
 */
#include "Platform/Keys/ShortcutCommands.h"

#include <unistd.h>

#include <chrono>

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace keys {
namespace {

const QString kPath = QStringLiteral("/org/quillet/Shortcuts");
const QString kInterface = QStringLiteral("org.quillet.Shortcuts");

}  // namespace

ShortcutCommands::ShortcutCommands(QString service, QDBusConnection bus, QObject* parent)
    : QObject(parent), service_(std::move(service)), bus_(std::move(bus)) {}

ShortcutCommands::~ShortcutCommands() {
    // A failed listen() has already undone its own part, so only a successful one leaves something
    // to release.
    if (!listening_) return;
    bus_.unregisterObject(kPath);
    bus_.unregisterService(service_);
}

bool ShortcutCommands::listen(Sink sink) {
    if (listening_) return true;
    sink_ = std::move(sink);
    if (!bus_.isConnected()) {
        problem_ = QStringLiteral("no session bus: ") + bus_.lastError().message();
        return false;
    }
    // The object goes up before the name, so a call sent the moment the name appears finds it.
    // Slots are exported under their C++ names: renaming Shortcut or changing its argument types
    // breaks send().
    if (!bus_.registerObject(kPath, this, QDBusConnection::ExportAllSlots)) {
        problem_ = QStringLiteral("the shortcuts' object is taken on the session bus");
        return false;
    }
    if (!bus_.registerService(service_)) {
        bus_.unregisterObject(kPath);
        problem_ = QStringLiteral("another program holds ") + service_ + QStringLiteral(" on the session bus");
        return false;
    }
    listening_ = true;
    return true;
}

void ShortcutCommands::Shortcut(const QString& action, bool pressed, qulonglong started) {
    // The session bus admits only this user, but a bus started with a laxer policy would let others reach us.
    if (calledFromDBus()) {
        const auto uid = bus_.interface()->serviceUid(message().service());
        // A caller that has already left the bus has no uid to compare and is refused as well.
        if (!uid.isValid() || uid.value() != ::getuid()) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("only this user's commands are taken"));
            return;
        }
    }
    const auto known = actionFromId(action.toStdString());
    if (!known) {
        if (calledFromDBus()) sendErrorReply(QDBusError::InvalidArgs, QStringLiteral("unknown action ") + action);
        return;
    }
    if (!sink_) return;
    if (*known != ShortcutAction::pushToTalk) {
        // These actions happen on the press alone; their release is dropped.
        if (pressed) sink_(*known, true);
        return;
    }
    if (!pressed) {
        if (pttDown_) {
            pttDown_ = false;
            sink_(*known, false);
        } else {
            earlyRelease_ = started;
        }
        return;
    }
    if (pttDown_) return;  // a repeat: the binding runs again while the key stays down
    // Suppose a release started at 5080000 arrives first and is kept, then its press, started at
    // 5000000: the release is the later one, so this is a tap and pttDown_ stays false. Against a
    // press started at 9000000 the same release is stale, is forgotten, and the key counts as
    // down.
    const bool tap = earlyRelease_ && *earlyRelease_ >= started;
    earlyRelease_.reset();
    sink_(*known, true);
    if (tap) sink_(*known, false);
    else pttDown_ = true;
}

std::optional<std::string> ShortcutCommands::send(QDBusConnection bus, const QString& service, ShortcutAction action,
                                                  bool pressed, uint64_t started) {
    if (!bus.isConnected()) return "no session bus: " + bus.lastError().message().toStdString();
    QDBusMessage call = QDBusMessage::createMethodCall(service, kPath, kInterface, QStringLiteral("Shortcut"));
    call << QString::fromUtf8(actionId(action).data(), qsizetype(actionId(action).size())) << pressed
         << qulonglong(started);
    const QDBusMessage reply = bus.call(call, QDBus::Block, 10000);
    // A timeout also comes back as an error message, so whatever else arrives is a delivered
    // action.
    if (reply.type() != QDBusMessage::ErrorMessage) return std::nullopt;
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return "it is not running";
    return reply.errorMessage().toStdString();
}

uint64_t ShortcutCommands::now() {
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace keys
