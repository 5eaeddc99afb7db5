/*
 * Plays a desktop's tray to a program in two separate ways: a StatusNotifierWatcher on its own
 * D-Bus connection, and an owner of the XEmbed tray selection on an X display. A registration
 * reaches WatcherAdaptor over the bus, which passes the sender's bus name to TrayHost. The menu,
 * click, activate and icon calls then address the last name in that list and block until it
 * replies or five seconds pass; before a registration they return an empty result or false. The
 * ids click needs come from menu. XEmbedTray announces itself once when constructed, after which
 * docked must be polled.
 */
#include "TrayHost.h"

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>

#include <cstdlib>
#include <cstring>

#include <xcb/xcb.h>

namespace testbus {
namespace {

const char* const watcherService = "org.kde.StatusNotifierWatcher";
const char* const watcherPath = "/StatusNotifierWatcher";

}  // namespace

// The watcher's interface as panels serve it: a host is always there, and icons register themselves.
class WatcherAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registered)

public:
    // The host is also the QObject parent: that is how Qt finds the adaptor when the host is
    // exported, and it ties the adaptor's life to the host's, so host_ cannot dangle.
    explicit WatcherAdaptor(TrayHost* host) : QDBusAbstractAdaptor(host), host_(host) {}
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList registered() const { return host_->items(); }

public slots:
    // Qt fills in the trailing QDBusMessage itself, so D-Bus callers see a method with one string
    // argument. The message supplies the sender's unique bus name, which can be called back
    // whatever form the argument has.
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message) {
        host_->registerItem(service, message.service());
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& service);
    void StatusNotifierHostRegistered();

private:
    TrayHost* host_;
};

TrayHost::TrayHost(const std::string& address)
    : bus_(QDBusConnection::connectToBus(QString::fromStdString(address), QStringLiteral("quillet-test-tray"))) {
    new WatcherAdaptor(this);
    // The object is exported before the name is claimed, so a client that sees the name appear can
    // call the watcher at once. A failed step stops the chain and leaves ok_ false.
    ok_ = bus_.isConnected() && bus_.registerObject(watcherPath, this, QDBusConnection::ExportAdaptors) &&
          bus_.registerService(watcherService);
}

TrayHost::~TrayHost() {
    bus_.unregisterService(watcherService);
    bus_.unregisterObject(watcherPath);
    // Qt keeps connections by name and this name is fixed, so it has to be given up before a later
    // TrayHost can connect to another address. Two hosts alive together in one process would share
    // one connection.
    QDBusConnection::disconnectFromBus(QStringLiteral("quillet-test-tray"));
}

void TrayHost::registerItem(const QString&, const QString& sender) {
    // A sender that registers again keeps its old place: A, B, A leaves B last, and B is the one
    // the calls below address.
    if (!items_.contains(sender)) items_ << sender;
}

// An empty vector means the menu was read and shows no items, which differs from nullopt.
std::optional<std::vector<TrayHost::MenuItem>> TrayHost::menu() const {
    if (items_.isEmpty()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(items_.last(), QStringLiteral("/MenuBar"),
                                                       QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("GetLayout"));
    // Parent 0 is the menu's root, depth 1 asks for its direct children only, and the empty list
    // asks for every property.
    call << 0 << 1 << QStringList();
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return std::nullopt;

    // (uint revision, (int id, a{sv} properties, av children))
    const QDBusArgument layout = reply.arguments().at(1).value<QDBusArgument>();
    int rootId = 0;
    QVariantMap rootProperties;
    layout.beginStructure();
    // D-Bus arguments can only be read in the order of their signature, so the root's own values
    // are read to get to the children behind them.
    layout >> rootId >> rootProperties;
    std::vector<MenuItem> items;
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant wrapped;
        layout >> wrapped;
        const QDBusArgument child = wrapped.variant().value<QDBusArgument>();
        MenuItem item;
        QVariantMap properties;
        child.beginStructure();
        child >> item.id >> properties;
        // The child's own children are left unread; with depth 1 the layout does not go below this
        // level.
        child.endStructure();
        item.label = properties.value(QStringLiteral("label")).toString();
        // The menu protocol lets a program leave out properties that have their default value, so
        // a missing "enabled" or "visible" counts as true and a missing "type" as an ordinary
        // item.
        item.enabled = properties.value(QStringLiteral("enabled"), true).toBool();
        item.separator = properties.value(QStringLiteral("type")).toString() == QStringLiteral("separator");
        // aas: one list of key names per key of the sequence.
        if (properties.contains(QStringLiteral("shortcut"))) {
            const QDBusArgument keys = properties.value(QStringLiteral("shortcut")).value<QDBusArgument>();
            QStringList sequence;
            keys.beginArray();
            while (!keys.atEnd()) {
                QStringList names;
                keys >> names;
                // Keys pressed together are joined by a plus and successive steps by a space:
                // [["Control","k"],["Control","s"]] becomes "Control+k Control+s".
                sequence << names.join(QLatin1Char('+'));
            }
            keys.endArray();
            item.shortcut = sequence.join(QLatin1Char(' '));
        }
        // Hidden items are dropped, so an index in the result need not be the position in the
        // program's menu; use the id to click.
        if (properties.value(QStringLiteral("visible"), true).toBool()) items.push_back(item);
    }
    layout.endArray();
    layout.endStructure();
    return items;
}

bool TrayHost::click(int id) const {
    if (items_.isEmpty()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(items_.last(), QStringLiteral("/MenuBar"),
                                                       QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"));
    // Event takes int, string, variant and unsigned. The QDBusVariant wrapper makes the third
    // argument travel as a variant instead of a bare int, and 0u keeps the timestamp unsigned.
    call << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    return bus_.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

namespace {
uint32_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
    // The atom is created if the server does not have it yet; 0, which is no valid atom, stands
    // for a failed request.
    const uint32_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}
}  // namespace

XEmbedTray::XEmbedTray(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    // xcb_connect returns an object even when it fails, so c_ is kept for the destructor to
    // release and ok_ stays false.
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const uint32_t selection = atom(c_, "_NET_SYSTEM_TRAY_S0"), manager = atom(c_, "MANAGER");
    opcode_ = atom(c_, "_NET_SYSTEM_TRAY_OPCODE");
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(c_, window_, selection, XCB_CURRENT_TIME);
    // Setting a selection owner brings no reply, so the owner is asked for afterwards to learn
    // whether the claim held.
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection), nullptr);
    ok_ = owner && owner->owner == window_;
    std::free(owner);
    // The announcement clients that wait for a tray listen to.
    xcb_client_message_event_t event = {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = screen->root;
    event.type = manager;
    event.data.data32[0] = XCB_CURRENT_TIME;
    event.data.data32[1] = selection;
    event.data.data32[2] = window_;
    xcb_send_event(c_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY, reinterpret_cast<const char*>(&event));
    // xcb buffers requests; without the flush the announcement could stay in this process.
    xcb_flush(c_);
}

XEmbedTray::~XEmbedTray() {
    // Closing the connection also makes the server destroy the window and give up the selection.
    if (c_) xcb_disconnect(c_);
}

bool XEmbedTray::docked() {
    while (xcb_generic_event_t* e = xcb_poll_for_event(c_)) {
        // The server sets the top bit on events that come from SendEvent, as dock requests do: 161
        // & 0x7f gives 33, a client message.
        if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
            if (m->type == opcode_ && m->data.data32[1] == 0) docked_ = true;  // SYSTEM_TRAY_REQUEST_DOCK
        }
        std::free(e);
    }
    // The answer is sticky: the events are consumed here, but a dock request seen once is
    // remembered for later calls.
    return docked_;
}

bool TrayHost::activate() const {
    if (items_.isEmpty()) return false;
    QDBusMessage call = QDBusMessage::createMethodCall(items_.last(), QStringLiteral("/StatusNotifierItem"),
                                                       QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Activate"));
    call << 0 << 0;
    return bus_.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

QImage TrayHost::icon() const {
    if (items_.isEmpty()) return {};
    QDBusMessage call = QDBusMessage::createMethodCall(items_.last(), QStringLiteral("/StatusNotifierItem"),
                                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.kde.StatusNotifierItem") << QStringLiteral("IconPixmap");
    const QDBusMessage reply = bus_.call(call, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
    // a(iiay): width, height and the pixels as ARGB32 in network byte order.
    const QDBusArgument pixmaps = reply.arguments().at(0).value<QDBusVariant>().variant().value<QDBusArgument>();
    QImage best;
    pixmaps.beginArray();
    while (!pixmaps.atEnd()) {
        int width = 0, height = 0;
        QByteArray bytes;
        pixmaps.beginStructure();
        pixmaps >> width >> height >> bytes;
        pixmaps.endStructure();
        // Only a wider picture replaces the best so far, and its data must fit its size exactly:
        // 22 by 22 needs 1936 bytes. This check keeps the pixel loop inside the buffer.
        if (width <= best.width() || bytes.size() != qsizetype(width) * height * 4) continue;
        QImage image(width, height, QImage::Format_ARGB32);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                // Reading single bytes in the order A, R, G, B gives the same colours on any host
                // byte order. At width 22, pixel x=2, y=1 starts at byte (22 + 2) * 4 = 96.
                const auto* p = reinterpret_cast<const uchar*>(bytes.constData()) + (qsizetype(y) * width + x) * 4;
                image.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
            }
        best = image;
    }
    pixmaps.endArray();
    return best;
}

}  // namespace testbus

#include "TrayHost.moc"
