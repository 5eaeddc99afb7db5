#pragma once
// The tray icon, shown as soon as the desktop has a place for it, whenever that place comes: a
// StatusNotifier host on the session bus (KDE, most panels, GNOME with the AppIndicator extension) or an
// XEmbed tray manager on the X screen. Started before the panel (the login case), the icon appears when
// the panel does.
//
// Qt chooses its tray backend once, when the first tray icon is made, from what is there at that moment;
// so the icon is made only once a host is present, and from then on Qt follows that host's restarts.

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

class QMenu;
class QSystemTrayIcon;

class Tray : public QObject {
    Q_OBJECT
public:
    Tray(QIcon icon, QString toolTip, QMenu* menu, QObject* parent = nullptr);

    // Starts watching the session bus and the X screen for a host.
    void start();
    // Whether the icon is on a panel now.
    bool shown() const { return icon_ != nullptr; }

signals:
    void appeared();
    // A left click or a double click on the icon: the desktops' way to open a program's window. The menu
    // opens on a right click.
    void activated();

private slots:
    void check();

private:
    void show();

    QIcon image_;
    QString toolTip_;
    QPointer<QMenu> menu_;
    QSystemTrayIcon* icon_ = nullptr;
    QTimer poll_;  // an XEmbed tray manager announces itself to no one we can listen to cheaply
    bool asking_ = false;
};
