#pragma once
// The desktop portal's settings interface (org.freedesktop.portal.Settings at
// /org/freedesktop/portal/desktop), served by a test on a bus of its choice: it answers Read for the
// colour scheme the test sets, and setScheme() announces a change as the portal does.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>

namespace testbus {

class SettingsPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // 1 prefers dark, 2 light, 0 says nothing.
    explicit SettingsPortal(uint scheme = 1) : scheme_(scheme) {}

    // Takes the portal's name and object on `bus`; false when another owner has them.
    bool serve(QDBusConnection bus);
    // Changes the answer and sends SettingChanged.
    bool setScheme(uint scheme);
    uint scheme() const { return scheme_; }

public slots:
    QDBusVariant Read(const QString& ns, const QString& key);

private:
    uint scheme_;
    QDBusConnection bus_{QString()};
};

}  // namespace testbus
