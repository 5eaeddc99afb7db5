/*
 * Waits for a place to show the tray icon and creates the icon once. Signals from the session bus
 * and a timer all lead to check(), which looks for an X11 tray manager first and otherwise asks
 * the bus without blocking. Either answer ends in show(), which stops the timer.
 */
#include "Quillet/main/Tray.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QMenu>
#include <QSystemTrayIcon>

#include "Platform/X11/X11Desktop.h"

namespace {
const char* const watcherService = "org.kde.StatusNotifierWatcher";
const char* const watcherPath = "/StatusNotifierWatcher";
// Both the time between polls and the longest wait for the bus to reply.
constexpr int pollMs = 2000;
}  // namespace

Tray::Tray(QIcon icon, QString toolTip, QMenu* menu, QObject* parent)
    : QObject(parent), image_(std::move(icon)), toolTip_(std::move(toolTip)), menu_(menu) {
    poll_.setInterval(pollMs);
    connect(&poll_, &QTimer::timeout, this, &Tray::check);
}

void Tray::start() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        auto* watcher = new QDBusServiceWatcher(QString::fromLatin1(watcherService), bus,
                                                QDBusServiceWatcher::WatchForRegistration, this);
        connect(watcher, &QDBusServiceWatcher::serviceRegistered, this, &Tray::check);
        // A watcher may come up before the panel that shows its icons registers as its host.
        bus.connect(QString::fromLatin1(watcherService), QString::fromLatin1(watcherPath),
                    QString::fromLatin1(watcherService), QStringLiteral("StatusNotifierHostRegistered"), this,
                    SLOT(check()));
    }
    // Started before the first check: if a host is already there, show() stops the timer, which
    // would otherwise be started after it.
    poll_.start();
    check();
}

void Tray::check() {
    if (icon_) return;
    if (x11::X11Desktop::shared().trayManagerPresent()) {
        show();
        return;
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    // One question at a time; a trigger that comes meanwhile is dropped, and the timer asks again.
    if (asking_ || !bus.isConnected()) return;
    // Qt's StatusNotifier icon registers only where the watcher says a host shows icons.
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(watcherService), QString::fromLatin1(watcherPath),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QString::fromLatin1(watcherService) << QStringLiteral("IsStatusNotifierHostRegistered");
    asking_ = true;
    auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(get, pollMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
        call->deleteLater();
        asking_ = false;
        const QDBusPendingReply<QDBusVariant> reply = *call;
        // An error, such as no watcher on the bus or a timeout, counts as no host yet.
        if (!reply.isError() && reply.value().variant().toBool()) show();
    });
}

void Tray::show() {
    // Needed although check() tests it too: a bus reply can arrive after the X11 path has made the
    // icon.
    if (icon_) return;
    poll_.stop();
    icon_ = new QSystemTrayIcon(image_, this);
    icon_->setToolTip(toolTip_);
    // Null when no menu was given or it has been deleted since.
    if (menu_) icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) emit activated();
    });
    icon_->show();
    emit appeared();
}
