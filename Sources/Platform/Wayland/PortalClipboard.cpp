#include "Platform/Wayland/PortalClipboard.h"

#include <algorithm>
#include <cerrno>

#include <poll.h>
#include <unistd.h>
#include <fcntl.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include "Platform/Wayland/PeerFiles.h"

namespace wl {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const kService = "org.freedesktop.portal.Desktop";
const char* const kPath = "/org/freedesktop/portal/desktop";
const char* const kInterface = "org.freedesktop.portal.Clipboard";
constexpr int kCallTimeoutMs = 5000;
// A reader of ours that takes nothing of what it asked for for this long is left.
constexpr auto kWriteStall = 2000ms;
// Transfers under way at once; a desktop that asks for more is told the others failed.
constexpr int kMaxTransfers = 64;
// How long a read waits for the desktop to say who holds the clipboard, which it tells a new session as it
// starts (a loaded desktop, a moment later).
constexpr auto kOwnerSignalWait = 3s;
// A desktop that has not said an offer is the session's by then never will: from then on its transfer
// requests are taken as the offer's.
constexpr auto kTakenLimit = 1s;

uint64_t nextOffer() {
    static uint64_t id = 0;
    return ++id;
}

// Runs the event loop until `done`, at most until `deadline`.
bool pumpUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    while (!done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        QEventLoop loop;
        QTimer::singleShot(std::min<long>(left.count(), 10), &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return true;
}

// All of the pipe until its writer closes it, by `deadline`, at most `limit` bytes (nothing past that); the
// event loop runs meanwhile (the writer may be this process).
std::optional<std::string> readAll(int fd, Clock::time_point deadline, size_t limit) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string bytes;
    bool ended = false, too = false;
    pumpUntil(
        [&] {
            pollfd p{fd, POLLIN, 0};
            while (::poll(&p, 1, 0) > 0) {
                char buffer[65536];
                const ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n > 0 && bytes.size() + size_t(n) > limit) {
                    too = true;
                    return true;
                }
                if (n > 0) {
                    bytes.append(buffer, size_t(n));
                    continue;
                }
                if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
                ended = true;
                break;
            }
            return ended;
        },
        deadline);
    if (!ended || too) return std::nullopt;
    return bytes;
}

// The formats an owner-changed signal names: a list of strings (as), or, as GNOME's portal sends it, that list
// in a structure of its own ((as)); anything else names none.
QStringList formatsOf(const QVariant& types) {
    if (types.metaType().id() == QMetaType::QStringList) return types.toStringList();
    if (types.metaType() != QMetaType::fromType<QDBusArgument>()) return {};
    const QDBusArgument arg = types.value<QDBusArgument>();
    if (arg.currentSignature() != QLatin1String("(as)")) return {};
    QStringList list;
    arg.beginStructure();
    arg >> list;
    arg.endStructure();
    return list;
}

// Those of `types` that name plain text, in their order.
QStringList plainTextNames(const QStringList& types) {
    QStringList names;
    for (const QString& t : types)
        if (t == QLatin1String("text/plain") || t.startsWith(QLatin1String("text/plain;")) || t == QLatin1String("UTF8_STRING") ||
            t == QLatin1String("TEXT") || t == QLatin1String("STRING") || t == QLatin1String("COMPOUND_TEXT"))
            names.append(t);
    return names;
}

// The usual names of UTF-8 text, the one read first.
const QStringList& utf8Names() {
    static const QStringList names = {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain", "TEXT", "STRING"};
    return names;
}

// The one of the names of plain text to read: UTF-8 where the owner has it.
QString plainTextToRead(const QStringList& plain) {
    for (const QString& p : utf8Names())
        if (plain.contains(p)) return p;
    return plain.value(0);
}

}  // namespace

uint PortalClipboard::version(QDBusConnection bus) {
    QDBusMessage get = QDBusMessage::createMethodCall(kService, kPath, "org.freedesktop.DBus.Properties", "Get");
    get << QString(kInterface) << QString("version");
    const QDBusMessage reply = bus.call(get, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return 0;
    const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant();
    return value.metaType().id() == QMetaType::UInt ? value.toUInt() : 0;
}

PortalClipboard::PortalClipboard(QDBusConnection bus, PortalKeyboard& keyboard, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), keyboard_(keyboard) {
    // A session hears who holds the clipboard as it starts: the signals are followed before one is asked for.
    connect(&keyboard_, &PortalKeyboard::grantChanged, this, &PortalClipboard::listen);
}

bool PortalClipboard::ready() const { return keyboard_.clipboardEnabled(); }

void PortalClipboard::listen() {
    if (listening_) return;
    listening_ = true;
    bus_.connect(kService, kPath, kInterface, "SelectionOwnerChanged", this, SLOT(ownerChanged(QDBusMessage)));
    bus_.connect(kService, kPath, kInterface, "SelectionTransfer", this, SLOT(transfer(QDBusMessage)));
}

void PortalClipboard::follow() {
    listen();
    // A new session knows nothing of the last one's clipboard but what the desktop told it as it started.
    if (keyboard_.session() != session_) {
        session_ = keyboard_.session();
        heard_ = session_ == early_;
        formats_ = heard_ ? earlyFormats_ : QStringList();
        offer_ = 0;
        confirmed_ = false;
        content_ = std::make_shared<const Content>();
        sent_ = {};
    }
}

bool PortalClipboard::ours(const QDBusMessage& message) const {
    const QList<QVariant> args = message.arguments();
    return !session_.isEmpty() && !args.isEmpty() && args.at(0).metaType() == QMetaType::fromType<QDBusObjectPath>() &&
           qvariant_cast<QDBusObjectPath>(args.at(0)).path() == session_;
}

void PortalClipboard::ownerChanged(const QDBusMessage& message) {
    // (o session_handle, a{sv} options): mime_types (as), session_is_owner (b).
    if (message.signature() != QLatin1String("oa{sv}")) return;
    // Qt hands the dictionary over as it was marshalled, or already read.
    QVariantMap options;
    const QVariant given = message.arguments().at(1);
    if (given.metaType() == QMetaType::fromType<QDBusArgument>()) given.value<QDBusArgument>() >> options;
    else if (given.metaType() == QMetaType::fromType<QVariantMap>()) options = given.toMap();
    const QVariant owner = options.value("session_is_owner");
    const bool isOurs = owner.metaType().id() == QMetaType::Bool && owner.toBool();
    const QStringList formats = formatsOf(options.value("mime_types"));
    if (!ours(message)) {
        // The desktop tells a session who holds the clipboard as it starts, before the session is known here.
        early_ = qvariant_cast<QDBusObjectPath>(message.arguments().at(0)).path();
        earlyFormats_ = isOurs ? QStringList() : formats;
        return;
    }
    heard_ = true;
    if (isOurs) {
        if (offer_) confirmed_ = true;
        return;
    }
    // The desktop names the session the owner before anyone can take the clipboard from it: another owner
    // named before that is one from before the offer, whose signal was still on its way.
    if (offer_ && !confirmed_) return;
    offer_ = 0;
    confirmed_ = false;
    content_ = std::make_shared<const Content>();
    sent_ = {};
    formats_ = formats;
    if (holding_) hold(false);
}

void PortalClipboard::hold(bool hold) {
    holding_ = hold;
    keyboard_.holdSession(hold);
}

void PortalClipboard::transfer(const QDBusMessage& message) {
    // (o session_handle, s mime_type, u serial).
    if (message.signature() != QLatin1String("osu") || !ours(message)) return;
    const std::string type = message.arguments().at(1).toString().toStdString();
    const uint serial = message.arguments().at(2).toUInt();
    const Content& content = *content_;
    const auto entry = std::find_if(content.begin(), content.end(), [&](const auto& e) { return e.first == type; });
    // The desktop names the session the owner as it takes an offer, before anyone can ask for it: a request
    // that comes before is for what the clipboard held until then, which the desktop has dropped with it. A
    // write to a transfer the desktop dropped takes GNOME's portal service (1.20) down with the session.
    const bool forTheOneBefore = offer_ && !confirmed_ && Clock::now() - offered_ < kTakenLimit;
    if (!offer_ || entry == content.end() || forTheOneBefore || sending_ >= kMaxTransfers) {
        written(session_, serial, 0, type, false);
        return;
    }
    // Nothing here waits on the desktop or the reader: the pipe comes in the call's reply, and the bytes go
    // from a thread of their own.
    ++sending_;
    QDBusMessage write = QDBusMessage::createMethodCall(kService, kPath, kInterface, "SelectionWrite");
    write << QVariant::fromValue(QDBusObjectPath(session_)) << serial;
    auto* call = new QDBusPendingCallWatcher(bus_.asyncCall(write, kCallTimeoutMs), this);
    const auto bytes = std::shared_ptr<const std::string>(content_, &entry->second);
    connect(call, &QDBusPendingCallWatcher::finished, this,
            [this, call, session = session_, serial, offer = offer_, type, bytes] {
                call->deleteLater();
                const QDBusMessage reply = call->reply();
                int own = -1;
                if (reply.type() == QDBusMessage::ReplyMessage && reply.signature() == QLatin1String("h")) {
                    const QDBusUnixFileDescriptor fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().at(0));
                    if (fd.isValid()) own = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
                }
                if (own < 0) {
                    --sending_;
                    written(session, serial, 0, type, false);
                    return;
                }
                QPointer<PortalClipboard> self(this);
                sendInBackground(own, bytes, kWriteStall, [self, session, serial, offer, type](bool ok) {
                    // On the sender's thread: the rest is the main thread's.
                    QMetaObject::invokeMethod(
                        QCoreApplication::instance(),
                        [self, session, serial, offer, type, ok] {
                            if (!self) return;
                            --self->sending_;
                            self->written(session, serial, offer, type, ok);
                        },
                        Qt::QueuedConnection);
                });
            });
}

void PortalClipboard::written(const QString& session, uint serial, uint64_t offer, const std::string& type, bool ok) {
    QDBusMessage done = QDBusMessage::createMethodCall(kService, kPath, kInterface, "SelectionWriteDone");
    done << QVariant::fromValue(QDBusObjectPath(session)) << serial << ok;
    bus_.call(done, QDBus::NoBlock);
    if (!ok || offer == 0 || offer != offer_ || session != session_) return;
    ++transfers_;
    if (sent_) sent_(type);
}

std::optional<PortalClipboard::Content> PortalClipboard::read(std::chrono::milliseconds wait) {
    if (!ready()) return std::nullopt;
    follow();
    if (offer_) return *content_;
    // A new session hears who holds the clipboard a moment after it starts: without that word nothing is
    // known of it (not even that it is empty). Only a format the desktop named is read: GNOME's portal back
    // end (48.0) aborts on a read the compositor cannot serve, taking every portal of the session down with it.
    pumpUntil([&] { return heard_ || keyboard_.session() != session_; }, Clock::now() + kOwnerSignalWait);
    if (keyboard_.session() != session_ || !heard_) return std::nullopt;
    QStringList types = formats_;
    // An X11 owner's bookkeeping targets, which the desktop passes on as formats, are not content.
    static const QStringList bookkeeping = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS"};
    types.removeIf([](const QString& t) { return bookkeeping.contains(t); });
    // The names of plain text all hold the one text: it is read once, in UTF-8 where the owner has it, and
    // given back under the usual names of UTF-8 text the owner used (COMPOUND_TEXT and other charsets are
    // encodings of their own). Each read is a transfer through the compositor, and GNOME's portal back end
    // (48.0) has aborted on one of an X11 owner's several text reads in a row, taking the session's portals
    // down.
    const QStringList plain = plainTextNames(types);
    const QString text = plainTextToRead(plain);
    types.removeIf([&](const QString& t) { return plain.contains(t) && t != text; });
    // The text first, as it matters most; an owner that does not answer for it is not asked for the rest.
    std::stable_partition(types.begin(), types.end(),
                          [](const QString& t) { return isTextFormat(t.toStdString()); });
    if (types.size() > qsizetype(kSnapshotFormats)) types.resize(kSnapshotFormats);
    size_t budget = kSnapshotBytes;
    Content content;
    const auto overall = Clock::now() + 2 * wait;
    for (const QString& type : types) {
        const auto deadline = std::min(Clock::now() + wait, overall);
        QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "SelectionRead");
        m << QVariant::fromValue(QDBusObjectPath(session_)) << type;
        const int left = int(std::max<long>(1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count()));
        const QDBusMessage reply = bus_.call(m, QDBus::Block, left);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.signature() != QLatin1String("h")) continue;
        const QDBusUnixFileDescriptor fd = qvariant_cast<QDBusUnixFileDescriptor>(reply.arguments().at(0));
        if (!fd.isValid()) continue;
        const int own = ::fcntl(fd.fileDescriptor(), F_DUPFD_CLOEXEC, 0);
        if (own < 0) continue;
        std::optional<std::string> bytes = readAll(own, deadline, budget);
        ::close(own);
        if (bytes) budget -= bytes->size();
        if (bytes && type == text) {
            for (const QString& name : plain)
                if (name == text || (name != QLatin1String("COMPOUND_TEXT") && utf8Names().contains(name)))
                    content.emplace_back(name.toStdString(), *bytes);
            continue;
        }
        if (bytes) content.emplace_back(type.toStdString(), std::move(*bytes));
        else if (content.empty()) return std::nullopt;
    }
    return content;
}

uint64_t PortalClipboard::offer(Content content, std::function<void(const std::string&)> sent) {
    if (!ready()) return 0;
    follow();
    QStringList types;
    for (const auto& [type, bytes] : content) types.append(QString::fromStdString(type));
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "SetSelection");
    m << QVariant::fromValue(QDBusObjectPath(session_)) << QVariantMap{{"mime_types", types}};
    // Requests that have come for what the session holds now are answered first, while the desktop still
    // has them.
    if (offer_) QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    // The new content answers from the moment the desktop has taken it: a transfer may come before the reply.
    offer_ = nextOffer();
    offered_ = Clock::now();
    confirmed_ = false;
    content_ = std::make_shared<const Content>(std::move(content));
    sent_ = std::move(sent);
    formats_.clear();
    if (bus_.call(m, QDBus::Block, kCallTimeoutMs).type() != QDBusMessage::ReplyMessage) {
        offer_ = 0;
        content_ = std::make_shared<const Content>();
        sent_ = {};
        return 0;
    }
    return offer_;
}

bool PortalClipboard::holds(uint64_t offer) const {
    return offer != 0 && offer == offer_ && keyboard_.session() == session_ && !session_.isEmpty();
}

void PortalClipboard::clear(uint64_t offer) {
    if (!holds(offer)) return;
    // GNOME keeps a copy of the last text and puts it back when the clipboard's owner lets go, and takes no
    // empty list of formats: the session holds only the hint that the entry is not to be kept, no text, until
    // it ends.
    this->offer({{"x-kde-passwordManagerHint", "secret"}});
}

bool PortalClipboard::settle(std::chrono::milliseconds limit, std::chrono::milliseconds quiet) {
    const auto start = Clock::now();
    const bool confirmed = pumpUntil([&] { return confirmed_ || !offer_; }, start + limit) && confirmed_;
    // A desktop that never says so is taken at its word that the offer went through: from now on another owner
    // it names has taken the clipboard.
    if (offer_) confirmed_ = true;
    auto last = Clock::now();
    int seen = transfers_;
    pumpUntil(
        [&] {
            if (transfers_ != seen) seen = transfers_, last = Clock::now();
            return Clock::now() - last >= quiet;
        },
        start + limit);
    return confirmed;
}

}  // namespace wl
