/*
 * Keeps one connection to the Wayland compositor and uses it to read and offer selections, type a
 * paste chord through a virtual keyboard and follow the open windows. The public methods pass
 * through available(), which connects on first use and reconnects after a protocol error, then
 * mostly send requests and wait in a roundtrip. The compositor's answers arrive in the static
 * listeners, which write them into State, where the methods read them. Between calls a socket
 * notifier dispatches events from the Qt event loop, so offers of ours are served and windows stay
 * current.
 */
#include "Platform/Wayland/WaylandDesktop.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "Platform/Wayland/PeerFiles.h"

#include <wayland-client-protocol.h>

#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace wl {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A keymap holding only the keys a paste chord uses, so the chord means the same whatever layout the
// user types with. XKB keycodes are the kernel's plus 8.
const char* const kKeymap = R"(xkb_keymap {
xkb_keycodes "paste" {
    minimum = 8;
    maximum = 255;
    <LFSH> = 50;
    <LCTL> = 37;
    <AB04> = 55;
    <INS> = 118;
};
xkb_types "paste" {
    type "ONE_LEVEL" {
        modifiers = none;
        level_name[Level1] = "Any";
    };
    type "TWO_LEVEL" {
        modifiers = Shift;
        map[Shift] = Level2;
        level_name[Level1] = "Base";
        level_name[Level2] = "Shift";
    };
};
xkb_compatibility "paste" {
    interpret Any+AnyOf(all) {
        action = SetMods(modifiers=modMapMods,clearLocks);
    };
};
xkb_symbols "paste" {
    key <LFSH> { [ Shift_L ] };
    key <LCTL> { [ Control_L ] };
    key <AB04> { type = "TWO_LEVEL", [ v, V ] };
    key <INS> { [ Insert ] };
    modifier_map Shift { <LFSH> };
    modifier_map Control { <LCTL> };
};
};
)";
// The keymap above names the same keys with 8 added: 42 becomes 50, 29 becomes 37, 47 becomes 55
// and 110 becomes 118. A key added here needs its entry there too.
constexpr uint32_t kKeyLeftShift = 42, kKeyLeftCtrl = 29, kKeyV = 47, kKeyInsert = 110;  // kernel key codes
// XKB orders the real modifiers Shift, Lock, Control, so Shift is 1 and Control 4.
constexpr uint32_t kShiftMask = 1u << 0, kControlMask = 1u << 2;  // the real modifiers' bits
// A reader of an offer of ours that takes nothing for this long is left.
constexpr auto kSendStall = 2000ms;
constexpr uint32_t kPressed = WL_KEYBOARD_KEY_STATE_PRESSED, kReleased = WL_KEYBOARD_KEY_STATE_RELEASED;

// Timestamp for key events: 5 s and 250,000,000 ns give 5250. The cast to 32 bits wraps about
// every 49.7 days of uptime, so the value only serves to place events near each other in time.
uint32_t millisecondsNow() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint32_t(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

}  // namespace

// Everything tied to the connection. Its address is given to the listeners as their data pointer
// and captured by the notifier, so it must not move while connected; WaylandDesktop holds it by
// pointer. The proxies belong to one connection and are void after disconnect().
struct WaylandDesktop::State {
    std::optional<std::string> name;
    // Set at the first attempt to connect, whatever comes of it, so a session without a compositor
    // is not tried again on each call.
    bool tried = false;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* seatKeyboard = nullptr;  // the seat's keyboard as the compositor describes it
    // Stays at its defaults until the seat's keyboard has sent a keymap that could be read.
    PasteKeyCodes keyCodes;
    zwlr_data_control_manager_v1* dataManager = nullptr;
    zwlr_data_control_device_v1* dataDevice = nullptr;
    zwp_virtual_keyboard_manager_v1* keyboardManager = nullptr;
    zwp_virtual_keyboard_v1* keyboard = nullptr;
    // Outlives disconnect(): the next connection must not ask for the virtual keyboard again, or
    // it would be ended the same way.
    bool keyboardRefused = false;
    zwlr_foreign_toplevel_manager_v1* toplevelManager = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;

    // The offers the compositor has announced; the selections' current ones.
    std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
    // Indexed by slot(): 0 is the clipboard, 1 the primary selection. Null means that selection is
    // empty or not announced yet.
    zwlr_data_control_offer_v1* current[2] = {nullptr, nullptr};

    // An offer of ours. The snapshot is shared, so a transfer still running keeps its bytes after
    // the entry is gone.
    struct Source {
        uint64_t id;
        platform::Selection which;
        std::shared_ptr<const Snapshot> data;
        std::function<void(const std::string&)> sent;
        bool cancelled = false;
    };
    // An entry lasts until the compositor cancels its source; holds() relies on that.
    std::map<zwlr_data_control_source_v1*, Source> sources;
    // Numbers both offers and windows. It starts at 1, since offer() returns 0 for failure, and
    // disconnect() does not reset it, so an id from an earlier connection can't match something
    // new.
    uint64_t nextId = 1;

    // Changes gather in the pending half and are shown together when the compositor sends done, so
    // a reader does not see a new title with an old app id.
    struct Window {
        Toplevel shown, pending;
        bool activated = false, pendingActivated = false;
    };
    std::map<zwlr_foreign_toplevel_handle_v1*, Window> windows;

    static int slot(platform::Selection which) { return which == platform::Selection::primary ? 1 : 0; }

    bool connect();
    void disconnect();
    bool alive() const { return display && wl_display_get_error(display) == 0; }
    // Blocks until the compositor has handled every request sent so far. The listeners run inside
    // it, so the maps and the current offers may have changed when it returns.
    bool roundtrip() { return alive() && wl_display_roundtrip(display) >= 0; }
    void dispatch(std::chrono::milliseconds wait);
    // Asks the compositor to put `source` on the selection (null: empty it).
    void select(platform::Selection which, zwlr_data_control_source_v1* source) {
        if (which == platform::Selection::primary) zwlr_data_control_device_v1_set_primary_selection(dataDevice, source);
        else zwlr_data_control_device_v1_set_selection(dataDevice, source);
    }
    void dropOffer(zwlr_data_control_offer_v1* offer);

    static const wl_registry_listener registryListener;
    static const wl_seat_listener seatListener;
    static const wl_keyboard_listener keyboardListener;
    static const zwlr_data_control_device_v1_listener deviceListener;
    static const zwlr_data_control_offer_v1_listener offerListener;
    static const zwlr_data_control_source_v1_listener sourceListener;
    static const zwlr_foreign_toplevel_manager_v1_listener toplevelManagerListener;
    static const zwlr_foreign_toplevel_handle_v1_listener toplevelListener;
};

const wl_registry_listener WaylandDesktop::State::registryListener = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
        auto* s = static_cast<State*>(data);
        // Binds at the lower of the two versions, since asking for more than is advertised is a
        // protocol error. With 1 advertised and 2 wanted it binds 1, and offer() then declines the
        // primary selection.
        auto bind = [&]<typename T>(T*& proxy, const wl_interface* iface, uint32_t wanted) {
            proxy = static_cast<T*>(wl_registry_bind(registry, name, iface, std::min(version, wanted)));
        };
        // The first seat announced is the one used; the checks for a null proxy do the same for
        // the other globals. The listener goes on at once, because events that reach a proxy
        // without one are dropped.
        if (!std::strcmp(interface, wl_seat_interface.name) && !s->seat) {
            s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
            wl_seat_add_listener(s->seat, &seatListener, s);
        }
        else if (!std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) && !s->dataManager)
            bind(s->dataManager, &zwlr_data_control_manager_v1_interface, 2);
        else if (!std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) && !s->keyboardManager)
            bind(s->keyboardManager, &zwp_virtual_keyboard_manager_v1_interface, 1);
        else if (!std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) && !s->toplevelManager) {
            bind(s->toplevelManager, &zwlr_foreign_toplevel_manager_v1_interface, 3);
            zwlr_foreign_toplevel_manager_v1_add_listener(s->toplevelManager, &toplevelManagerListener, s);
        }
    },
    [](void*, wl_registry*, uint32_t) {},
};

const wl_seat_listener WaylandDesktop::State::seatListener = {
    [](void* data, wl_seat* seat, uint32_t capabilities) {
        // A seat has a keyboard once a keyboard device is there (a desktop may start with none).
        auto* s = static_cast<State*>(data);
        // Capabilities are sent again whenever they change, so this handles a keyboard being
        // plugged in as well as one going away.
        const bool keyboard = capabilities & WL_SEAT_CAPABILITY_KEYBOARD;
        if (keyboard && !s->seatKeyboard) {
            s->seatKeyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(s->seatKeyboard, &keyboardListener, s);
        } else if (!keyboard && s->seatKeyboard) {
            // The seat is bound at version 1, where the keyboard has no release request, so only
            // the local proxy is destroyed.
            wl_keyboard_destroy(s->seatKeyboard);
            s->seatKeyboard = nullptr;
        }
    },
    [](void*, wl_seat*, const char*) {},
};

// The keymap comes when the keyboard is made and again whenever the layout changes; the rest is for the
// window with the focus, which is never ours.
const wl_keyboard_listener WaylandDesktop::State::keyboardListener = {
    [](void* data, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
        // The descriptor is ours once the event arrives, so it is closed in either case. A keymap
        // of another format, or one that can't be read, leaves the earlier key codes in place.
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1)
            if (const auto keymap = readSharedFile(fd, size)) static_cast<State*>(data)->keyCodes = PasteKeyCodes::of(*keymap);
        ::close(fd);
    },
    [](void*, wl_keyboard*, uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, uint32_t, wl_surface*) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {},
    [](void*, wl_keyboard*, int32_t, int32_t) {},
};

// A new offer comes in three steps: data_offer introduces it, its own offer events list the
// formats, then selection or primary_selection says what it is for.
const zwlr_data_control_device_v1_listener WaylandDesktop::State::deviceListener = {
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* s = static_cast<State*>(data);
        // Makes an empty list, so an offer that names no format is known too.
        s->offers[offer];
        zwlr_data_control_offer_v1_add_listener(offer, &offerListener, s);
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* s = static_cast<State*>(data);
        // The offer being replaced is destroyed, unless the event names the same one again or the
        // primary selection still uses it. The primary handler below mirrors this test.
        if (s->current[0] && s->current[0] != offer && s->current[0] != s->current[1]) s->dropOffer(s->current[0]);
        s->current[0] = offer;
    },
    [](void* data, zwlr_data_control_device_v1*) {
        // The device is no longer usable (the seat went): fall back to what else there is.
        auto* s = static_cast<State*>(data);
        s->current[0] = s->current[1] = nullptr;
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* s = static_cast<State*>(data);
        if (s->current[1] && s->current[1] != offer && s->current[1] != s->current[0]) s->dropOffer(s->current[1]);
        s->current[1] = offer;
    },
};

const zwlr_data_control_offer_v1_listener WaylandDesktop::State::offerListener = {
    [](void* data, zwlr_data_control_offer_v1* offer, const char* mimeType) {
        static_cast<State*>(data)->offers[offer].emplace_back(mimeType);
    },
};

const zwlr_data_control_source_v1_listener WaylandDesktop::State::sourceListener = {
    [](void* data, zwlr_data_control_source_v1* proxy, const char* mimeType, int32_t fd) {
        auto* s = static_cast<State*>(data);
        const auto it = s->sources.find(proxy);
        if (it != s->sources.end()) {
            const auto& d = it->second.data;
            // Format names are compared exactly. One that was not offered gets its descriptor
            // closed, so the reader sees an empty end of file instead of waiting.
            const auto entry = std::find_if(d->begin(), d->end(), [&](const auto& e) { return e.first == mimeType; });
            // The reader may be this thread (a snapshot of our own offer, a paste into our own window): the
            // bytes go from a thread of their own.
            if (entry != d->end()) sendInBackground(fd, std::shared_ptr<const std::string>(d, &entry->second), kSendStall);
            else ::close(fd);
            // Called as soon as the transfer is handed over, not when the reader has taken the
            // bytes, and also for a format that was not found.
            if (it->second.sent) it->second.sent(mimeType);
            return;
        }
        ::close(fd);
    },
    [](void* data, zwlr_data_control_source_v1* proxy) {
        auto* s = static_cast<State*>(data);
        // Another selection has replaced this one, or it was cleared. With the entry gone, holds()
        // answers false for its id.
        s->sources.erase(proxy);
        zwlr_data_control_source_v1_destroy(proxy);
    },
};

const zwlr_foreign_toplevel_manager_v1_listener WaylandDesktop::State::toplevelManagerListener = {
    [](void* data, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* handle) {
        auto* s = static_cast<State*>(data);
        auto& w = s->windows[handle];
        // Both halves get the id, because done copies pending over shown as a whole.
        w.shown.id = w.pending.id = s->nextId++;
        zwlr_foreign_toplevel_handle_v1_add_listener(handle, &toplevelListener, s);
    },
    [](void* data, zwlr_foreign_toplevel_manager_v1* manager) {
        auto* s = static_cast<State*>(data);
        if (s->toplevelManager == manager) s->toplevelManager = nullptr;
        zwlr_foreign_toplevel_manager_v1_destroy(manager);
    },
};

const zwlr_foreign_toplevel_handle_v1_listener WaylandDesktop::State::toplevelListener = {
    [](void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* title) {
        static_cast<State*>(data)->windows[handle].pending.title = title ? title : "";
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1* handle, const char* appId) {
        static_cast<State*>(data)->windows[handle].pending.appId = appId ? appId : "";
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    [](void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {},
    [](void* data, zwlr_foreign_toplevel_handle_v1* handle, wl_array* state) {
        // Each state event carries the full list, so the flag is worked out afresh: an array with
        // the activated entry sets it, an empty one clears it.
        bool activated = false;
        const auto* entries = static_cast<const uint32_t*>(state->data);
        for (size_t i = 0; i < state->size / sizeof(uint32_t); ++i)
            activated = activated || entries[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
        static_cast<State*>(data)->windows[handle].pendingActivated = activated;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        auto& w = static_cast<State*>(data)->windows[handle];
        w.shown = w.pending;
        w.activated = w.pendingActivated;
    },
    [](void* data, zwlr_foreign_toplevel_handle_v1* handle) {
        // From here toplevelExists() answers false for the window's id.
        static_cast<State*>(data)->windows.erase(handle);
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    },
    [](void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {},
};

// Leaves current[] alone: the callers overwrite the slot that pointed at this offer right
// afterwards.
void WaylandDesktop::State::dropOffer(zwlr_data_control_offer_v1* offer) {
    offers.erase(offer);
    zwlr_data_control_offer_v1_destroy(offer);
}

// On failure the proxies made so far are left in place, so the caller must follow up with
// disconnect().
bool WaylandDesktop::State::connect() {
    display = wl_display_connect(name ? name->c_str() : nullptr);
    if (!display) return false;
    registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, this);
    // The globals, then the events the new objects answer with (the selections, the windows listed).
    if (!roundtrip()) return false;
    // Waits for the first roundtrip, since the device needs both globals and they may be announced
    // in either order.
    if (dataManager && seat) {
        dataDevice = zwlr_data_control_manager_v1_get_data_device(dataManager, seat);
        zwlr_data_control_device_v1_add_listener(dataDevice, &deviceListener, this);
    }
    // Two, because the keymap is two steps away: the seat's capabilities arrive in the first,
    // which makes its handler ask for the keyboard, and the keymap answers that request in the
    // second.
    if (!roundtrip() || !roundtrip()) return false;
    // Made last, so the event loop only watches a connection that came up. A wait of 0 takes what
    // is there without holding up the loop.
    notifier = std::make_unique<QSocketNotifier>(wl_display_get_fd(display), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { dispatch(0ms); });
    return true;
}

void WaylandDesktop::State::disconnect() {
    // The notifier goes before the display, whose descriptor it watches.
    notifier.reset();
    if (display) wl_display_disconnect(display);
    display = nullptr;
    registry = nullptr;
    seat = nullptr;
    seatKeyboard = nullptr;
    dataManager = nullptr;
    dataDevice = nullptr;
    keyboardManager = nullptr;
    keyboard = nullptr;
    toplevelManager = nullptr;
    offers.clear();
    current[0] = current[1] = nullptr;
    sources.clear();
    windows.clear();
}

// Waits up to the given time for events and runs their handlers. libwayland refuses to prepare a
// read while events are queued, so those are dispatched first.
void WaylandDesktop::State::dispatch(std::chrono::milliseconds wait) {
    if (!alive()) return;
    while (wl_display_prepare_read(display) != 0) wl_display_dispatch_pending(display);
    // Requests still in the buffer must leave before the poll, or it would wait for answers to
    // questions not yet sent.
    wl_display_flush(display);
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    // A prepared read has to be finished by reading or cancelling; left open, it would block any
    // other reader of the display.
    if (::poll(&p, 1, int(wait.count())) > 0) wl_display_read_events(display);
    else wl_display_cancel_read(display);
    wl_display_dispatch_pending(display);
    // The handlers may have sent requests of their own.
    wl_display_flush(display);
}

WaylandDesktop& WaylandDesktop::shared() {
    static auto* desktop = new WaylandDesktop;  // lives as long as the process
    return *desktop;
}

// Only notes the display's name; the connection is made by the first call that needs it.
WaylandDesktop::WaylandDesktop(std::optional<std::string> display) : state_(std::make_unique<State>()) {
    state_->name = std::move(display);
}

WaylandDesktop::~WaylandDesktop() { state_->disconnect(); }

// May connect or reconnect, which voids all proxies, so callers take proxies from the state after
// this call, not before.
bool WaylandDesktop::available() {
    auto& s = *state_;
    if (!s.tried) {
        s.tried = true;
        // With no name given, libwayland would fall back to its default socket name; without the
        // variable this is taken as not being a Wayland session.
        if (!s.name && !std::getenv("WAYLAND_DISPLAY")) return false;
        if (!s.connect()) s.disconnect();
    }
    if (s.display && !s.alive()) {
        // A protocol error ends the connection (a compositor refusing the virtual keyboard does that):
        // start a new one without what was refused.
        s.disconnect();
        // One attempt. If it fails the display stays null, and later calls answer false without
        // trying again.
        if (!s.connect()) s.disconnect();
    }
    return s.display != nullptr;
}

bool WaylandDesktop::hasDataControl() { return available() && state_->dataDevice; }
bool WaylandDesktop::hasVirtualKeyboard() {
    return available() && state_->keyboardManager && state_->seat && !state_->keyboardRefused;
}
bool WaylandDesktop::hasToplevels() { return available() && state_->toplevelManager; }

void WaylandDesktop::pump(std::chrono::milliseconds wait) {
    if (available()) state_->dispatch(wait);
}

// Reads every format of a selection, up to the limits on count and bytes. An empty snapshot means
// the selection is empty or its owner lists no formats; nullopt means it could not be read.
std::optional<Snapshot> WaylandDesktop::selection(platform::Selection which, std::chrono::milliseconds wait) {
    if (!hasDataControl()) return std::nullopt;
    auto& s = *state_;
    // Brings in selection changes the compositor has already sent, so the current offer is not a
    // stale one.
    if (!s.roundtrip()) return std::nullopt;
    // A selection an offer of ours holds is read from its own data: the compositor would have this thread
    // write to itself.
    const State::Source* own = nullptr;
    // Two offers of ours can be listed until the older one's cancel event arrives; the higher id
    // is the later.
    for (const auto& [proxy, source] : s.sources)
        if (source.which == which && !source.cancelled && (!own || source.id > own->id)) own = &source;
    if (own) return *own->data;
    zwlr_data_control_offer_v1* offer = s.current[State::slot(which)];
    Snapshot snapshot;
    if (!offer) return snapshot;
    // A copy, because the dispatching below runs the listeners, which change the offers map.
    const std::vector<std::string> types = s.offers[offer];
    // The text first: a format the owner is slow to make (a picture converted on request) is left out
    // rather than the whole clipboard, and an owner that makes formats one at a time answers the text before
    // it. Each format has `wait`, all of them twice that.
    std::vector<size_t> order(types.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Works on indexes and keeps the order within each group: image/png, text/html, UTF8_STRING is
    // read as 1, 2, 0. Cutting the list afterwards drops other formats before text.
    std::stable_partition(order.begin(), order.end(), [&](size_t i) { return isTextFormat(types[i]); });
    if (order.size() > kSnapshotFormats) order.resize(kSnapshotFormats);
    size_t budget = kSnapshotBytes;
    // With a wait of 500 ms a format gets at most 500 and all of them 1000. If two formats use
    // that up, the third is given up at once.
    const auto overall = Clock::now() + 2 * wait;
    // Kept by original index, so the result can be put back in the owner's order.
    std::vector<std::optional<std::string>> got(types.size());
    bool missing = false;
    for (const size_t index : order) {
        const std::string& type = types[index];
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
        // libwayland duplicates the descriptor when it queues the request, so ours can be closed
        // before the flush. It has to be: while a writing end is open here, the read never reaches
        // end of file.
        zwlr_data_control_offer_v1_receive(offer, type.c_str(), fds[1]);
        ::close(fds[1]);
        wl_display_flush(s.display);
        std::string bytes;
        const auto deadline = std::min(Clock::now() + wait, overall);
        bool ended = false;
        while (!ended) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !s.alive()) break;
            // The owner may be this process (an offer of ours): keep answering the compositor meanwhile.
            pollfd p[2] = {{fds[0], POLLIN, 0}, {wl_display_get_fd(s.display), POLLIN, 0}};
            while (wl_display_prepare_read(s.display) != 0) wl_display_dispatch_pending(s.display);
            wl_display_flush(s.display);
            // Sleeps 50 ms at most, so the deadline and the connection are checked again even when
            // nothing arrives.
            if (::poll(p, 2, int(std::min<long>(left.count(), 50))) <= 0) {
                wl_display_cancel_read(s.display);
                continue;
            }
            if (p[1].revents & POLLIN) wl_display_read_events(s.display);
            else wl_display_cancel_read(s.display);
            wl_display_dispatch_pending(s.display);
            // A hangup counts as readable: when the owner closes without writing, the read returns
            // 0 and the format ends empty.
            if (p[0].revents & (POLLIN | POLLHUP)) {
                char buffer[65536];
                const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
                // Leaves the format unfinished, so it is dropped whole and not charged to the
                // budget. With 100 bytes left, one that has given 90 and brings 20 more is
                // dropped, and the next format still has 100.
                if (n > 0 && bytes.size() + size_t(n) > budget) break;  // more than a snapshot keeps
                if (n > 0) bytes.append(buffer, size_t(n));
                else if (n == 0 || (errno != EINTR && errno != EAGAIN)) ended = true;
            }
        }
        ::close(fds[0]);
        // Only a format read to its end is kept; a cut-off one would pass for complete data.
        if (ended) {
            budget -= bytes.size();
            got[index] = std::move(bytes);
        } else {
            missing = true;
        }
    }
    for (size_t i = 0; i < types.size(); ++i)
        if (got[i]) snapshot.emplace_back(types[i], std::move(*got[i]));
    // An owner that gave nothing in time does not answer.
    if (missing && snapshot.empty()) return std::nullopt;
    return snapshot;
}

// Takes over a selection and returns the offer's id, or 0 if it did not take hold. `sent` runs
// with the format's name each time a reader asks for one.
uint64_t WaylandDesktop::offer(platform::Selection which, Snapshot data, std::function<void(const std::string&)> sent) {
    if (!hasDataControl()) return 0;
    auto& s = *state_;
    // The device has the version its manager was bound at. Sending a request newer than that is a
    // protocol error, which would cost the whole connection.
    if (which == platform::Selection::primary &&
        zwlr_data_control_device_v1_get_version(s.dataDevice) < ZWLR_DATA_CONTROL_DEVICE_V1_SET_PRIMARY_SELECTION_SINCE_VERSION)
        return 0;
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(s.dataManager);
    zwlr_data_control_source_v1_add_listener(source, &State::sourceListener, &s);
    // All formats must be named before the source is put on the selection; the protocol forbids
    // adding any later.
    for (const auto& [type, bytes] : data) zwlr_data_control_source_v1_offer(source, type.c_str());
    const uint64_t id = s.nextId++;
    // Recorded before the roundtrip, because a reader's request or a cancel can arrive during it
    // and the listener looks the source up here.
    s.sources[source] = State::Source{id, which, std::make_shared<const Snapshot>(std::move(data)), std::move(sent)};
    s.select(which, source);
    if (!s.roundtrip()) return 0;
    // The compositor may have cancelled the source within that roundtrip, which removes its entry.
    return holds(id) ? id : 0;
}

// Answers from the events handled so far and asks the compositor nothing.
bool WaylandDesktop::holds(uint64_t offerId) {
    if (!state_->display) return false;
    for (const auto& [proxy, source] : state_->sources)
        if (source.id == offerId) return true;
    return false;
}

void WaylandDesktop::clear(platform::Selection which, uint64_t offerId) {
    // Once another program has taken the selection the offer is no longer held, and clearing would
    // wipe that program's data.
    if (!holds(offerId)) return;
    auto& s = *state_;
    s.select(which, nullptr);
    // Brings the cancel event, which removes the offer's entry.
    s.roundtrip();
}

PasteKeyCodes WaylandDesktop::pasteKeyCodes() {
    // The roundtrip picks up a layout change that has been sent but not yet handled.
    if (available()) state_->roundtrip();
    return state_->keyCodes;
}

bool WaylandDesktop::prepareKeyboard() {
    if (!hasVirtualKeyboard()) return false;
    auto& s = *state_;
    // One virtual keyboard serves the whole connection; disconnect() clears the pointer, so a new
    // connection makes its own.
    if (s.keyboard) return true;
    s.keyboard = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(s.keyboardManager, s.seat);
    // Counts the terminating zero, which a Wayland keymap includes.
    const size_t size = std::strlen(kKeymap) + 1;
    const int fd = ::memfd_create("quillet-keymap", MFD_CLOEXEC);
    if (fd < 0 || !writeAll(fd, std::string(kKeymap, size), Clock::now() + 1s)) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Must come before any key event: the protocol treats keys without a keymap as an error.
    zwp_virtual_keyboard_v1_keymap(s.keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd, uint32_t(size));
    ::close(fd);
    // A refusal shows only here, as a protocol error that ends the connection.
    if (!s.roundtrip()) {
        s.keyboardRefused = true;
        available();  // reconnects without it
        return false;
    }
    return true;
}

// Modifier state is sent explicitly beside the key events. For ctrlShiftV: 29 down, mask 4; 42
// down, mask 5; 47 down and up; 42 up, mask 4; 29 up, mask 0. The keys are let go in reverse
// order, and the last mask of 0 leaves no modifier set.
bool WaylandDesktop::sendPasteKeys(platform::PasteKeys keys) {
    if (!prepareKeyboard()) return false;
    auto& s = *state_;
    uint32_t modifier = kKeyLeftCtrl, mask = kControlMask, key = kKeyV;
    if (keys == platform::PasteKeys::shiftInsert) modifier = kKeyLeftShift, mask = kShiftMask, key = kKeyInsert;
    const bool shiftToo = keys == platform::PasteKeys::ctrlShiftV;
    auto press = [&](uint32_t code, uint32_t state) {
        zwp_virtual_keyboard_v1_key(s.keyboard, millisecondsNow(), code, state);
    };
    auto modifiers = [&](uint32_t depressed) {
        zwp_virtual_keyboard_v1_modifiers(s.keyboard, depressed, 0, 0, 0);
    };
    press(modifier, kPressed);
    modifiers(mask);
    if (shiftToo) {
        press(kKeyLeftShift, kPressed);
        modifiers(mask | kShiftMask);
    }
    press(key, kPressed);
    press(key, kReleased);
    if (shiftToo) {
        press(kKeyLeftShift, kReleased);
        modifiers(mask);
    }
    press(modifier, kReleased);
    modifiers(0);
    // True means the compositor took the events, not that a window has pasted.
    return s.roundtrip();
}

std::optional<Toplevel> WaylandDesktop::activeToplevel() {
    if (!hasToplevels() || !state_->roundtrip()) return std::nullopt;
    // The shown copy is returned, so changes still waiting for their done are not in it.
    for (const auto& [proxy, w] : state_->windows)
        if (w.activated) return w.shown;
    return std::nullopt;
}

// Ids are not used twice, so a closed window's id can't match a later one. After a reconnect the
// windows are numbered anew and earlier ids answer false.
bool WaylandDesktop::toplevelExists(uint64_t id) {
    if (!hasToplevels() || !state_->roundtrip()) return false;
    return std::any_of(state_->windows.begin(), state_->windows.end(),
                       [&](const auto& w) { return w.second.shown.id == id; });
}

// Any type under text/ counts, so text/html and "text/plain;charset=utf-8" do. The other three are
// the names X11 programs use and must match exactly, capitals included.
bool isTextFormat(std::string_view type) {
    return type.starts_with("text/") || type == "UTF8_STRING" || type == "TEXT" || type == "STRING";
}

}  // namespace wl
