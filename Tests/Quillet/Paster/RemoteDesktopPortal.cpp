#include "RemoteDesktopPortal.h"

#include <algorithm>

#include <QDBusMessage>
#include <QTimer>

namespace testbus {

RemoteDesktopPortal::~RemoteDesktopPortal() {
    bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    bus_.unregisterObject("/org/freedesktop/portal/desktop");
    thread_.quit();
    thread_.wait();
    QDBusConnection::disconnectFromBus(QStringLiteral("remote-desktop-portal"));
}

bool RemoteDesktopPortal::start(const QString& address) {
    bus_ = QDBusConnection::connectToBus(address, QStringLiteral("remote-desktop-portal"));
    if (!bus_.isConnected()) return false;
    thread_.start();
    moveToThread(&thread_);
    return bus_.registerObject("/org/freedesktop/portal/desktop", this,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties) &&
           bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

QString RemoteDesktopPortal::senderPart() const {
    QString sender = message().service().mid(1);
    return sender.replace('.', '_');
}

QDBusObjectPath RemoteDesktopPortal::answerLater(const QVariantMap& options, uint response, QVariantMap results) {
    const QString path = "/org/freedesktop/portal/desktop/request/" + senderPart() + "/" +
                         options.value("handle_token").toString();
    QTimer::singleShot(0, this, [this, path, response, results] {
        QDBusMessage signal = QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
        signal << response << results;
        bus_.send(signal);
    });
    return QDBusObjectPath(path);
}

QDBusObjectPath RemoteDesktopPortal::CreateSession(const QVariantMap& options) {
    session_ = "/org/freedesktop/portal/desktop/session/" + senderPart() + "/" +
               options.value("session_handle_token").toString();
    started_ = false;
    return answerLater(options, 0, {{"session_handle", session_}});
}

QDBusObjectPath RemoteDesktopPortal::SelectDevices(const QDBusObjectPath& session, const QVariantMap& options) {
    std::lock_guard lock(mutex_);
    record_.selections.push_back({options.value("types").toUInt(), options.value("persist_mode").toUInt(),
                                  options.value("restore_token").toString()});
    return answerLater(options, session.path() == session_ ? 0 : 2, {});
}

QDBusObjectPath RemoteDesktopPortal::Start(const QDBusObjectPath& session, const QString&, const QVariantMap& options) {
    std::lock_guard lock(mutex_);
    const auto& selections = record_.selections;
    const bool restored =
        !selections.empty() && !record_.lastToken.isEmpty() && selections.back().restoreToken == record_.lastToken;
    if (!restored) ++record_.dialogs;
    if (session.path() != session_ || !(grants_ || restored)) return held(options, 1, {});
    started_ = true;
    QVariantMap results{{"devices", selections.empty() ? 0u : (selections.back().types & devices_)}};
    if (!selections.empty() && selections.back().persistMode != 0) {
        record_.lastToken = QStringLiteral("restore-%1").arg(++tokens_);
        results.insert("restore_token", record_.lastToken);
    }
    return held(options, 0, results);
}

QDBusObjectPath RemoteDesktopPortal::held(const QVariantMap& options, uint response, QVariantMap results) {
    if (!holdStart_) return answerLater(options, response, std::move(results));
    const QString path = "/org/freedesktop/portal/desktop/request/" + senderPart() + "/" +
                         options.value("handle_token").toString();
    heldStart_ = HeldAnswer{path, response, std::move(results)};
    return QDBusObjectPath(path);
}

void RemoteDesktopPortal::answerStart() {
    std::lock_guard lock(mutex_);
    holdStart_ = false;
    if (!heldStart_) return;
    const HeldAnswer answer = std::move(*heldStart_);
    heldStart_.reset();
    QMetaObject::invokeMethod(this, [this, answer] {
        QDBusMessage signal = QDBusMessage::createSignal(answer.path, "org.freedesktop.portal.Request", "Response");
        signal << answer.response << answer.results;
        bus_.send(signal);
    }, Qt::QueuedConnection);
}

void RemoteDesktopPortal::NotifyKeyboardKeycode(const QDBusObjectPath& session, const QVariantMap&, int keycode,
                                                uint state) {
    std::unique_lock lock(mutex_);
    const int call = ++keyCalls_;
    if (keyAnswers_.closeAt && call == keyAnswers_.closeAt && started_) {
        started_ = false;
        QDBusMessage closed = QDBusMessage::createSignal(session_, "org.freedesktop.portal.Session", "Closed");
        closed << QVariantMap();
        bus_.send(closed);
    }
    if (session.path() != session_ || !started_) {
        sendErrorReply(QDBusError::AccessDenied, "session not started");
        return;
    }
    if (call == keyAnswers_.refuse) {
        sendErrorReply(QDBusError::Failed, "the compositor refused the key");
        return;
    }
    record_.keys.emplace_back(keycode, state);
    if (keyAnswers_.delayMs <= 0) return;
    // Answered later, from this thread's event loop: a caller that does not wait sends the next meanwhile.
    if (unanswered_ > 0) ++overlapping_;
    ++unanswered_;
    setDelayedReply(true);
    QTimer::singleShot(keyAnswers_.delayMs, this, [this, reply = message().createReply()] {
        {
            std::lock_guard lock(mutex_);
            --unanswered_;
        }
        bus_.send(reply);
    });
}

std::vector<int> RemoteDesktopPortal::held() const {
    std::lock_guard lock(mutex_);
    std::vector<int> down;
    for (const auto& [key, state] : record_.keys) {
        if (state) down.push_back(key);
        else down.erase(std::remove(down.begin(), down.end(), key), down.end());
    }
    return down;
}

}  // namespace testbus
