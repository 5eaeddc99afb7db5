#include "Platform/Keys/PortalShortcuts.h"

#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QPointer>

namespace {

// One element of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

}  // namespace

Q_DECLARE_METATYPE(PortalShortcut)

namespace {

QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& s) {
    out.beginStructure();
    out << s.id << s.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& s) {
    in.beginStructure();
    in >> s.id >> s.properties;
    in.endStructure();
    return in;
}

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

void registerTypes() {
    static const bool done = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    (void)done;
}

// The shortcut list of a signal or a response: id -> trigger description.
QMap<QString, QString> triggersOf(const QVariant& value) {
    QMap<QString, QString> triggers;
    if (!value.canConvert<QDBusArgument>()) return triggers;
    const QDBusArgument arg = value.value<QDBusArgument>();
    QList<PortalShortcut> list;
    arg >> list;
    for (const PortalShortcut& s : list) {
        const QString trigger = s.properties.value(QStringLiteral("trigger_description")).toString();
        if (!trigger.isEmpty()) triggers.insert(s.id, trigger);
    }
    return triggers;
}

QString pathOf(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
    return value.toString();
}

// Waits for one Response of one Request object.
class PendingRequest : public QObject {
    Q_OBJECT
public:
    PendingRequest(std::function<void(uint, const QVariantMap&)> done, QObject* parent)
        : QObject(parent), done_(std::move(done)) {}
public slots:
    void response(uint code, const QVariantMap& results) {
        auto done = std::move(done_);
        deleteLater();
        if (done) done(code, results);
    }

private:
    std::function<void(uint, const QVariantMap&)> done_;
};

}  // namespace

namespace keys {

PortalShortcuts::PortalShortcuts(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
    registerTypes();
    for (auto [name, slot] : {std::pair{"Activated", SLOT(onActivated(QDBusMessage))},
                              std::pair{"Deactivated", SLOT(onDeactivated(QDBusMessage))},
                              std::pair{"ShortcutsChanged", SLOT(onShortcutsChanged(QDBusMessage))}})
        bus_.connect(kService, kPath, kInterface, QString::fromLatin1(name), this, slot);
}

PortalShortcuts::~PortalShortcuts() { closeSession(); }

uint PortalShortcuts::version(QDBusConnection bus) {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kInterface << QStringLiteral("version");
    // A desktop without portals answers at once; one that starts its portal on demand takes a moment.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
    return reply.arguments().first().value<QDBusVariant>().variant().toUInt();
}

void PortalShortcuts::request(const QString& method, QList<QVariant> args, QVariantMap options,
                              std::function<void(uint, const QVariantMap&)> done) {
    // The Response is subscribed to before the call, at the path the portal will use, so it cannot be missed.
    const QString token = QStringLiteral("quillet%1_%2").arg(::getpid()).arg(++tokens_);
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    // Its subscription ends with it.
    auto* pending = new PendingRequest(std::move(done), this);
    bus_.connect(kService, path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"), pending,
                 SLOT(response(uint, QVariantMap)));
    options.insert(QStringLiteral("handle_token"), token);
    args << options;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    call.setArguments(args);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [pending = QPointer<PendingRequest>(pending)](
                                                                   QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (w->isError() && pending) pending->response(2, {{QStringLiteral("error"), w->error().message()}});
    });
}

void PortalShortcuts::bind(std::vector<Binding> bindings) {
    closeSession();
    const unsigned generation = ++generation_;
    if (!version_) version_ = version(bus_);
    QVariantMap options{{QStringLiteral("session_handle_token"), QStringLiteral("quillet%1").arg(++tokens_)}};
    request(QStringLiteral("CreateSession"), {}, options,
            [this, generation, bindings = std::move(bindings)](uint code, const QVariantMap& results) {
                if (generation != generation_) return;
                const QString session = pathOf(results.value(QStringLiteral("session_handle")));
                if (code != 0 || session.isEmpty()) {
                    emit failed(results.value(QStringLiteral("error"), QStringLiteral("the desktop refused a session"))
                                    .toString());
                    return;
                }
                session_ = session;
                QList<PortalShortcut> list;
                for (const Binding& b : bindings) {
                    QVariantMap properties{{QStringLiteral("description"), b.description}};
                    if (!b.preferredTrigger.isEmpty())
                        properties.insert(QStringLiteral("preferred_trigger"), b.preferredTrigger);
                    list.push_back({b.id, properties});
                }
                request(QStringLiteral("BindShortcuts"),
                        {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(list), QString()}, {},
                        [this, generation](uint code, const QVariantMap& results) {
                            if (generation != generation_) return;
                            if (code != 0) {
                                emit failed(code == 1 ? QStringLiteral("the shortcuts were not confirmed")
                                                      : results.value(QStringLiteral("error"),
                                                                      QStringLiteral("the desktop did not bind them"))
                                                            .toString());
                                return;
                            }
                            bound_ = true;
                            triggers_ = triggersOf(results.value(QStringLiteral("shortcuts")));
                            emit triggersChanged();
                        });
            });
}

bool PortalShortcuts::configure() {
    if (!canConfigure() || !isBound()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("ConfigureShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(session_)) << QString() << QVariantMap();
    bus_.asyncCall(call);
    return true;
}

void PortalShortcuts::closeSession() {
    if (session_.isEmpty()) return;
    bus_.asyncCall(QDBusMessage::createMethodCall(kService, session_, QStringLiteral("org.freedesktop.portal.Session"),
                                                  QStringLiteral("Close")));
    session_.clear();
    bound_ = false;
    triggers_.clear();
}

bool PortalShortcuts::ours(const QDBusMessage& signal) const {
    return !session_.isEmpty() && !signal.arguments().isEmpty() && pathOf(signal.arguments().first()) == session_;
}

void PortalShortcuts::onActivated(const QDBusMessage& signal) {
    if (ours(signal) && signal.arguments().size() > 1) emit activated(signal.arguments().at(1).toString());
}

void PortalShortcuts::onDeactivated(const QDBusMessage& signal) {
    if (ours(signal) && signal.arguments().size() > 1) emit deactivated(signal.arguments().at(1).toString());
}

void PortalShortcuts::onShortcutsChanged(const QDBusMessage& signal) {
    if (!ours(signal) || signal.arguments().size() < 2) return;
    triggers_ = triggersOf(signal.arguments().at(1));
    emit triggersChanged();
}

}  // namespace keys

#include "PortalShortcuts.moc"
