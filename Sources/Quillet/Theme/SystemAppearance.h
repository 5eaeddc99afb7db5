#pragma once
// The desktop's colour scheme, read from the desktop portal over the session bus:
// org.freedesktop.portal.Settings, namespace "org.freedesktop.appearance", key "color-scheme", where 1 means
// dark (0 is "no preference" and 2 light). No bus, no portal or any other answer means light.
//
// Nothing touches the bus until start(); the read is asynchronous, so start-up never waits for a portal.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <optional>

class QVariant;

class SystemAppearance : public QObject {
    Q_OBJECT
public:
    // The one instance the theme follows.
    static SystemAppearance& shared();

    explicit SystemAppearance(QObject* parent = nullptr);

    bool isDark() const { return dark_; }

    // Reads the scheme once and follows its changes, on `bus` (the session bus by default).
    void start(const QDBusConnection& bus = QDBusConnection::sessionBus());

    // The portal's answer, possibly wrapped in D-Bus variants, as dark (true) or not; nullopt when it is no
    // colour scheme at all.
    static std::optional<bool> schemeIsDark(const QVariant& value);

signals:
    void changed();

private slots:
    void settingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

private:
    void set(bool dark);
    bool dark_ = false;
    bool started_ = false;
};
