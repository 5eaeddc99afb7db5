#include "Platform/Wayland/PortalKeyboard.h"

#include <algorithm>
#include <utility>

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include "Platform/Keys/PortalRequest.h"

namespace wl {

namespace {

const char* const kService = "org.freedesktop.portal.Desktop";
const char* const kPath = "/org/freedesktop/portal/desktop";
const char* const kInterface = "org.freedesktop.portal.RemoteDesktop";
const char* const kSession = "org.freedesktop.portal.Session";
const char* const kClipboard = "org.freedesktop.portal.Clipboard";
constexpr uint kKeyboardDevice = 1;
constexpr uint kPersistUntilRevoked = 2;
constexpr int kCallTimeoutMs = 5000;
constexpr auto kAskAgainAfter = std::chrono::minutes(1);
// How long a session kept only for pasting outlives its last chord.
constexpr auto kRestAfter = std::chrono::seconds(5);

}  // namespace

PortalKeyboard::PortalKeyboard(QDBusConnection bus, TokenStore tokens, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), tokens_(std::move(tokens)) {
    restTimer_.setSingleShot(true);
    restTimer_.setInterval(kRestAfter);
    connect(&restTimer_, &QTimer::timeout, this, &PortalKeyboard::rest);
}

PortalKeyboard::~PortalKeyboard() {
    if (!session_.isEmpty())
        bus_.call(QDBusMessage::createMethodCall(kService, session_, kSession, "Close"), QDBus::NoBlock);
}

bool PortalKeyboard::offered() {
    // A portal that did not answer in time (one started on demand, a busy desktop) counts as absent for a
    // while, then is asked again: only an answer, or an error it gave, settles it for the run. The question
    // goes out asynchronously: nobody waits on it but askAndWait's caller.
    if (askAgainAt_ && std::chrono::steady_clock::now() >= *askAgainAt_) {
        offered_.reset();
        askAgainAt_.reset();
        if (grant_ == Grant::unavailable) grant_ = Grant::none;
    }
    if (!offered_ && !probing_) probe();
    return offered_.value_or(false);
}

void PortalKeyboard::probe() {
    probing_ = true;
    const auto property = [this](const char* name) {
        QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
        get << QString(kInterface) << QString(name);
        return new QDBusPendingCallWatcher(bus_.asyncCall(get, kCallTimeoutMs), this);
    };
    auto* types = property("AvailableDeviceTypes");
    connect(types, &QDBusPendingCallWatcher::finished, this, [this, property](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *w;
        const QDBusError::ErrorType error = reply.isError() ? reply.error().type() : QDBusError::NoError;
        if (error == QDBusError::NoReply || error == QDBusError::Timeout || error == QDBusError::TimedOut)
            askAgainAt_ = std::chrono::steady_clock::now() + kAskAgainAfter;
        if (!reply.isValid() || !(reply.value().variant().toUInt() & kKeyboardDevice)) return settle(false);
        auto* version = property("version");
        connect(version, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* v) {
            v->deleteLater();
            const QDBusPendingReply<QDBusVariant> reply = *v;
            if (reply.isValid()) version_ = reply.value().variant().toUInt();
            settle(true);
        });
    });
}

void PortalKeyboard::settle(bool offered) {
    probing_ = false;
    offered_ = offered;
    const bool ask = std::exchange(askWhenKnown_, false);
    if (!offered) set(Grant::unavailable);
    else if (ask) this->ask();
    emit grantChanged();
}

bool PortalKeyboard::ready() const { return grant_ == Grant::granted && !session_.isEmpty(); }

PortalKeyboard::Grant PortalKeyboard::grant() const {
    // Between pastes no session runs where the desktop keeps the grant: the next starts one unasked.
    if (resting_ && (grant_ == Grant::none || grant_ == Grant::asking)) return Grant::granted;
    return grant_;
}

std::optional<bool> PortalKeyboard::keepsGrant() const { return keeps_; }

bool PortalKeyboard::resting() const { return keeps_ == true && tokens_.load && tokens_.save; }

void PortalKeyboard::ask() {
    if (grant_ == Grant::asking) return;
    if (ready()) {
        // A paste is on its way: the session outlives it.
        if (resting()) restTimer_.start();
        return;
    }
    if (!offered()) {
        askWhenKnown_ = !offered_.has_value();
        return;
    }
    set(Grant::asking);
    ++generation_;
    step_ = Step::createSession;
    call("CreateSession", {}, {{"session_handle_token", portal::uniqueToken()}});
}

PortalKeyboard::Grant PortalKeyboard::askAndWait(std::chrono::milliseconds wait) {
    ask();
    if (grant_ == Grant::asking || askWhenKnown_) {
        QEventLoop loop;
        QTimer::singleShot(wait, &loop, &QEventLoop::quit);
        connect(this, &PortalKeyboard::grantChanged, &loop, [&] {
            if (grant_ != Grant::asking && !askWhenKnown_) loop.quit();
        });
        loop.exec();
    }
    return grant_;
}

void PortalKeyboard::holdSession(bool hold) {
    held_ = hold;
    if (!hold && ready() && resting() && !restTimer_.isActive()) restTimer_.start();
}

void PortalKeyboard::rest() {
    if (!ready() || !resting() || held_) return;
    bus_.disconnect(kService, session_, kSession, "Closed", this, SLOT(sessionClosed()));
    bus_.call(QDBusMessage::createMethodCall(kService, session_, kSession, "Close"), QDBus::NoBlock);
    session_.clear();
    resting_ = true;
    grant_ = Grant::none;  // grant() still says granted
}

void PortalKeyboard::call(const QString& method, QList<QVariant> arguments, QVariantMap options) {
    portal::request(bus_, kInterface, method, std::move(arguments), std::move(options), this,
                    [this, generation = generation_](uint response, const QVariantMap& results) {
                        if (generation == generation_) answered(response, results);
                    });
}

void PortalKeyboard::answered(uint response, const QVariantMap& results) {
    if (grant_ != Grant::asking) return;
    if (response != 0) {
        fail();
        return;
    }
    switch (step_) {
        case Step::createSession: {
            session_ = results.value("session_handle").toString();
            if (session_.isEmpty()) session_ = qvariant_cast<QDBusObjectPath>(results.value("session_handle")).path();
            if (session_.isEmpty()) return fail();
            primed_ = false;
            bus_.connect(kService, session_, kSession, "Closed", this, SLOT(sessionClosed()));
            step_ = Step::selectDevices;
            if (version_ < 2 || !tokens_.load) return selectDevices(std::nullopt);
            // The grant of this run's last session is at hand: the store is for the next launch (and may
            // keep nothing: a keyring that refuses, a scratch data folder).
            if (!lastToken_.empty()) return selectDevices(lastToken_);
            // The grant kept from before, read where the store reads it; this session goes on once it is in.
            tokens_.load([self = QPointer<PortalKeyboard>(this), generation = generation_](Token restore) {
                if (self && self->generation_ == generation && self->grant_ == Grant::asking)
                    self->selectDevices(restore);
            });
            return;
        }
        case Step::selectDevices: {
            step_ = Step::start;
            if (!clipboard_) return start();
            // The clipboard is asked for before Start; a portal that refuses it still gives the keyboard.
            QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kClipboard, "RequestClipboard");
            m << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap();
            auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(m, kCallTimeoutMs), this);
            connect(watcher, &QDBusPendingCallWatcher::finished, this,
                    [this, generation = generation_](QDBusPendingCallWatcher* w) {
                        w->deleteLater();
                        if (generation == generation_ && grant_ == Grant::asking) start();
                    });
            return;
        }
        case Step::start: {
            if (!(results.value("devices").toUInt() & kKeyboardDevice)) return fail();
            // Each start hands out a new token and spends the old one.
            const QString restore = results.value("restore_token").toString();
            if (!restore.isEmpty() && tokens_.save) tokens_.save(restore.toStdString());
            if (!restore.isEmpty()) lastToken_ = restore.toStdString();
            // A desktop that hands back a token starts the next session with it unasked: this one need not
            // outlive the paste.
            keeps_ = version_ >= 2 && !restore.isEmpty();
            const QVariant clipboard = results.value("clipboard_enabled");
            clipboardEnabled_ = clipboard_ && clipboard.metaType().id() == QMetaType::Bool && clipboard.toBool();
            resting_ = false;
            if (resting()) restTimer_.start();
            set(Grant::granted);
            return;
        }
    }
}

void PortalKeyboard::start() {
    call("Start", {QVariant::fromValue(QDBusObjectPath(session_)), QString()});
}

void PortalKeyboard::selectDevices(const Token& restore) {
    QVariantMap options{{"types", kKeyboardDevice}};
    if (version_ >= 2) {
        options.insert("persist_mode", kPersistUntilRevoked);
        if (restore && !restore->empty()) options.insert("restore_token", QString::fromStdString(*restore));
    }
    call("SelectDevices", {QVariant::fromValue(QDBusObjectPath(session_))}, options);
}

void PortalKeyboard::sessionClosed() {
    bus_.disconnect(kService, session_, kSession, "Closed", this, SLOT(sessionClosed()));
    session_.clear();
    if (grant_ == Grant::granted || grant_ == Grant::asking) set(Grant::none);
}

void PortalKeyboard::fail() {
    resting_ = false;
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

bool PortalKeyboard::stroke(int key, bool press) {
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "NotifyKeyboardKeycode");
    m << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap() << key << uint(press ? 1 : 0);
    if (bus_.call(m, QDBus::Block, kCallTimeoutMs).type() != QDBusMessage::ReplyMessage) return false;
    if (press) down_.push_back(key);
    else down_.erase(std::remove(down_.begin(), down_.end(), key), down_.end());
    return true;
}

bool PortalKeyboard::releaseHeld() {
    // Newest first, as a hand lets go.
    while (!down_.empty())
        if (!stroke(down_.back(), false)) return false;
    return true;
}

bool PortalKeyboard::sendPasteKeys(platform::PasteKeys keys, const PasteKeyCodes& codes) {
    if (grant_ != Grant::granted || session_.isEmpty()) return false;
    // A key an earlier chord left down (its release failed, or its session closed) outlives that session:
    // it is released through this one before anything else.
    if (!releaseHeld()) return false;
    // Kernel key codes, which the portal takes.
    int modifier = int(codes.control), key = int(codes.v);
    if (keys == platform::PasteKeys::shiftInsert) modifier = int(codes.shift), key = int(codes.insert);
    const int shift = int(codes.shift);
    std::vector<std::pair<int, bool>> strokes;
    // Some desktops lose a new session's first key events (GNOME's native back end): a Shift tap, which
    // types nothing, goes first.
    if (!primed_) strokes = {{shift, true}, {shift, false}};
    strokes.push_back({modifier, true});
    if (keys == platform::PasteKeys::ctrlShiftV) strokes.push_back({shift, true});
    strokes.push_back({key, true});
    strokes.push_back({key, false});
    if (keys == platform::PasteKeys::ctrlShiftV) strokes.push_back({shift, false});
    strokes.push_back({modifier, false});
    // Each stroke only once the portal has answered the one before: strokes sent at once reached KWin out of
    // step (a "v" left to repeat, Ctrl left down). A stroke that fails ends the chord, and every key it
    // pressed is let go.
    for (const auto& [code, press] : strokes) {
        if (!stroke(code, press)) {
            releaseHeld();
            return false;
        }
    }
    primed_ = true;
    // Where the desktop keeps the grant, the session (and the desktop's remote-control indicator with it)
    // lasts only while dictations follow one another.
    if (resting()) restTimer_.start();
    return true;
}

}  // namespace wl
