#pragma once
// A tray for the program under test: the StatusNotifierWatcher of a desktop's panel, served by the test
// on a private session bus. A program whose Qt finds it registers its tray icon here, and the test reads
// and clicks the icon's menu through the menu's own D-Bus interface, as a panel does.

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <xcb/xcb.h>

namespace testbus {

class TrayHost : public QObject {
    Q_OBJECT
public:
    // Serves the watcher on the bus at `address`; ok() tells whether it owns the watcher's name.
    explicit TrayHost(const std::string& address);
    ~TrayHost() override;

    bool ok() const { return ok_; }
    // The bus names of the tray icons registered so far (the senders' unique names).
    const QStringList& items() const { return items_; }

    struct MenuItem {
        int id = 0;
        QString label;  // empty for a separator
        bool enabled = true;
        bool separator = false;
        QString shortcut;  // the key the item shows, as the menu publishes it ("Control+q"); empty for none
    };
    // The top level of the registered icon's menu, in order; none when it cannot be read.
    std::optional<std::vector<MenuItem>> menu() const;
    // Clicks the item with this id, as a panel does; false when the icon did not take it.
    bool click(int id) const;
    // A left click on the icon itself, as a panel passes it on; false when the icon did not take it.
    bool activate() const;
    // The registered icon's largest picture, as the icon publishes it (ARGB); null when it has none.
    QImage icon() const;

    // Called over D-Bus by the program's tray icon.
    void registerItem(const QString& service, const QString& sender);

private:
    QDBusConnection bus_;
    bool ok_ = false;
    QStringList items_;
};

// The other kind of panel tray, XEmbed's notification area, as an X client of the test's: it owns the
// screen's _NET_SYSTEM_TRAY_S0 selection, announces itself to the root window as tray managers do, and
// records the icons that ask to dock.
class XEmbedTray {
public:
    explicit XEmbedTray(const std::string& display);
    ~XEmbedTray();
    XEmbedTray(const XEmbedTray&) = delete;
    XEmbedTray& operator=(const XEmbedTray&) = delete;

    bool ok() const { return ok_; }
    // Whether an icon has asked to dock (SYSTEM_TRAY_REQUEST_DOCK) so far.
    bool docked();

private:
    xcb_connection_t* c_ = nullptr;
    uint32_t window_ = 0, opcode_ = 0;
    bool ok_ = false, docked_ = false;
};

}  // namespace testbus
