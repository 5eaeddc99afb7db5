#pragma once
// The test side of the paste-target program (PasteTarget.cpp): starts it on the fixture's display and
// talks to it over its stdin and stdout. A test that includes this defines PASTE_TARGET_PATH.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QProcess>

#include "PrivateSessionBus.h"
#include "Support/ReportingProcess.h"

// The paste-target program: a window with a focused line edit, in a process of its own.
class PasteTargetClient : public ReportingProcess {
public:
    bool start(const QStringList& args, const std::string& display, const testbus::PrivateSessionBus* bus) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display));
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        if (bus && bus->ok()) {
            env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus->address()));
            env.insert("XDG_RUNTIME_DIR", QString::fromStdString(bus->folder()));
        }
        process().setProcessEnvironment(env);
        process().setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process().start(PASTE_TARGET_PATH, args);
        return process().waitForStarted(testwait::kHangBoundMs) &&
               next("ready", testwait::kHangBound).has_value();
    }

    // The clipboard's content of a type as the target reads it; nothing when it has no such type.
    std::optional<QByteArray> clip(const QString& type) {
        send("clip " + type.toLatin1());
        auto reply = next("clip ", testwait::kHangBound);
        if (!reply || *reply == "-") return std::nullopt;
        return QByteArray::fromHex(*reply);
    }
    bool copy(const QString& type, const QByteArray& data) {
        send("copy " + type.toLatin1() + " " + data.toHex());
        return next("copied", testwait::kHangBound).has_value();
    }
};
