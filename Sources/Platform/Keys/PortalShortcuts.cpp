/*
 * Runs a session with the desktop's global shortcuts portal and passes the presses and releases it
 * reports to a sink. bind() closes the old session and starts a chain of asynchronous requests:
 * CreateSession, then ListShortcuts unless the caller asked to replace, then BindShortcuts where
 * the listing does not suffice. Each answer compares its captured generation with generation_, so
 * a newer bind() silences an older chain. The portal's signals arrive apart from that chain, are
 * matched against session_, and key events go through report(), which uses active_ and releasing_
 * to fold repeats into one press and one release.
 */
#include "Platform/Keys/PortalShortcuts.h"

#include <algorithm>
#include <optional>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include "Platform/Keys/PortalRequest.h"

namespace {

// One element of the portal's a(sa{sv}) shortcut lists.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};

}  // namespace

// The macro specialises a Qt template and so must stand at global scope, which is why the unnamed
// namespace is interrupted here.
Q_DECLARE_METATYPE(PortalShortcut)

namespace {

// Writes the fields in the order of the wire type (sa{sv}). operator>> reads them in the same
// order, so the two must change together.
QDBusArgument& operator<<(QDBusArgument& out, const PortalShortcut& s) {
    out.beginStructure();
    out << s.id << s.properties;
    out.endStructure();
    return out;
}

// Reading needs the const QDBusArgument: Qt's const overloads of beginStructure and endStructure
// read, the others write.
const QDBusArgument& operator>>(const QDBusArgument& in, PortalShortcut& s) {
    in.beginStructure();
    in >> s.id >> s.properties;
    in.endStructure();
    return in;
}

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");

// QtDBus can marshal the list in BindShortcuts only once both types are registered. The static
// local does it once, however many objects are built.
void registerTypes() {
    static const bool done = [] {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        return true;
    }();
    (void)done;
}

// The shortcut list of a signal or a response; nothing when the value is not an a(sa{sv}) list, which is never
// read as one (the reader would run off its end).
std::optional<QList<PortalShortcut>> shortcutsOf(const QVariant& value) {
    // QtDBus leaves a nested value of a compound type packed as a QDBusArgument, so a missing
    // entry or a plain string stops here.
    if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
    const QDBusArgument arg = value.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("a(sa{sv})")) return std::nullopt;
    QList<PortalShortcut> list;
    arg >> list;
    return list;
}

// id -> trigger description.
QMap<QString, QString> triggersOf(const QList<PortalShortcut>& list) {
    QMap<QString, QString> triggers;
    for (const PortalShortcut& s : list) {
        const QString trigger = s.properties.value(QStringLiteral("trigger_description")).toString();
        if (!trigger.isEmpty()) triggers.insert(s.id, trigger);
    }
    return triggers;
}

// Takes a handle sent as an object path or as a plain string. A missing value gives an empty
// string, which bind() treats as no session.
QString pathOf(const QVariant& value) {
    if (value.canConvert<QDBusObjectPath>()) return value.value<QDBusObjectPath>().path();
    return value.toString();
}

}  // namespace

namespace keys {

PortalShortcuts::PortalShortcuts(QDBusConnection bus, ShortcutSink sink, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), sink_(std::move(sink)) {
    registerTypes();
    clock_.start();
    // The slots take the whole QDBusMessage, so QtDBus does not hold the arguments to a fixed
    // signature; the handlers check their number and types themselves.
    for (auto [name, slot] : {std::pair{"Activated", SLOT(onActivated(QDBusMessage))},
                              std::pair{"Deactivated", SLOT(onDeactivated(QDBusMessage))},
                              std::pair{"ShortcutsChanged", SLOT(onShortcutsChanged(QDBusMessage))}})
        bus_.connect(kService, kPath, kInterface, QString::fromLatin1(name), this, slot);
    watcher_ = std::make_unique<QDBusServiceWatcher>(kService, bus_, QDBusServiceWatcher::WatchForRegistration);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this, [this] {
        // Nothing was asked for yet, so there is nothing to restore.
        if (bindings_.empty()) return;
        // The session ended with the portal that held it.
        session_.clear();
        bound_ = false;
        // Makes bind() ask again, as the portal that came back may offer another version. With
        // session_ cleared above, bind() also sends no Close to a path the new portal never handed
        // out.
        version_ = 0;
        bind(bindings_);
    });
}

PortalShortcuts::~PortalShortcuts() { closeSession(); }

// Blocks the caller for up to five seconds. Properties.Get wraps its answer in a variant, hence
// the double unpacking; an error or an empty reply counts as 0.
uint PortalShortcuts::version(QDBusConnection bus) {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << kInterface << QStringLiteral("version");
    // A desktop without portals answers at once; one that starts its portal on demand takes a moment.
    const QDBusMessage reply = bus.call(get, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return 0;
    return reply.arguments().first().value<QDBusVariant>().variant().toUInt();
}

void PortalShortcuts::bind(std::vector<Binding> bindings, bool replace) {
    closeSession();
    bindings_ = bindings;
    // From here on, answers still under way for an earlier bind() fail their generation check and
    // change nothing.
    const unsigned generation = ++generation_;
    // Kept once known, because the call blocks; while it is 0, each bind() asks again.
    if (!version_) version_ = version(bus_);
    QVariantMap options{{QStringLiteral("session_handle_token"), portal::uniqueToken()}};
    portal::request(bus_, kInterface, QStringLiteral("CreateSession"), {}, options, this,
            [this, generation, replace, bindings = std::move(bindings)](uint code, const QVariantMap& results) {
                if (generation != generation_) return;
                const QString session = pathOf(results.value(QStringLiteral("session_handle")));
                // Success without a handle is a failure too, since the later calls have to name
                // the session.
                if (code != 0 || session.isEmpty()) {
                    emit failed(results.value(QStringLiteral("error"), QStringLiteral("the desktop refused a session"))
                                    .toString());
                    return;
                }
                // Until this is set, ours() drops every signal and isBound() is false.
                session_ = session;
                if (replace) bindShortcuts(generation, bindings);
                else listThenBind(generation, bindings);
            });
}

// Plasma 6.3 opens System Settings' Shortcuts page at every bind: what the desktop holds already for the
// program (listed in the new session) is not bound again. A desktop that lists less, or fails to list, binds.
void PortalShortcuts::listThenBind(unsigned generation, std::vector<Binding> bindings) {
    portal::request(bus_, kInterface, QStringLiteral("ListShortcuts"), {QVariant::fromValue(QDBusObjectPath(session_))},
                    {}, this, [this, generation, bindings = std::move(bindings)](uint code, const QVariantMap& results) {
                        if (generation != generation_) return;
                        const auto listed = code == 0 ? shortcutsOf(results.value(QStringLiteral("shortcuts")))
                                                      : std::nullopt;
                        if (listed) {
                            const QMap<QString, QString> held = triggersOf(*listed);
                            // A binding without a preferred trigger counts as settled even if the
                            // desktop does not list it. Say A prefers a trigger and B does not: a
                            // list that holds A with a trigger is enough, while A listed without
                            // one leads to a bind.
                            const bool all = std::all_of(bindings.begin(), bindings.end(), [&](const Binding& b) {
                                return held.contains(b.id) || b.preferredTrigger.isEmpty();
                            });
                            // Guards the case where no binding has a preferred trigger: the check
                            // above would then pass against an empty list, and nothing would ever
                            // be bound.
                            bool any = false;
                            for (const PortalShortcut& s : *listed)
                                any = any || std::any_of(bindings.begin(), bindings.end(),
                                                         [&](const Binding& b) { return b.id == s.id; });
                            if (all && any) {
                                bound_ = true;
                                heldAlready_ = true;
                                triggers_ = held;
                                emit triggersChanged();
                                return;
                            }
                        }
                        // A refused or unreadable listing ends here too, so that step alone never
                        // reports a failure.
                        bindShortcuts(generation, bindings);
                    });
}

// Needs session_ to be set, as the call names it. `generation` is the one of the bind() that began
// the chain and is only carried on to the answer's check.
void PortalShortcuts::bindShortcuts(unsigned generation, const std::vector<Binding>& bindings) {
    heldAlready_ = false;
                QList<PortalShortcut> list;
                for (const Binding& b : bindings) {
                    QVariantMap properties{{QStringLiteral("description"), b.description}};
                    // No entry, rather than an empty one, says that the program prefers no
                    // trigger.
                    if (!b.preferredTrigger.isEmpty())
                        properties.insert(QStringLiteral("preferred_trigger"), b.preferredTrigger);
                    list.push_back({b.id, properties});
                }
                portal::request(bus_, kInterface, QStringLiteral("BindShortcuts"),
                        {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(list), QString()}, {}, this,
                        [this, generation](uint code, const QVariantMap& results) {
                            if (generation != generation_) return;
                            // GNOME 48 answers 2 with the shortcuts it bound (and reports their presses), both
                            // when its dialog's Add is pressed and when they were bound before: a list is a bind.
                            if (code == 2 && shortcutsOf(results.value(QStringLiteral("shortcuts"))).value_or(
                                                 QList<PortalShortcut>()).size() > 0)
                                code = 0;
                            if (code != 0) {
                                emit failed(code == 1 ? QStringLiteral("the shortcuts were not confirmed")
                                                      : results.value(QStringLiteral("error"),
                                                                      QStringLiteral("the desktop did not bind them"))
                                                            .toString());
                                return;
                            }
                            // A success may still lack the list or carry something else in its
                            // place. That is told apart from an empty list, which has its own
                            // handling below.
                            const auto shortcuts = shortcutsOf(results.value(QStringLiteral("shortcuts")));
                            if (!shortcuts) {
                                emit failed(QStringLiteral("the desktop's answer was not a list of shortcuts"));
                                return;
                            }
                            // Some desktops answer success and bind nothing (no dialog, no entry in their settings).
                            if (shortcuts->isEmpty()) {
                                // Unless it reported them since (ShortcutsChanged).
                                if (bound_) return;
                                emit failed(QStringLiteral("the desktop bound none of the shortcuts"));
                                return;
                            }
                            bound_ = true;
                            // Replaces whatever a ShortcutsChanged signal stored while the answer
                            // was under way.
                            triggers_ = triggersOf(*shortcuts);
                            emit triggersChanged();
                        });
}

// True means that the request was sent, not that a dialog opened, as its reply is not watched.
// Changes the user makes there come back through onShortcutsChanged().
bool PortalShortcuts::configure() {
    if (!canConfigure() || !isBound()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("ConfigureShortcuts"));
    call << QVariant::fromValue(QDBusObjectPath(session_)) << QString() << QVariantMap();
    bus_.asyncCall(call);
    return true;
}

// Returns at once without a session, so bind() and the destructor need not check. The Close call
// must be built before session_ is cleared, because it is addressed to that path; its reply is not
// awaited.
void PortalShortcuts::closeSession() {
    if (session_.isEmpty()) return;
    bus_.asyncCall(QDBusMessage::createMethodCall(kService, session_, QStringLiteral("org.freedesktop.portal.Session"),
                                                  QStringLiteral("Close")));
    session_.clear();
    bound_ = false;
    triggers_.clear();
    active_.clear();
    // report() makes an id's entry before it needs a timer, so an entry can hold a null one.
    for (auto& [name, timer] : releasing_)
        if (timer) timer->stop();
}

// The subscriptions do not filter by session, so a signal about another one, such as the session
// just closed, is recognised by its first argument. The first test keeps an empty handle from
// matching while no session is open.
bool PortalShortcuts::ours(const QDBusMessage& signal) const {
    return !session_.isEmpty() && !signal.arguments().isEmpty() && pathOf(signal.arguments().first()) == session_;
}

void PortalShortcuts::onActivated(const QDBusMessage& signal) { report(signal, true); }

void PortalShortcuts::onDeactivated(const QDBusMessage& signal) { report(signal, false); }

// Turns the desktop's raw signals into one press and one release for each hold. A press is
// reported at once and its time kept in active_; a release only starts a timer and reaches the
// sink after kRepeatReleaseGapMs, unless another press of the same id stops that timer first.
void PortalShortcuts::report(const QDBusMessage& signal, bool pressed) {
    if (!ours(signal) || signal.arguments().size() < 2 || !sink_) return;
    const QVariant id = signal.arguments().at(1);
    if (id.metaType() != QMetaType::fromType<QString>()) {
        emit peerFault(QStringLiteral("the desktop named a shortcut by something other than its id"));
        return;
    }
    // A held key's repeats come as more Activated (GNOME 48) before the one Deactivated: one that follows the
    // last by less than the keyboard's repeat delay is a repeat. Past it, a press is a press again, so a
    // release the desktop lost holds nothing back for long.
    const QString name = id.toString();
    const qint64 now = clock_.elapsed();
    const auto action = actionFromId(name.toStdString());
    // Adds a null entry for a new id. A reference into a std::map stays valid when other ids are
    // added.
    auto& releasing = releasing_[name];
    if (pressed) {
        // The press of a repeat, right after its release (Plasma 6.3): the key is still down.
        if (releasing && releasing->isActive()) {
            // The sink hears of neither the release nor this press, so the action goes on without
            // a gap.
            releasing->stop();
            active_[name] = now;
            return;
        }
        const auto last = active_.find(name);
        // The time is refreshed on repeats as well, so the window runs from the last Activated,
        // not the first. Presses at 1000 and 1500 ms are 500 apart, under 700, and count as one;
        // the next at 2300 comes 800 after the last and is reported again.
        const bool repeat = last != active_.end() && now - *last < kRepeatWindowMs;
        active_[name] = now;
        if (repeat) return;
        // An id that names no action is tracked like the others but never reaches the sink.
        if (action) sink_(*action, true);
        return;
    }
    // A release without a press has nothing to end, and a second one must not restart the timer
    // and put off the report.
    if (!active_.contains(name) || (releasing && releasing->isActive())) return;
    if (!releasing) {
        releasing = std::make_unique<QTimer>();
        releasing->setSingleShot(true);
        releasing->setInterval(kRepeatReleaseGapMs);
        // The timer is made once for each id and then reused; the captured action stays right
        // because it depends on the id alone. Taking the id out of active_ makes its next
        // Activated a fresh press.
        connect(releasing.get(), &QTimer::timeout, this, [this, name, action] {
            active_.remove(name);
            if (action && sink_) sink_(*action, false);
        });
    }
    releasing->start();
}

void PortalShortcuts::onShortcutsChanged(const QDBusMessage& signal) {
    if (!ours(signal) || signal.arguments().size() < 2) return;
    const auto shortcuts = shortcutsOf(signal.arguments().at(1));
    if (!shortcuts) {
        emit peerFault(QStringLiteral("the desktop reported changed shortcuts that are not a list of shortcuts"));
        return;
    }
    // The list replaces the old map instead of adding to it, so a shortcut left out loses its
    // trigger. An empty list clears the triggers but leaves bound_ as it was.
    triggers_ = triggersOf(*shortcuts);
    // GNOME 48 answers its dialog's Add with no shortcuts and reports them here.
    if (!shortcuts->isEmpty()) bound_ = true;
    emit triggersChanged();
}

}  // namespace keys

