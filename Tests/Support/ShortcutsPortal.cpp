/*
 * Plays the desktop's side of the global shortcuts protocol. Session, bind and list calls are
 * answered with a request path, and the outcome follows as a Response signal from that path. Calls
 * arrive on the portal's own thread while the test steers and inspects from another, so the
 * settings and the session list they share sit behind one mutex. Presses and trigger changes go to
 * the newest session that is bound or listed and not closed. serve() has to succeed before any of
 * these signals can go out.
 */
#include "Support/ShortcutsPortal.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>

namespace testbus {

// Found by argument lookup, in the namespace of the type.
QDBusArgument& operator<<(QDBusArgument& out, const ShortcutsPortal::Shortcut& s) {
    // The structure travels as (sa{sv}): the id, then the property map. operator>> has to read the
    // same fields in the same order.
    out.beginStructure();
    out << s.id << s.properties;
    out.endStructure();
    return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, ShortcutsPortal::Shortcut& s) {
    in.beginStructure();
    in >> s.id >> s.properties;
    in.endStructure();
    return in;
}

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// The sender's part of a request or session path: its unique name without ':', dots as underscores.
QString senderPart(const QDBusMessage& m) {
    // A sender ":1.42" gives "1_42": mid(1) drops the colon, and a dot is not allowed in an object
    // path element.
    QString s = m.service().mid(1);
    s.replace(QLatin1Char('.'), QLatin1Char('_'));
    return s;
}

QString token(const QDBusMessage& m, int optionsAt, const char* key) {
    // A missing argument or key gives an empty string, as value() falls back to a default
    // QVariant.
    const QVariantMap options = qdbus_cast<QVariantMap>(m.arguments().value(optionsAt));
    return options.value(QLatin1String(key)).toString();
}

}  // namespace

// The D-Bus side of the portal. The mutex guards everything from `confirming` to `kept`; `version`
// is fixed at construction and `bus` is set in serve() before the thread starts. The mutex is
// mutable so that the const openSession() can lock it.
struct ShortcutsPortal::Impl : QDBusVirtualObject {
    uint version;
    QDBusConnection bus{QString()};
    QThread thread;
    mutable std::mutex mutex;
    bool confirming = true;
    QVariant bindAnswer;  // invalid: the bound list
    std::vector<Session> sessions;
    int configures = 0;
    bool keeping = false;
    QList<Shortcut> kept;  // what the last confirmed bind gave, while keeping

    explicit Impl(uint v) : version(v) {}

    QString introspect(const QString&) const override { return {}; }

    // Returning true means a reply has been sent here; false leaves the message to Qt as
    // unhandled.
    bool handleMessage(const QDBusMessage& m, const QDBusConnection& connection) override {
        const QString member = m.member();
        // The property's name is not looked at: a Get of any property on the shortcuts interface
        // gives the version.
        if (m.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
            if (m.arguments().value(0).toString() != kInterface) return false;
            connection.send(m.createReply(QVariant::fromValue(QDBusVariant(version))));
            return true;
        }
        if (m.interface() == QLatin1String("org.freedesktop.portal.Session") && member == QLatin1String("Close")) {
            std::lock_guard lock(mutex);
            // The entry is only marked, not erased, so the test still finds it in sessions() while
            // openSession() passes over it.
            for (Session& s : sessions)
                if (s.path == m.path()) s.closed = true;
            connection.send(m.createReply());
            return true;
        }
        if (m.interface() != kInterface) return false;
        if (member == QLatin1String("CreateSession")) {
            // Both paths follow from the sender and its tokens, so the program can subscribe to
            // the Response before it calls. Sender ":1.42" with handle_token "a" gives a request
            // path ending in "/request/1_42/a".
            const QString request = requestPath(m, 0);
            const QString session = kPath + QStringLiteral("/session/") + senderPart(m) + QLatin1Char('/') +
                                    token(m, 0, "session_handle_token");
            {
                std::lock_guard lock(mutex);
                sessions.push_back(Session{session, false, 0, {}});
            }
            // The reply with the request path goes out before the Response signal, on the same
            // connection, so the program receives them in that order.
            connection.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            respond(connection, request, 0, {{QStringLiteral("session_handle"), session}});
            return true;
        }
        if (member == QLatin1String("BindShortcuts")) {
            const QString session = qdbus_cast<QDBusObjectPath>(m.arguments().value(0)).path();
            const auto shortcuts = qdbus_cast<QList<Shortcut>>(m.arguments().value(1));
            // The options are the fourth argument, after the session, the shortcuts and the parent
            // window.
            const QString request = requestPath(m, 3);
            bool confirmed;
            QList<Shortcut> bound;
            QVariant answer;
            {
                std::lock_guard lock(mutex);
                // Both settings are copied under the lock, so one bind is answered consistently
                // even if the test changes them meanwhile.
                confirmed = confirming;
                answer = bindAnswer;
                for (Session& s : sessions) {
                    if (s.path != session) continue;
                    // Counted and stored whether or not the bind is confirmed, so sessions() shows
                    // refused binds too. The new list replaces the session's earlier one.
                    ++s.binds;
                    s.shortcuts.assign(shortcuts.begin(), shortcuts.end());
                }
                // The desktop takes the preferred triggers as they are.
                for (const Shortcut& s : shortcuts)
                    bound.push_back({s.id,
                                     {{QStringLiteral("description"),
                                       s.properties.value(QStringLiteral("description")).toString()},
                                      {QStringLiteral("trigger_description"),
                                       s.properties.value(QStringLiteral("preferred_trigger")).toString()}}});
            }
            if (confirmed) {
                std::lock_guard lock(mutex);
                // A refused bind leaves the previously kept list alone. What is kept is the proper
                // list, even when answerBindsWith() has set another answer.
                if (keeping) kept = bound;
            }
            connection.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            // Code 0 carries the shortcut list, or the test's substitute when it is a valid
            // QVariant; code 1 says the user cancelled and has no results.
            if (confirmed)
                respond(connection, request, 0,
                        {{QStringLiteral("shortcuts"), answer.isValid() ? answer : QVariant::fromValue(bound)}});
            else respond(connection, request, 1, {});
            return true;
        }
        if (member == QLatin1String("ListShortcuts")) {
            const QString session = qdbus_cast<QDBusObjectPath>(m.arguments().value(0)).path();
            const QString request = requestPath(m, 1);
            QList<Shortcut> list;
            {
                std::lock_guard lock(mutex);
                for (Session& s : sessions) {
                    if (s.path != session) continue;
                    // The kept list may come from an earlier session. Marking this one as listed
                    // lets openSession() choose it although it has no bind of its own.
                    if (keeping && !kept.isEmpty()) {
                        list = kept;
                        s.listed = true;
                    } else {
                        for (const Shortcut& sc : s.shortcuts)
                            list.push_back({sc.id,
                                            {{QStringLiteral("description"),
                                              sc.properties.value(QStringLiteral("description")).toString()},
                                             {QStringLiteral("trigger_description"),
                                              sc.properties.value(QStringLiteral("preferred_trigger")).toString()}}});
                    }
                }
            }
            connection.send(m.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            respond(connection, request, 0, {{QStringLiteral("shortcuts"), QVariant::fromValue(list)}});
            return true;
        }
        // With version 1 the call falls through to the UnknownMethod error below.
        if (member == QLatin1String("ConfigureShortcuts") && version >= 2) {
            {
                std::lock_guard lock(mutex);
                ++configures;
            }
            connection.send(m.createReply());
            return true;
        }
        connection.send(m.createErrorReply(QDBusError::UnknownMethod, member));
        return true;
    }

    static QString requestPath(const QDBusMessage& m, int optionsAt) {
        return kPath + QStringLiteral("/request/") + senderPart(m) + QLatin1Char('/') +
               token(m, optionsAt, "handle_token");
    }

    static void respond(const QDBusConnection& connection, const QString& request, uint code, const QVariantMap& results) {
        // The request path alone ties the signal to its call. The code has to stay a uint, as its
        // C++ type decides the D-Bus type sent.
        QDBusMessage signal =
            QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        signal << code << results;
        connection.send(signal);
    }

    QString openSession() const {
        std::lock_guard lock(mutex);
        // Searched from the back for the newest. With A bound and then B created but neither bound
        // nor listed, A is chosen; once A is closed too, the result is empty.
        for (auto it = sessions.rbegin(); it != sessions.rend(); ++it)
            if (!it->closed && (it->binds > 0 || it->listed)) return it->path;
        return {};
    }

    bool emitFor(const char* name, const QString& id) {
        // openSession() has released the mutex by the time the signal is sent. The id is passed on
        // without checking that it was bound.
        const QString session = openSession();
        if (session.isEmpty()) return false;
        QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QString::fromLatin1(name));
        // Session, shortcut id, timestamp and options, in the signal's order; qulonglong makes the
        // timestamp the 64-bit unsigned type the interface declares.
        signal << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(0) << QVariantMap();
        return bus.send(signal);
    }
};

ShortcutsPortal::ShortcutsPortal(uint version) : impl_(std::make_unique<Impl>(version)) {
    // The types have to be registered before Qt can put them in a message or a variant sent over
    // D-Bus.
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
}

ShortcutsPortal::~ShortcutsPortal() {
    // Without a connection from serve() there is nothing to take down, and waiting for a thread
    // that never started returns at once. Otherwise the object and name go first, then the thread
    // ends, all before impl_ is destroyed.
    if (impl_->bus.isConnected()) {
        impl_->bus.unregisterObject(kPath, QDBusConnection::UnregisterTree);
        impl_->bus.unregisterService(kService);
        QDBusConnection::disconnectFromBus(impl_->bus.name());
    }
    impl_->thread.quit();
    impl_->thread.wait();
}

bool ShortcutsPortal::serve() {
    const QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (address.isEmpty()) return false;
    // The object's address in the connection name keeps two portals in one process on separate
    // connections.
    impl_->bus = QDBusConnection::connectToBus(address, QStringLiteral("shortcuts-portal-%1").arg(quintptr(this)));
    if (!impl_->bus.isConnected()) return false;
    // Its calls are answered on its own thread, never the test's.
    impl_->thread.start();
    // Moved before it is registered, so no call can be delivered on the test's thread. SubPath
    // also brings in calls to the session paths below kPath, which Close needs.
    impl_->moveToThread(&impl_->thread);
    return impl_->bus.registerVirtualObject(kPath, impl_.get(), QDBusConnection::SubPath) &&
           impl_->bus.registerService(kService);
}

void ShortcutsPortal::confirm(bool yes) {
    std::lock_guard lock(impl_->mutex);
    impl_->confirming = yes;
}

void ShortcutsPortal::keepBinds(bool yes) {
    std::lock_guard lock(impl_->mutex);
    // Switching this off does not clear the kept list; it is just not used until switched on
    // again.
    impl_->keeping = yes;
}

std::vector<ShortcutsPortal::Session> ShortcutsPortal::sessions() const {
    // Returns a copy, since the portal's thread may change the list as soon as the lock is
    // released.
    std::lock_guard lock(impl_->mutex);
    return impl_->sessions;
}

int ShortcutsPortal::configureCalls() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->configures;
}

bool ShortcutsPortal::press(const QString& id) { return impl_->emitFor("Activated", id); }
bool ShortcutsPortal::release(const QString& id) { return impl_->emitFor("Deactivated", id); }

bool ShortcutsPortal::changeTrigger(const QString& id, const QString& triggerDescription) {
    // openSession() and sessions() each lock the mutex, which is not recursive, so it must not be
    // held here.
    const QString session = impl_->openSession();
    if (session.isEmpty()) return false;
    // The signal carries the whole list, with only the shortcut named `id` changed: if "a" and "b"
    // are bound and "b" is given, "a" still shows its preferred trigger. The session's stored
    // shortcuts stay as bound.
    QList<Shortcut> list;
    for (const Session& s : sessions())
        if (s.path == session)
            for (const Shortcut& sc : s.shortcuts)
                list.push_back({sc.id,
                                {{QStringLiteral("description"),
                                  sc.properties.value(QStringLiteral("description")).toString()},
                                 {QStringLiteral("trigger_description"),
                                  sc.id == id ? triggerDescription
                                              : sc.properties.value(QStringLiteral("preferred_trigger")).toString()}}});
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ShortcutsChanged"));
    signal << QVariant::fromValue(QDBusObjectPath(session)) << QVariant::fromValue(list);
    return impl_->bus.send(signal);
}

void ShortcutsPortal::answerBindsWith(const QVariant& shortcuts) {
    std::lock_guard lock(impl_->mutex);
    impl_->bindAnswer = shortcuts;
}

bool ShortcutsPortal::sendShortcutsChanged(const QVariant& shortcuts) {
    const QString session = impl_->openSession();
    if (session.isEmpty()) return false;
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("ShortcutsChanged"));
    signal << QVariant::fromValue(QDBusObjectPath(session)) << shortcuts;
    return impl_->bus.send(signal);
}

}  // namespace testbus
