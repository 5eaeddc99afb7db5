/*
 * Answers colour-scheme queries over D-Bus and announces changes, both from one stored number.
 * serve() keeps the connection that setScheme() later sends on, so it has to come first.
 */
#include "Support/SettingsPortal.h"

#include <QDBusMessage>

namespace testbus {
namespace {
const char* const path = "/org/freedesktop/portal/desktop";
const char* const interface = "org.freedesktop.portal.Settings";
}  // namespace

bool SettingsPortal::serve(QDBusConnection bus) {
    bus_ = bus;
    // The object goes up before the name, so a program that sees the name appear finds the object
    // already there.
    return bus_.registerObject(path, this, QDBusConnection::ExportAllSlots) &&
           bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

bool SettingsPortal::setScheme(uint scheme) {
    scheme_ = scheme;
    QDBusMessage signal = QDBusMessage::createSignal(path, interface, QStringLiteral("SettingChanged"));
    signal << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
           << QVariant::fromValue(QDBusVariant(scheme));
    return bus_.send(signal);
}

QDBusVariant SettingsPortal::Read(const QString& ns, const QString& key) {
    // The portal wraps the value in a second variant.
    if (ns == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
        return QDBusVariant(QVariant::fromValue(QDBusVariant(scheme_)));
    // Any other setting gets an empty string in a single variant, not a D-Bus error.
    return QDBusVariant(QString());
}

}  // namespace testbus
