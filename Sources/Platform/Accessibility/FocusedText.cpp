#include "Platform/Accessibility/FocusedText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

// The protocol's names and enumerations only; libatspi itself is not used (see Reader).
#include <atspi/atspi-constants.h>

namespace accessibility {
namespace {

using Clock = std::chrono::steady_clock;

// Each D-Bus call gives up after this long, a whole search (connecting included) after kSearchTime. An
// application on a busy desktop answers a call within tens of milliseconds, now and then a few hundred:
// a second leaves it room, and an application that never answers costs one call's wait.
constexpr auto kCallTimeout = std::chrono::milliseconds(1000);
constexpr auto kSearchTime = std::chrono::milliseconds(2500);
// Bounds on one search of the desktop's tree.
constexpr int kNodeBudget = 4000;
constexpr int kMaxDepth = 48;

// The session bus's address, without D-Bus's autolaunch (which would start a bus of its own).
std::string sessionBusAddress() {
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
    if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
        struct stat st {};
        const std::string bus = std::string(dir) + "/bus";
        if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return "unix:path=" + bus;
    }
    return {};
}

// Owns one reference of a GObject or a GVariant.
struct ObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// One accessible object: the bus name of its application and its object path.
struct Node {
    std::string name, path;
};

// One search: its deadline and how many objects it may still visit.
struct Search {
    Clock::time_point deadline;
    int budget = kNodeBudget;
    bool over() const { return budget < 0 || Clock::now() >= deadline; }
    // What one call may wait: at most `limit`, and never past the deadline.
    int callTimeoutMs(std::chrono::milliseconds limit) const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        return int(std::clamp(left, std::chrono::milliseconds(1), limit).count());
    }
};

// A method call with a bounded wait (at most `limit`); nothing when it failed, timed out or answered another
// type. Only with `activate` may the bus start a service to answer it.
Variant call(GDBusConnection* bus, const Search& s, const Node& node, const char* interface, const char* method,
             GVariant* args, const char* replyType, std::chrono::milliseconds limit = kCallTimeout,
             bool activate = false) {
    if (s.over()) {
        if (args) g_variant_unref(g_variant_ref_sink(args));
        return nullptr;
    }
    GError* e = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, node.name.c_str(), node.path.c_str(), interface, method, args,
                                                  G_VARIANT_TYPE(replyType),
                                                  activate ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                  s.callTimeoutMs(limit), nullptr, &e);
    if (e) g_error_free(e);
    return Variant(reply);
}

// A property of an object, unboxed; nothing when it could not be read or has another type.
Variant property(GDBusConnection* bus, const Search& s, const Node& node, const char* interface, const char* name,
                 const char* type) {
    Variant boxed = call(bus, s, node, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, name),
                         "(v)");
    if (!boxed) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(boxed.get(), "(v)", &value);
    Variant owned(value);
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE(type))) return nullptr;
    return owned;
}

// The object's children, as (bus name, path) pairs. The pairs come from another application: a name or path
// that D-Bus would refuse is skipped here, since GDBus takes it as a programming error of ours.
std::vector<Node> children(GDBusConnection* bus, const Search& s, const Node& node) {
    std::vector<Node> out;
    Variant reply = call(bus, s, node, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetChildren", nullptr, "(a(so))");
    if (!reply) return out;
    GVariantIter* it = nullptr;
    g_variant_get(reply.get(), "(a(so))", &it);
    const gchar* name = nullptr;
    const gchar* path = nullptr;
    while (g_variant_iter_next(it, "(&s&o)", &name, &path))
        if (g_dbus_is_name(name) && g_variant_is_object_path(path) && std::string(path) != ATSPI_DBUS_PATH_NULL)
            out.push_back({name, path});
    g_variant_iter_free(it);
    return out;
}

struct States {
    std::vector<uint32_t> words;
    bool has(AtspiStateType state) const {
        const auto i = size_t(state) / 32;
        return i < words.size() && (words[i] >> (unsigned(state) % 32) & 1u);
    }
};

std::optional<States> states(GDBusConnection* bus, const Search& s, const Node& node) {
    Variant reply = call(bus, s, node, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetState", nullptr, "(au)");
    if (!reply) return std::nullopt;
    States out;
    GVariantIter* it = nullptr;
    g_variant_get(reply.get(), "(au)", &it);
    guint32 word = 0;
    while (g_variant_iter_next(it, "u", &word)) out.words.push_back(word);
    g_variant_iter_free(it);
    return out;
}

// The focused descendant of `node`. Hidden subtrees and the children of containers that manage their
// descendants (tables, long lists) are not entered; below the application, windows are entered only when
// active (unless `anyWindow`).
std::optional<Node> findFocused(GDBusConnection* bus, const Node& node, int depth, Search& s, bool anyWindow) {
    if (--s.budget < 0 || s.over() || depth > kMaxDepth) return std::nullopt;
    if (depth > 0) {
        const auto st = states(bus, s, node);
        if (!st || st->has(ATSPI_STATE_DEFUNCT)) return std::nullopt;
        if (st->has(ATSPI_STATE_FOCUSED)) return node;
        if (!st->has(ATSPI_STATE_SHOWING) || st->has(ATSPI_STATE_MANAGES_DESCENDANTS)) return std::nullopt;
        if (depth == 1 && !anyWindow && !st->has(ATSPI_STATE_ACTIVE)) return std::nullopt;
    }
    for (const Node& child : children(bus, s, node)) {
        if (auto found = findFocused(bus, child, depth + 1, s, anyWindow)) return found;
        if (s.over()) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<int32_t> intReply(const Variant& v) {
    if (!v) return std::nullopt;
    gint32 i = 0;
    g_variant_get(v.get(), "(i)", &i);
    return i;
}

std::optional<FocusedText> describe(GDBusConnection* bus, const Search& s, const Node& node) {
    Variant role = call(bus, s, node, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRole", nullptr, "(u)");
    if (!role) return std::nullopt;
    guint32 r = 0;
    g_variant_get(role.get(), "(u)", &r);
    FocusedText out;
    out.password = r == ATSPI_ROLE_PASSWORD_TEXT;
    const auto partial = [&]() { return out.password ? std::optional(out) : std::nullopt; };

    Variant count = property(bus, s, node, ATSPI_DBUS_INTERFACE_TEXT, "CharacterCount", "i");
    if (!count) return partial();  // no text interface
    out.characterCount = g_variant_get_int32(count.get());

    const auto selections = intReply(call(bus, s, node, ATSPI_DBUS_INTERFACE_TEXT, "GetNSelections", nullptr, "(i)"));
    if (!selections) return std::nullopt;
    if (*selections > 0) {
        Variant range = call(bus, s, node, ATSPI_DBUS_INTERFACE_TEXT, "GetSelection", g_variant_new("(i)", 0), "(ii)");
        if (!range) return std::nullopt;
        gint32 start = 0, end = 0;
        g_variant_get(range.get(), "(ii)", &start, &end);
        out.location = std::min(start, end);
    } else {
        Variant caret = property(bus, s, node, ATSPI_DBUS_INTERFACE_TEXT, "CaretOffset", "i");
        if (!caret) return std::nullopt;
        out.location = g_variant_get_int32(caret.get());
    }
    if (out.location > 0 && out.location <= out.characterCount) {
        Variant before = call(bus, s, node, ATSPI_DBUS_INTERFACE_TEXT, "GetText",
                              g_variant_new("(ii)", gint32(out.location - 1), gint32(out.location)), "(s)");
        if (!before) return std::nullopt;
        const gchar* text = nullptr;
        g_variant_get(before.get(), "(&s)", &text);
        const gunichar c = g_utf8_get_char_validated(text, -1);
        if (c != gunichar(-1) && c != gunichar(-2) && c != 0) out.previous = char32_t(c);
    }
    return out;
}

// Reads the focused element over the AT-SPI D-Bus protocol, on one thread of its own, with connections of
// its own. libatspi is not used: it attaches the direct connections it opens to each application to the
// process's default GLib main context, which Qt's event loop dispatches on the GUI thread, so two threads
// would drive one connection and deadlock. Here every connection is private to this thread, created on
// its own main context, and every call and connection attempt has a deadline.
class Reader {
public:
    enum class Kind { focus, connect, window };

    std::optional<FocusedText> ask(std::chrono::milliseconds timeout, std::optional<int32_t> preferPid,
                                   Kind kind = Kind::focus) {
        auto q = std::make_shared<Query>();
        q->preferPid = preferPid;
        q->kind = kind;
        return post(q, timeout) ? q->result : std::nullopt;
    }
    std::optional<ActiveWindow> askWindow(std::chrono::milliseconds timeout) {
        auto q = std::make_shared<Query>();
        q->kind = Kind::window;
        return post(q, timeout) ? q->window : std::nullopt;
    }

private:
    struct Query {
        std::optional<int32_t> preferPid;
        Kind kind = Kind::focus;
        std::optional<FocusedText> result;
        std::optional<ActiveWindow> window;
        bool done = false;
    };

    // Hands the query to the thread; true once it is answered within `timeout`.
    bool post(const std::shared_ptr<Query>& q, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // An earlier search may still be waiting for an application: it ends by its own deadline, and this
        // one starts then, if that is within the caller's wait.
        const auto until = Clock::now() + timeout;
        if (!changed_.wait_until(lock, until, [&] { return !busy_; })) return false;
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        pending_ = q;
        busy_ = true;
        changed_.notify_all();
        return changed_.wait_until(lock, until, [&] { return q->done; });
    }

    void run() {
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
        for (;;) {
            std::shared_ptr<Query> q;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return pending_ != nullptr; });
                q = std::move(pending_);
            }
            Search s;
            s.deadline = Clock::now() + kSearchTime;
            std::optional<FocusedText> r;
            std::optional<ActiveWindow> w;
            if (q->kind == Kind::connect) accessibilityBus(s);
            else if (q->kind == Kind::window) w = searchWindow(s);
            else r = search(s, q->preferPid);
            {
                std::lock_guard lock(mutex_);
                q->result = r;
                q->window = w;
                q->done = true;
                busy_ = false;
            }
            changed_.notify_all();
        }
    }

    // A private connection to a message bus, made on this thread's context, within the search's deadline.
    Connection open(const std::string& address, const Search& s) {
        // Shared with the callback, which may come after we gave up waiting (then it drops the connection).
        struct Attempt {
            GDBusConnection* connection = nullptr;
            bool done = false, abandoned = false;
        };
        auto* attempt = new std::shared_ptr<Attempt>(std::make_shared<Attempt>());
        const std::shared_ptr<Attempt> mine = *attempt;
        GCancellable* cancel = g_cancellable_new();
        const auto flags = GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        g_dbus_connection_new_for_address(
            address.c_str(), flags, nullptr, cancel,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* a = static_cast<std::shared_ptr<Attempt>*>(data);
                GDBusConnection* c = g_dbus_connection_new_for_address_finish(result, nullptr);
                if ((*a)->abandoned) {
                    if (c) g_object_unref(c);
                } else {
                    (*a)->connection = c;
                }
                (*a)->done = true;
                delete a;
            },
            attempt);
        // Past the deadline the attempt is cancelled; should it still not end, it is left behind.
        const auto cutoff = s.deadline + kCallTimeout;
        while (!mine->done && Clock::now() < cutoff) {
            if (Clock::now() >= s.deadline) g_cancellable_cancel(cancel);
            if (!g_main_context_iteration(context_, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        g_cancellable_cancel(cancel);
        g_object_unref(cancel);
        mine->abandoned = !mine->done;
        return Connection(mine->connection);
    }

    // The accessibility bus, connected on first use and again after it closed.
    GDBusConnection* accessibilityBus(const Search& s) {
        if (a11y_ && !g_dbus_connection_is_closed(a11y_.get())) return a11y_.get();
        a11y_.reset();
        std::string address;
        if (const char* a = std::getenv("AT_SPI_BUS_ADDRESS"); a && *a) {
            address = a;
        } else {
            const std::string session = sessionBusAddress();
            if (session.empty()) return nullptr;
            Connection bus = open(session, s);
            if (!bus) return nullptr;
            // Starts the accessibility bus's launcher if it is not running yet, as a screen reader would.
            // Starting it may take longer than an application's answer: this call may use the whole search time.
            Variant reply = call(bus.get(), s, {"org.a11y.Bus", "/org/a11y/bus"}, "org.a11y.Bus", "GetAddress", nullptr,
                                 "(s)", kSearchTime, true);
            g_dbus_connection_close(bus.get(), nullptr, nullptr, nullptr);
            if (!reply) return nullptr;
            const gchar* given = nullptr;
            g_variant_get(reply.get(), "(&s)", &given);
            address = given;
        }
        if (address.empty()) return nullptr;
        a11y_ = open(address, s);
        return a11y_.get();
    }

    // The applications on the bus with their processes, our own left out.
    std::vector<std::pair<Node, guint32>> applications(GDBusConnection* bus, Search& s) {
        const Node desktop{ATSPI_DBUS_NAME_REGISTRY, ATSPI_DBUS_PATH_ROOT};
        const auto self = guint32(::getpid());
        std::vector<std::pair<Node, guint32>> out;
        for (Node& app : children(bus, s, desktop)) {
            Variant pid = call(bus, s, {"org.freedesktop.DBus", "/org/freedesktop/DBus"}, "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", g_variant_new("(s)", app.name.c_str()), "(u)");
            if (!pid) continue;
            guint32 p = 0;
            g_variant_get(pid.get(), "(u)", &p);
            if (p != self) out.emplace_back(std::move(app), p);
        }
        return out;
    }

    std::optional<FocusedText> search(Search& s, std::optional<int32_t> preferPid) {
        GDBusConnection* bus = accessibilityBus(s);
        if (!bus) return std::nullopt;
        std::vector<Node> preferred, others;
        for (auto& [app, p] : applications(bus, s)) {
            if (preferPid && p == guint32(*preferPid)) preferred.push_back(std::move(app));
            else others.push_back(std::move(app));
        }
        for (auto* list : {&preferred, &others}) {
            for (const Node& app : *list) {
                if (auto focused = findFocused(bus, app, 0, s, list == &preferred)) return describe(bus, s, *focused);
                if (s.over()) return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // GNOME Shell's own window (role "window", no name) is active at all times, whatever application is
    // in front: it is not an application's window.
    static bool shellWindow(GDBusConnection* bus, const Search& s, const Node& window) {
        Variant role = call(bus, s, window, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "GetRole", nullptr, "(u)");
        if (!role) return false;
        guint32 r = 0;
        g_variant_get(role.get(), "(u)", &r);
        if (r != ATSPI_ROLE_WINDOW) return false;
        Variant name = property(bus, s, window, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "Name", "s");
        return !name || *g_variant_get_string(name.get(), nullptr) == '\0';
    }

    std::optional<ActiveWindow> searchWindow(Search& s) {
        GDBusConnection* bus = accessibilityBus(s);
        if (!bus) return std::nullopt;
        for (const auto& [app, p] : applications(bus, s)) {
            for (const Node& window : children(bus, s, app)) {
                if (--s.budget < 0 || s.over()) return std::nullopt;
                const auto st = states(bus, s, window);
                if (!st || st->has(ATSPI_STATE_DEFUNCT) || !st->has(ATSPI_STATE_ACTIVE)) continue;
                if (shellWindow(bus, s, window)) continue;
                std::string application;
                if (Variant name = property(bus, s, app, ATSPI_DBUS_INTERFACE_ACCESSIBLE, "Name", "s"))
                    application = g_variant_get_string(name.get(), nullptr);
                // GNOME's compositor draws the frames of X11 windows in a program of its own (GNOME 44 and
                // later), whose window is active while an X11 window is in front: none of its windows is an
                // application's.
                if (application == "mutter-x11-frames") break;
                return ActiveWindow{int32_t(p), application, window.name, window.path};
            }
        }
        return std::nullopt;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::shared_ptr<Query> pending_;
    bool busy_ = false;
    std::thread thread_;

    // The reader thread's own.
    GMainContext* context_ = nullptr;
    Connection a11y_;
};

Reader& reader() {
    static auto* r = new Reader();  // its thread runs until the process ends
    return *r;
}

}  // namespace

std::optional<FocusedText> focusedText(std::chrono::milliseconds timeout, std::optional<int32_t> preferPid) {
    return reader().ask(timeout, preferPid);
}

std::optional<ActiveWindow> activeWindow(std::chrono::milliseconds timeout) { return reader().askWindow(timeout); }

void prepareFocusedText() { reader().ask(std::chrono::milliseconds(0), std::nullopt, Reader::Kind::connect); }

}  // namespace accessibility
