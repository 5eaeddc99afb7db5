/*
 * Answers live tests' questions about a window on an X display in two ways: by running xwininfo
 * and reading its text, and by asking the server through a short-lived XCB connection. A window is
 * first found by title, and the id that gives is what the other queries take. These keep no state
 * between calls, so a test can poll them while the window changes. The picture half works on plain
 * images: regionContrast picks a background by counting colours, and both differingShare and
 * changeContrast rest on that choice.
 */
#include "LiveWindow.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>

#include <xcb/xcb.h>

#include "Support/HangBound.h"

namespace live {
namespace {

// Blocks until the tool exits or the hang bound passes. A tool that failed to start leaves empty
// text, which the callers' patterns don't match, so failure reads as "no such window".
QString xwininfo(const std::string& display, const QStringList& args) {
    QProcess p;
    p.start("xwininfo", QStringList{"-display", QString::fromStdString(display)} + args);
    p.waitForFinished(testwait::kHangBoundMs);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// -1 stands for a missing field, but it is also a possible X or Y, so geometry judges by width and
// height instead.
int field(const QString& text, const QString& name) {
    const auto m = QRegularExpression(name + QStringLiteral(":\\s+(-?\\d+)")).match(text);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

}  // namespace

std::optional<unsigned long> windowNamed(const std::string& display, const std::string& title) {
    const QString info = xwininfo(display, {"-name", QString::fromStdString(title)});
    const auto m = QRegularExpression(QStringLiteral("Window id: (0x[0-9a-f]+)")).match(info);
    if (!m.hasMatch()) return std::nullopt;
    bool ok = false;
    const unsigned long id = m.captured(1).toULong(&ok, 16);
    return ok ? std::optional(id) : std::nullopt;
}

std::optional<QRect> geometry(const std::string& display, unsigned long window) {
    const QString info = xwininfo(display, {"-id", QString::number(window)});
    const QRect r(field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y"), field(info, "Width"),
                  field(info, "Height"));
    // A window that is unmapped, or has an unmapped ancestor, is not IsViewable and so has no
    // geometry here, even though xwininfo still prints its numbers.
    if (r.width() <= 0 || r.height() <= 0 || !info.contains("IsViewable")) return std::nullopt;
    return r;
}

std::vector<QImage> icons(const std::string& display, unsigned long window) {
    std::vector<QImage> out;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return out;
    }
    const char name[] = "_NET_WM_ICON";
    // The 1 asks for the atom only if it already exists: when no client has ever named it, no
    // window can have the property, and the atom comes back as 0. The size leaves out the string's
    // closing NUL.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, sizeof name - 1, name), nullptr);
    if (atom && atom->atom) {
        // Width, height, then width × height ARGB pixels (not premultiplied), one picture after another.
        xcb_get_property_reply_t* p = xcb_get_property_reply(
            c, xcb_get_property(c, 0, xcb_window_t(window), atom->atom, XCB_ATOM_CARDINAL, 0, 1u << 22), nullptr);
        // A window without the property gives a reply with format 0, so this test also covers "no
        // icon".
        if (p && p->format == 32) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(p));
            // The length is in bytes; the pictures are counted in 32-bit words.
            const std::size_t n = std::size_t(xcb_get_property_value_length(p)) / 4;
            for (std::size_t at = 0; at + 2 <= n;) {
                const uint32_t w = v[at], h = v[at + 1];
                // The side limits come before the product, and the product is checked against the
                // words left, so no read passes the end. A 16 × 16 picture takes 2 + 256 words, so
                // the next starts at word 258. A malformed header ends the list but keeps the
                // pictures before it.
                if (w == 0 || h == 0 || w > 1024 || h > 1024 || at + 2 + std::size_t(w) * h > n) break;
                QImage image(int(w), int(h), QImage::Format_ARGB32);
                for (uint32_t y = 0; y < h; ++y)
                    for (uint32_t x = 0; x < w; ++x) image.setPixel(int(x), int(y), v[at + 2 + y * w + x]);
                out.push_back(image);
                at += 2 + std::size_t(w) * h;
            }
        }
        std::free(p);
    }
    std::free(atom);
    xcb_disconnect(c);
    return out;
}

namespace {

// One connection to the display for one question.
struct Connection {
    // xcb_connect returns an object even when it fails, so the destructor can disconnect in either
    // case. Check ok() before root(), which reads setup data that a failed connection doesn't
    // have.
    explicit Connection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {}
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return !xcb_connection_has_error(c); }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
    xcb_atom_t atom(const char* name) const {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
        std::free(r);
        return a;
    }
    // Empty when the property is missing, has another type or isn't made of 32-bit items; at most
    // 1024 items are read.
    std::vector<uint32_t> property(xcb_window_t window, const char* name, xcb_atom_t type) const {
        std::vector<uint32_t> values;
        xcb_get_property_reply_t* p =
            xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom(name), type, 0, 1024), nullptr);
        if (p && p->format == 32) {
            const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(p));
            values.assign(v, v + xcb_get_property_value_length(p) / 4);
        }
        std::free(p);
        return values;
    }
    // A client message to the root window, as the window manager's protocols take them.
    bool tellWindowManager(xcb_window_t window, const char* type, std::initializer_list<uint32_t> data) const {
        // Zeroed first, so data words the caller doesn't give go out as 0. There is room for five.
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom(type);
        std::copy(data.begin(), data.end(), event.data.data32);
        // The message goes to the root window with the masks a window manager listens on; sent to
        // the window itself it would not reach the manager.
        xcb_send_event(c, 0, root(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
        // The flush must come before the connection closes, or the queued event could be lost.
        // True means it was sent, not that the window manager acted on it; shown() tells that.
        return xcb_flush(c) > 0;
    }
    xcb_connection_t* c;
};

}  // namespace

Shown shown(const std::string& display, unsigned long window) {
    Shown s;
    const Connection x(display);
    if (!x.ok()) return s;
    // No reply comes for a window that is gone, which leaves mapped false.
    if (xcb_get_window_attributes_reply_t* a =
            xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, xcb_window_t(window)), nullptr)) {
        s.mapped = a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
    }
    const xcb_atom_t hidden = x.atom("_NET_WM_STATE_HIDDEN");
    for (const uint32_t state : x.property(xcb_window_t(window), "_NET_WM_STATE", XCB_ATOM_ATOM))
        s.hidden = s.hidden || state == hidden;
    const std::vector<uint32_t> active = x.property(x.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
    s.active = !active.empty() && active.front() == window;
    return s;
}

bool minimise(const std::string& display, unsigned long window) {
    constexpr uint32_t iconic = 3;  // ICCCM's IconicState
    const Connection x(display);
    return x.ok() && x.tellWindowManager(xcb_window_t(window), "WM_CHANGE_STATE", {iconic});
}

// Needs a running QGuiApplication for the screen. Window 0 means the whole screen, so `area` is in
// screen coordinates, as geometry gives them.
QImage grabScreen(QRect area) {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage().convertToFormat(
        QImage::Format_RGB32);
}

double differingShare(const QImage& a, const QImage& b, int tolerance) {
    if (a.size() != b.size() || a.isNull()) return 1;
    const QImage x = a.convertToFormat(QImage::Format_RGB32), y = b.convertToFormat(QImage::Format_RGB32);
    const QRgb background = regionContrast(y, y.rect()).background;
    // The largest difference in one channel, not their sum: (10, 20, 30) against (10, 70, 30) is
    // 50, over the default tolerance of 40.
    const auto distance = [](QRgb p, QRgb q) {
        return std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
    };
    long content = 0, differing = 0;
    for (int row = 0; row < x.height(); ++row) {
        const auto* p = reinterpret_cast<const QRgb*>(x.constScanLine(row));
        const auto* q = reinterpret_cast<const QRgb*>(y.constScanLine(row));
        for (int col = 0; col < x.width(); ++col) {
            // Pixels that are background in both pictures are left out, or a mostly empty window
            // would hide a fault: 50 wrong pixels among 200 with content give 0.25, where over a
            // 100 × 100 picture they would give 0.005.
            if (distance(p[col], background) <= tolerance && distance(q[col], background) <= tolerance) continue;
            ++content;
            if (distance(p[col], q[col]) > tolerance) ++differing;
        }
    }
    // Two pictures with nothing but background are equal, and the test avoids dividing by zero.
    return content ? double(differing) / double(content) : 0.0;
}

// The order of the colours doesn't matter. Black and white give 1.05 / 0.05 = 21, and equal
// colours give 1.
double contrast(QRgb a, QRgb b) {
    const auto luminance = [](QRgb c) {
        const auto channel = [](int v) {
            const double s = v / 255.0;
            return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

RegionContrast regionContrast(const QImage& image, QRect area) {
    // An area wholly outside the picture becomes empty, so nothing is counted and the defaults
    // (contrast 1) are returned.
    area &= image.rect();
    std::map<QRgb, int> counts;
    // Alpha is forced to opaque so that one colour stored with different alphas is counted once.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y) | 0xff000000u];
    RegionContrast r;
    if (counts.empty()) return r;
    // On a tie the lowest colour value wins, as the map is in ascending order and the first
    // maximum is taken.
    r.background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    for (const auto& [colour, n] : counts) r.best = std::max(r.best, contrast(colour, r.background));
    return r;
}

RegionContrast changeContrast(const QImage& shown, const QImage& other) {
    RegionContrast r;
    if (shown.size() != other.size()) return r;
    QRect changed;
    for (int y = 0; y < shown.height(); ++y)
        for (int x = 0; x < shown.width(); ++x)
            if ((shown.pixel(x, y) & 0xffffff) != (other.pixel(x, y) & 0xffffff)) changed |= QRect(x, y, 1, 1);
    if (changed.isEmpty()) return r;
    // The 4-pixel margin brings in surroundings, so that the background outweighs the strokes of
    // tightly bounded text. regionContrast clips it at the picture's edge: a 10 × 10 change in the
    // top left corner is judged over 14 × 14.
    r.background = regionContrast(shown, changed.adjusted(-4, -4, 4, 4)).background;
    // The rectangle may also hold unchanged content with a stronger contrast, so each pixel is
    // tested for change again before it counts.
    for (int y = changed.top(); y <= changed.bottom(); ++y)
        for (int x = changed.left(); x <= changed.right(); ++x)
            if ((shown.pixel(x, y) & 0xffffff) != (other.pixel(x, y) & 0xffffff))
                r.best = std::max(r.best, contrast(shown.pixel(x, y), r.background));
    return r;
}

}  // namespace live
