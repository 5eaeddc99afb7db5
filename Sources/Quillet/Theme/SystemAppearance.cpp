/*
 * Turns the desktop portal's colour-scheme answer into one dark flag and signals when that flag
 * flips. start() sends an asynchronous Read, whose handler also subscribes to SettingChanged; the
 * reply and the later signals both pass through schemeIsDark() and end in set(), which writes the
 * flag. Without a connected bus nothing is sent and the flag stays false.
 */
#include "Quillet/Theme/SystemAppearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMetaType>

namespace {
const char* const service = "org.freedesktop.portal.Desktop";
const char* const path = "/org/freedesktop/portal/desktop";
const char* const interface = "org.freedesktop.portal.Settings";
const char* const appearanceNamespace = "org.freedesktop.appearance";
const char* const schemeKey = "color-scheme";
}  // namespace

SystemAppearance& SystemAppearance::shared() {
    static SystemAppearance* instance = new SystemAppearance;  // lives as long as the process
    return *instance;
}

SystemAppearance::SystemAppearance(QObject* parent) : QObject(parent) {}

std::optional<bool> SystemAppearance::schemeIsDark(const QVariant& value) {
    QVariant v = value;
    // Read() answers a variant holding the value; older portals wrap it once more.
    for (int depth = 0; depth < 4 && v.metaType() == QMetaType::fromType<QDBusVariant>(); ++depth)
        v = v.value<QDBusVariant>().variant();
    // The type is tested before converting because toUInt() would also take a string: an unsigned
    // 1 gives true, 2 gives false, the string "1" gives nullopt.
    const int type = v.metaType().id();
    if (type != QMetaType::UInt && type != QMetaType::Int) return std::nullopt;
    return v.toUInt() == 1;
}

void SystemAppearance::start(const QDBusConnection& bus) {
    // An unconnected bus leaves started_ false, so a later call can still succeed.
    if (started_ || !bus.isConnected()) return;
    started_ = true;
    QDBusConnection connection = bus;
    QDBusMessage read = QDBusMessage::createMethodCall(service, path, interface, "Read");
    read << QString::fromLatin1(appearanceNamespace) << QString::fromLatin1(schemeKey);
    // After 2000 ms a silent portal counts as an error reply, which still runs the handler and so
    // still subscribes.
    auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(read, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, connection](QDBusPendingCallWatcher* w) mutable {
        w->deleteLater();
        // Subscribe only now: on a connection still being set up the subscription can be dropped silently.
        connection.connect(service, path, interface, "SettingChanged", this,
                           SLOT(settingChanged(QString,QString,QDBusVariant)));
        QDBusPendingReply<QDBusVariant> reply = *w;
        if (reply.isError()) return;  // no portal: stay light
        if (auto dark = schemeIsDark(QVariant::fromValue(reply.value()))) set(*dark);
    });
}

void SystemAppearance::settingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
    // A colour-scheme change that carries no integer counts as light, whereas such a first reply
    // leaves the flag alone.
    if (ns != QLatin1String(appearanceNamespace) || key != QLatin1String(schemeKey)) return;
    set(schemeIsDark(QVariant::fromValue(value)).value_or(false));
}

void SystemAppearance::set(bool dark) {
    if (dark == dark_) return;
    dark_ = dark;
    emit changed();
}
