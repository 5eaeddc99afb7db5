/*
 * Plays the desktop portal's remote-desktop and clipboard interfaces on a given bus, with answers
 * set beforehand and calls recorded for later inspection. After start(), D-Bus calls run on the
 * object's own thread, while mutexes guard the state that other threads read or change. A caller
 * goes through CreateSession, SelectDevices and Start, each returning a request path at once and
 * giving its outcome in a later Response signal; keys are accepted after that. ClipboardPortal
 * hangs on the same object and connection, keeps its own record, and moves clipboard bytes through
 * pipes.
 */
#include "RemoteDesktopPortal.h"

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QTimer>

namespace testbus {

// Leaves the bus first, so that no new calls arrive, then waits for the thread, so that no slot or
// timer is running when the members go.
RemoteDesktopPortal::~RemoteDesktopPortal() {
    bus_.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    bus_.unregisterObject("/org/freedesktop/portal/desktop");
    thread_.quit();
    thread_.wait();
    // The adaptor goes while the connection that knows it still stands.
    delete std::exchange(clipboard_, nullptr);
    QDBusConnection::disconnectFromBus(QStringLiteral("remote-desktop-portal"));
}

bool RemoteDesktopPortal::start(const QString& address) {
    bus_ = QDBusConnection::connectToBus(address, QStringLiteral("remote-desktop-portal"));
    if (!bus_.isConnected()) return false;
    // The adaptor has to exist before registerObject, which exports the clipboard interface
    // through it.
    if (!clipboard_) clipboard_ = new ClipboardPortal(*this);
    thread_.start();
    // Moved before it is registered, so that even the first call is delivered on thread_ and a
    // test blocking its own thread still gets answers.
    moveToThread(&thread_);
    return bus_.registerObject("/org/freedesktop/portal/desktop", this,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                   QDBusConnection::ExportAdaptors) &&
           bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

// Turns the caller's unique name into its form in object paths: ":1.42" becomes "1_42". It reads
// message(), so it works only while a D-Bus call is being handled.
QString RemoteDesktopPortal::senderPart() const {
    QString sender = message().service().mid(1);
    return sender.replace('.', '_');
}

QDBusObjectPath RemoteDesktopPortal::answerLater(const QVariantMap& options, uint response, QVariantMap results) {
    const QString path = "/org/freedesktop/portal/desktop/request/" + senderPart() + "/" +
                         options.value("handle_token").toString();
    // The signal waits for the event loop, so the method's reply carrying the path goes out before
    // the Response. The path is worked out here because message() no longer holds in the timer.
    QTimer::singleShot(0, this, [this, path, response, results] {
        QDBusMessage signal = QDBusMessage::createSignal(path, "org.freedesktop.portal.Request", "Response");
        signal << response << results;
        bus_.send(signal);
    });
    return QDBusObjectPath(path);
}

QDBusObjectPath RemoteDesktopPortal::CreateSession(const QVariantMap& options) {
    std::lock_guard lock(mutex_);
    // A new session replaces the last one: calls naming another path are refused from here on, and
    // both Start and the clipboard request are needed again.
    session_ = "/org/freedesktop/portal/desktop/session/" + senderPart() + "/" +
               options.value("session_handle_token").toString();
    started_ = false;
    clipboardAsked_ = false;
    return answerLater(options, 0, {{"session_handle", session_}});
}

QDBusObjectPath RemoteDesktopPortal::SelectDevices(const QDBusObjectPath& session, const QVariantMap& options) {
    std::lock_guard lock(mutex_);
    // Recorded even when the session is the wrong one, which is answered with 2.
    record_.selections.push_back({options.value("types").toUInt(), options.value("persist_mode").toUInt(),
                                  options.value("restore_token").toString()});
    return answerLater(options, session.path() == session_ ? 0 : 2, {});
}

QDBusObjectPath RemoteDesktopPortal::Start(const QDBusObjectPath& session, const QString&, const QVariantMap& options) {
    std::lock_guard lock(mutex_);
    const auto& selections = record_.selections;
    // Restored means the latest SelectDevices brought the token issued last. An empty lastToken is
    // ruled out first, or a caller without a token would match it.
    const bool restored =
        !selections.empty() && !record_.lastToken.isEmpty() && selections.back().restoreToken == record_.lastToken;
    // Counts a dialog for every Start without a valid token, including those then refused.
    if (!restored) ++record_.dialogs;
    if (session.path() != session_ || !(grants_ || restored)) return held(options, 1, {});
    started_ = true;
    // Grants what was both asked for and offered: types 3 with devices_ 1 gives 1.
    QVariantMap results{{"devices", selections.empty() ? 0u : (selections.back().types & devices_)}};
    if (!selections.empty() && selections.back().persistMode != 0) {
        // Each token replaces the one before: once "restore-2" is issued, "restore-1" brings the
        // dialog back.
        record_.lastToken = QStringLiteral("restore-%1").arg(++tokens_);
        results.insert("restore_token", record_.lastToken);
    }
    if (clipboardAsked_) results.insert("clipboard_enabled", clipboardEnabled_);
    return held(options, 0, results);
}

// Start calls this with mutex_ already locked, so it takes no lock. While holdStart_ is set the
// answer is kept with its path, and a later one replaces it; the session already counts as
// started.
QDBusObjectPath RemoteDesktopPortal::held(const QVariantMap& options, uint response, QVariantMap results) {
    if (!holdStart_) return answerLater(options, response, std::move(results));
    const QString path = "/org/freedesktop/portal/desktop/request/" + senderPart() + "/" +
                         options.value("handle_token").toString();
    heldStart_ = HeldAnswer{path, response, std::move(results)};
    return QDBusObjectPath(path);
}

// Also lifts the hold, so later Starts are answered without waiting. The signal is queued to the
// object's thread, as this may be called from another.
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
    // The closing call is itself denied below: Closed goes out first, then the error reply. A
    // closeAt of 0 never closes.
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
    // Denied and refused keys never get this far, so the record holds accepted ones, though every
    // call advances keyCalls_.
    record_.keys.emplace_back(keycode, state);
    if (keyAnswers_.delayMs <= 0) return;
    // Answered later, from this thread's event loop: a caller that does not wait sends the next meanwhile.
    if (unanswered_ > 0) ++overlapping_;
    // With a delay of 50 ms, keys arriving at 0 and 10 ms leave unanswered_ at 2 and add one to
    // overlapping_.
    ++unanswered_;
    setDelayedReply(true);
    QTimer::singleShot(keyAnswers_.delayMs, this, [this, reply = message().createReply()] {
        {
            // Counted down before the reply is sent, so a caller that waits for it never has its
            // next key taken as overlapping.
            std::lock_guard lock(mutex_);
            --unanswered_;
        }
        bus_.send(reply);
    });
}

// Replays the record to find the keys still down, in order of pressing: 29 down, 47 down, 47 up
// leaves {29}. One release clears repeated presses of the same key.
std::vector<int> RemoteDesktopPortal::held() const {
    std::lock_guard lock(mutex_);
    std::vector<int> down;
    for (const auto& [key, state] : record_.keys) {
        if (state) down.push_back(key);
        else down.erase(std::remove(down.begin(), down.end(), key), down.end());
    }
    return down;
}

void ClipboardPortal::signal(const QString& name, const QList<QVariant>& arguments) {
    QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Clipboard", name);
    m.setArguments(arguments);
    owner_.bus().send(m);
}

void ClipboardPortal::RequestClipboard(const QDBusObjectPath& session, const QVariantMap&) {
    std::lock_guard lock(mutex_);
    // Errors go through owner_, because the call's context belongs to the object the adaptor is
    // attached to.
    if (answers_.refuseRequest) {
        owner_.sendErrorReply(QDBusError::AccessDenied, "no clipboard for this session");
        return;
    }
    // Start reports clipboard_enabled only if this was set before it. Another session's path gets
    // a normal reply but changes nothing.
    std::lock_guard owner(owner_.mutex_);
    if (session.path() == owner_.session_) owner_.clipboardAsked_ = true;
}

void ClipboardPortal::SetSelection(const QDBusObjectPath& session, const QVariantMap& options) {
    std::lock_guard lock(mutex_);
    record_.selections.push_back(options.value("mime_types").toStringList());
    // Sent before SetSelection has been answered, so the caller meets a transfer while its own
    // call is pending. The exchange clears the serial, making it happen once.
    if (answers_.transferDuringSet)
        signal("SelectionTransfer", {QVariant::fromValue(session), QStringLiteral("text/plain;charset=utf-8"),
                                     std::exchange(answers_.transferDuringSet, 0u)});
}

QDBusUnixFileDescriptor ClipboardPortal::SelectionWrite(const QDBusObjectPath&, uint serial) {
    std::lock_guard lock(mutex_);
    record_.writes.push_back(serial);
    if (answers_.neverAnswerWrite) {
        // No reply ever follows, which leaves the caller to its own timeout.
        owner_.setDelayedReply(true);
        return {};
    }
    int fds[2];
    if (answers_.refuseWrite || ::pipe2(fds, O_CLOEXEC) != 0) {
        owner_.sendErrorReply(QDBusError::Failed, "no transfer");
        return {};
    }
    // The read end stays here under the serial until SelectionWriteDone collects the bytes.
    pipes_[serial] = fds[0];
    QDBusUnixFileDescriptor fd(fds[1]);  // a copy of its own
    ::close(fds[1]);
    return fd;
}

void ClipboardPortal::SelectionWriteDone(const QDBusObjectPath&, uint serial, bool success) {
    std::lock_guard lock(mutex_);
    QByteArray bytes;
    if (const auto it = pipes_.find(serial); it != pipes_.end()) {
        ::fcntl(it->second, F_SETFL, O_NONBLOCK);
        char buffer[4096];
        // Nothing drains the pipe earlier, so the data has to fit in its buffer. Non-blocking
        // reads end the loop once it is empty, even if the writer still has its end open.
        for (ssize_t n; (n = ::read(it->second, buffer, sizeof buffer)) > 0;) bytes.append(buffer, int(n));
        ::close(it->second);
        pipes_.erase(it);
    }
    // A serial without a pipe is recorded too, with empty bytes.
    record_.written[serial] = {success, bytes};
}

QDBusUnixFileDescriptor ClipboardPortal::SelectionRead(const QDBusObjectPath&, const QString& mimeType) {
    std::lock_guard lock(mutex_);
    record_.reads.push_back(mimeType);
    const auto it = answers_.content.find(mimeType);
    int fds[2];
    // A format missing from the content is an error, unlike one present with no bytes, which reads
    // as an immediate end of file.
    if (it == answers_.content.end() || ::pipe2(fds, O_CLOEXEC) != 0) {
        owner_.sendErrorReply(QDBusError::Failed, "no such format");
        return {};
    }
    QDBusUnixFileDescriptor fd(fds[0]);
    ::close(fds[0]);
    // The owner writes when it gets to it.
    QTimer::singleShot(answers_.readDelayMs, this, [write = fds[1], bytes = it->second] {
        (void)!::write(write, bytes.constData(), size_t(bytes.size()));
        ::close(write);
    });
    return fd;
}

}  // namespace testbus
