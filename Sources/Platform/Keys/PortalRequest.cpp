/*
 * Sends method calls to the desktop portal and turns each answer, which comes later as a signal,
 * into one callback. request() creates a Pending owned by the caller's object, subscribes it to
 * the expected path and only then sends the call; the reply confirms that path, moves the
 * subscription or ends the wait with an error. The signal and local failures both go through
 * Pending::response(), which ends the subscription and the object. registerApplication() stands
 * apart: it blocks until its reply or a timeout.
 */
#include "Platform/Keys/PortalRequest.h"

#include <atomic>

#include <unistd.h>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QPointer>

namespace portal {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRequest = QStringLiteral("org.freedesktop.portal.Request");

// Waits for one Response of one Request object; its subscription ends with it.
class Pending : public QObject {
    Q_OBJECT
public:
    Pending(QDBusConnection bus, Done done, QObject* owner) : QObject(owner), bus_(std::move(bus)), done_(std::move(done)) {}
    ~Pending() override { listenAt({}); }

    // Moves the one subscription to `path`; an empty path only ends the current one. The old match
    // must go first, while path_ still names it, since disconnect needs the path that connect was
    // given.
    void listenAt(const QString& path) {
        if (!path_.isEmpty())
            bus_.disconnect(kService, path_, kRequest, QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
        path_ = path;
        if (!path_.isEmpty())
            bus_.connect(kService, path_, kRequest, QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
    }
    const QString& path() const { return path_; }

public slots:
    void response(uint code, const QVariantMap& results) {
        // Emptied first, so that a second response() before the deferred deletion finds no
        // callback. The callback runs last, from a local, because it may destroy the owner and
        // this object with it.
        auto done = std::move(done_);
        done_ = nullptr;
        listenAt({});
        deleteLater();
        if (done) done(code, results);
    }

private:
    QDBusConnection bus_;
    Done done_;
    QString path_;
};

}  // namespace

QString uniqueToken() {
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("quillet%1_%2").arg(::getpid()).arg(++counter);
}

void request(QDBusConnection bus, const QString& interface, const QString& method, QList<QVariant> arguments,
             QVariantMap options, QObject* owner, Done done) {
    const QString token = uniqueToken();
    // The path spells the unique bus name without its colon and with underscores for dots: ":1.42"
    // gives "1_42".
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    auto* pending = new Pending(bus, std::move(done), owner);
    pending->listenAt(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));
    options.insert(QStringLiteral("handle_token"), token);
    arguments << options;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, interface, method);
    call.setArguments(arguments);
    // As the Pending's child, the watcher goes with it, and a late reply then finds no handler.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), pending);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, pending, [pending = QPointer<Pending>(pending)](
                                                                              QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (!pending) return;  // answered already
        const QDBusMessage reply = w->reply();
        if (reply.type() != QDBusMessage::ReplyMessage) {
            // Failures leave by the same way as the signal, so the Pending still cleans up after
            // itself.
            pending->response(2, {{QStringLiteral("error"), w->error().message()}});
            return;
        }
        const QList<QVariant> out = reply.arguments();
        if (out.size() != 1 || out.first().metaType() != QMetaType::fromType<QDBusObjectPath>()) {
            pending->response(2, {{QStringLiteral("error"), QStringLiteral("the portal's reply is not a request")}});
            return;
        }
        const QString path = out.first().value<QDBusObjectPath>().path();
        if (path != pending->path()) pending->listenAt(path);
    });
}

std::optional<QString> registerApplication(QDBusConnection bus, const QString& appId) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.host.portal.Registry"),
                                                       QStringLiteral("Register"));
    call << appId << QVariantMap();
    // A portal started on demand takes a moment to answer.
    const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
    if (reply.type() == QDBusMessage::ReplyMessage) return std::nullopt;
    return reply.errorMessage().isEmpty() ? reply.errorName() : reply.errorMessage();
}

}  // namespace portal

#include "PortalRequest.moc"
