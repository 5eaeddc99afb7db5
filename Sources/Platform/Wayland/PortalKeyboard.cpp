#include "Platform/Wayland/PortalKeyboard.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QTimer>

namespace wl {

namespace {

const char* const kService = "org.freedesktop.portal.Desktop";
const char* const kPath = "/org/freedesktop/portal/desktop";
const char* const kInterface = "org.freedesktop.portal.RemoteDesktop";
const char* const kRequest = "org.freedesktop.portal.Request";
const char* const kSession = "org.freedesktop.portal.Session";
constexpr uint kKeyboardDevice = 1;
constexpr uint kPersistUntilRevoked = 2;
constexpr int kCallTimeoutMs = 5000;

}  // namespace

PortalKeyboard::PortalKeyboard(QDBusConnection bus, TokenStore tokens, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), tokens_(std::move(tokens)) {}

PortalKeyboard::~PortalKeyboard() {
    if (!session_.isEmpty())
        bus_.call(QDBusMessage::createMethodCall(kService, session_, kSession, "Close"), QDBus::NoBlock);
}

bool PortalKeyboard::offered() {
    if (!offered_) {
        QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
        get << QString(kInterface) << QString("AvailableDeviceTypes");
        const QDBusReply<QDBusVariant> types = bus_.call(get, QDBus::Block, kCallTimeoutMs);
        offered_ = types.isValid() && (types.value().variant().toUInt() & kKeyboardDevice);
        if (*offered_) {
            QDBusMessage ver = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
            ver << QString(kInterface) << QString("version");
            const QDBusReply<QDBusVariant> v = bus_.call(ver, QDBus::Block, kCallTimeoutMs);
            if (v.isValid()) version_ = v.value().variant().toUInt();
        }
        if (!*offered_) grant_ = Grant::unavailable;
    }
    return *offered_;
}

void PortalKeyboard::ask() {
    if (grant_ == Grant::asking || grant_ == Grant::granted || !offered()) return;
    set(Grant::asking);
    step_ = Step::createSession;
    const QString token = QStringLiteral("quillet%1").arg(++counter_);
    QVariantMap options{{"handle_token", token}, {"session_handle_token", token}};
    if (!call("CreateSession", {options}, token)) fail();
}

PortalKeyboard::Grant PortalKeyboard::askAndWait(std::chrono::milliseconds wait) {
    ask();
    if (grant_ == Grant::asking) {
        QEventLoop loop;
        QTimer::singleShot(wait, &loop, &QEventLoop::quit);
        connect(this, &PortalKeyboard::grantChanged, &loop, [&] {
            if (grant_ != Grant::asking) loop.quit();
        });
        loop.exec();
    }
    return grant_;
}

bool PortalKeyboard::call(const QString& method, const QList<QVariant>& arguments, const QString& token) {
    // The answer comes as a Response signal on a request object whose path the caller can know in
    // advance: listen there before calling, so an early answer is not missed.
    QString sender = bus_.baseService().mid(1);
    sender.replace('.', '_');
    const QString expected = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    if (!requestPath_.isEmpty())
        bus_.disconnect(kService, requestPath_, kRequest, "Response", this, SLOT(answered(uint,QVariantMap)));
    requestPath_ = expected;
    bus_.connect(kService, requestPath_, kRequest, "Response", this, SLOT(answered(uint,QVariantMap)));
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
    message.setArguments(arguments);
    const QDBusReply<QDBusObjectPath> handle = bus_.call(message, QDBus::Block, kCallTimeoutMs);
    if (!handle.isValid()) return false;
    if (handle.value().path() != requestPath_) {
        // An older portal names the request itself.
        bus_.disconnect(kService, requestPath_, kRequest, "Response", this, SLOT(answered(uint,QVariantMap)));
        requestPath_ = handle.value().path();
        bus_.connect(kService, requestPath_, kRequest, "Response", this, SLOT(answered(uint,QVariantMap)));
    }
    return true;
}

void PortalKeyboard::answered(uint response, const QVariantMap& results) {
    if (grant_ != Grant::asking) return;
    if (response != 0) {
        fail();
        return;
    }
    const QString token = QStringLiteral("quillet%1").arg(++counter_);
    switch (step_) {
        case Step::createSession: {
            session_ = results.value("session_handle").toString();
            if (session_.isEmpty()) session_ = qvariant_cast<QDBusObjectPath>(results.value("session_handle")).path();
            if (session_.isEmpty()) return fail();
            bus_.connect(kService, session_, kSession, "Closed", this, SLOT(sessionClosed()));
            QVariantMap options{{"handle_token", token}, {"types", kKeyboardDevice}};
            if (version_ >= 2) {
                options.insert("persist_mode", kPersistUntilRevoked);
                if (tokens_.load)
                    if (const auto restore = tokens_.load(); restore && !restore->empty())
                        options.insert("restore_token", QString::fromStdString(*restore));
            }
            step_ = Step::selectDevices;
            if (!call("SelectDevices", {QVariant::fromValue(QDBusObjectPath(session_)), options}, token)) fail();
            return;
        }
        case Step::selectDevices: {
            step_ = Step::start;
            QVariantMap options{{"handle_token", token}};
            if (!call("Start", {QVariant::fromValue(QDBusObjectPath(session_)), QString(), options}, token)) fail();
            return;
        }
        case Step::start: {
            if (!(results.value("devices").toUInt() & kKeyboardDevice)) return fail();
            // Each start hands out a new token and spends the old one.
            const QString restore = results.value("restore_token").toString();
            if (!restore.isEmpty() && tokens_.save) tokens_.save(restore.toStdString());
            set(Grant::granted);
            return;
        }
    }
}

void PortalKeyboard::sessionClosed() {
    bus_.disconnect(kService, session_, kSession, "Closed", this, SLOT(sessionClosed()));
    session_.clear();
    if (grant_ == Grant::granted || grant_ == Grant::asking) set(Grant::none);
}

void PortalKeyboard::fail() {
    if (!session_.isEmpty()) {
        bus_.disconnect(kService, session_, kSession, "Closed", this, SLOT(sessionClosed()));
        bus_.call(QDBusMessage::createMethodCall(kService, session_, kSession, "Close"), QDBus::NoBlock);
        session_.clear();
    }
    set(Grant::refused);
}

void PortalKeyboard::set(Grant grant) {
    if (grant_ == grant) return;
    grant_ = grant;
    emit grantChanged();
}

bool PortalKeyboard::sendPasteKeys(x11::PasteKeys keys, const PasteKeyCodes& codes) {
    if (grant_ != Grant::granted || session_.isEmpty()) return false;
    // Kernel key codes, which the portal takes.
    int modifier = int(codes.control), key = int(codes.v);
    if (keys == x11::PasteKeys::shiftInsert) modifier = int(codes.shift), key = int(codes.insert);
    const int shift = int(codes.shift);
    std::vector<std::pair<int, uint>> strokes = {{modifier, 1}};
    if (keys == x11::PasteKeys::ctrlShiftV) strokes.push_back({shift, 1});
    strokes.push_back({key, 1});
    strokes.push_back({key, 0});
    if (keys == x11::PasteKeys::ctrlShiftV) strokes.push_back({shift, 0});
    strokes.push_back({modifier, 0});
    // Calls on one connection arrive in order: only the last one is waited for, and a refusal there
    // (the session revoked meanwhile) means the chord did not arrive whole.
    for (size_t i = 0; i < strokes.size(); ++i) {
        QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "NotifyKeyboardKeycode");
        m << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap() << strokes[i].first << strokes[i].second;
        if (i + 1 < strokes.size()) {
            if (!bus_.send(m)) return false;
        } else if (bus_.call(m, QDBus::Block, kCallTimeoutMs).type() == QDBusMessage::ErrorMessage) {
            return false;
        }
    }
    return true;
}

}  // namespace wl
