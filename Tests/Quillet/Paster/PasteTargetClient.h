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
#include "Support/EventLoop.h"

// The paste-target program: a window with a focused line edit, in a process of its own.
class PasteTargetClient {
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
        process_.setProcessEnvironment(env);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(PASTE_TARGET_PATH, args);
        return process_.waitForStarted(5000) && next("ready", std::chrono::milliseconds(5000)).has_value();
    }

    ~PasteTargetClient() {
        process_.closeWriteChannel();
        if (!process_.waitForFinished(1000)) process_.kill();
        process_.waitForFinished(1000);
    }

    std::string text() {
        drain();
        return text_;
    }
    bool waitForText(const std::string& expected, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
        return pumpUntil([&] { return text() == expected; }, timeout);
    }

    // The clipboard's content of a type as the target reads it; nothing when it has no such type.
    std::optional<QByteArray> clip(const QString& type) {
        send("clip " + type.toLatin1());
        auto reply = next("clip ", std::chrono::milliseconds(8000));
        if (!reply || *reply == "-") return std::nullopt;
        return QByteArray::fromHex(*reply);
    }
    bool copy(const QString& type, const QByteArray& data) {
        send("copy " + type.toLatin1() + " " + data.toHex());
        return next("copied", std::chrono::milliseconds(5000)).has_value();
    }

private:
    void send(const QByteArray& line) {
        process_.write(line + "\n");
        process_.waitForBytesWritten(1000);
    }

    void drain() {
        process_.waitForReadyRead(0);
        buffer_ += process_.readAllStandardOutput();
        for (qsizetype nl; (nl = buffer_.indexOf('\n')) >= 0;) {
            const QByteArray line = buffer_.left(nl);
            buffer_.remove(0, nl + 1);
            if (line.startsWith("text ")) text_ = QByteArray::fromHex(line.mid(5)).toStdString();
            else lines_.push_back(line);
        }
    }

    // The rest of the next reported line that starts with `prefix`.
    std::optional<QByteArray> next(const QByteArray& prefix, std::chrono::milliseconds timeout) {
        std::optional<QByteArray> found;
        pumpUntil(
            [&] {
                drain();
                for (size_t i = 0; i < lines_.size(); ++i) {
                    if (lines_[i].startsWith(prefix)) {
                        found = lines_[i].mid(prefix.size());
                        lines_.erase(lines_.begin(), lines_.begin() + long(i) + 1);
                        return true;
                    }
                }
                return process_.state() == QProcess::NotRunning;
            },
            timeout);
        return found;
    }

    QProcess process_;
    QByteArray buffer_;
    std::vector<QByteArray> lines_;
    std::string text_;
};
