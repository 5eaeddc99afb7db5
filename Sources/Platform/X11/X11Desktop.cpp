/*
 * Answers questions about the X desktop (front window, keyboard grab, tray, selection owners) and
 * types the paste chord through XTEST, all over one private connection. The public methods that
 * use the connection take the mutex and then call ensure(), which connects on first use and again
 * after a break, so atoms, root and requestor are valid only after it succeeds. Queries are round
 * trips that block until the server replies; a missing reply becomes a false or empty answer.
 */
#include "Platform/X11/X11Desktop.h"

#include <poll.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "Platform/Keys/SyntheticKeyLedger.h"
#include "Platform/Keys/X11KeyBackend.h"

namespace x11 {

using platform::PasteKeys;
using platform::Selection;

namespace {

constexpr uint32_t kKeysymV = 0x76, kKeysymInsert = 0xff63, kKeysymControlL = 0xffe3, kKeysymShiftL = 0xffe1;
// How far up the tree the active window's WM_CLASS is looked for.
constexpr int kMaxParents = 16;

// Owns a reply that xcb allocated with malloc and frees it at the end of the scope. It holds null
// when the request failed, so callers test it before using the arrow. Copying is deleted because
// two owners would free the same block.
template <class R>
struct Reply {
    R* r = nullptr;
    explicit Reply(R* p) : r(p) {}
    ~Reply() { std::free(r); }
    Reply(const Reply&) = delete;
    R* operator->() const { return r; }
    explicit operator bool() const { return r != nullptr; }
};

}  // namespace

// Takes no lock itself: the X11Desktop methods hold the mutex around every use. Apart from
// ensure() and disconnect(), the helpers expect a live connection.
struct X11Desktop::Impl {
    std::string display;
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    xcb_window_t requestor = 0;  // an unmapped window that receives selection answers
    bool xtest = false;

    // Looked up again on every new connection, since a restarted server may number its atoms
    // differently. WM_CLASS is predefined by the protocol and needs no lookup.
    xcb_atom_t aNetActiveWindow = 0, aWmClass = XCB_ATOM_WM_CLASS, aGtkAppId = 0, aClientLeader = 0,
               aNetWmName = 0, aNetWmPid = 0, aUtf8 = 0, aClipboard = 0, aTargets = 0, aProbe = 0, aTray = 0;

    ~Impl() { disconnect(); }

    // Harmless when nothing is connected. The server destroys the requestor window together with
    // the connection.
    void disconnect() {
        if (c) xcb_disconnect(c);
        c = nullptr;
        xtest = false;
    }

    // The 0 makes the server create an atom that does not exist yet, so NONE comes back only when
    // the request itself fails.
    xcb_atom_t intern(const char* name) {
        Reply<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(std::strlen(name)), name), nullptr));
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // Connects when not connected (or after the connection broke). False without a usable display.
    bool ensure() {
        if (c && !xcb_connection_has_error(c)) {
            // Errors of earlier requests (a window that vanished) arrive as events; nobody reads them.
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) std::free(ev);
            return true;
        }
        disconnect();
        const char* env = std::getenv("DISPLAY");
        // An explicitly given display does not need the environment; otherwise xcb reads DISPLAY
        // itself when handed null.
        if (display.empty() && (!env || !*env)) return false;
        int screenNo = 0;
        c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNo);
        // xcb_connect reports failure through a connection object in an error state, and that
        // object still has to be released.
        if (!c || xcb_connection_has_error(c)) {
            disconnect();
            return false;
        }
        // Steps to the screen the display name selects: for ":0.1" screenNo is 1, so one step
        // reaches the second screen.
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
        root = it.data->root;
        const auto* ext = xcb_get_extension_data(c, &xcb_test_id);
        xtest = ext && ext->present;

        aNetActiveWindow = intern("_NET_ACTIVE_WINDOW");
        aGtkAppId = intern("_GTK_APPLICATION_ID");
        aClientLeader = intern("WM_CLIENT_LEADER");
        aNetWmName = intern("_NET_WM_NAME");
        aNetWmPid = intern("_NET_WM_PID");
        aUtf8 = intern("UTF8_STRING");
        aClipboard = intern("CLIPBOARD");
        aTargets = intern("TARGETS");
        aProbe = intern("QUILLET_TARGETS");
        aTray = intern(("_NET_SYSTEM_TRAY_S" + std::to_string(screenNo)).c_str());

        // Converting a selection needs a window to deliver the answer to. Input-only is enough, as
        // nothing is ever drawn in it.
        requestor = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, requestor, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_flush(c);
        return !xcb_connection_has_error(c);
    }

    // The raw bytes of a window property; nothing when it is absent or the window is gone.
    std::optional<std::string> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
        // The length counts 4-byte units, so at most 16384 bytes are read and a longer value is
        // cut off there. A property of another type than asked for comes back with no value bytes.
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 4096), nullptr));
        if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
        const int len = xcb_get_property_value_length(r.r);
        return std::string(static_cast<const char*>(xcb_get_property_value(r.r)), size_t(len));
    }

    // Reads the first 32-bit item of a property, which holds a number, an atom or a window id. A
    // value shorter than 4 bytes counts as absent; memcpy avoids assuming that the string's bytes
    // are aligned.
    std::optional<uint32_t> cardinal(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
        auto v = property(w, prop, type);
        if (!v || v->size() < 4) return std::nullopt;
        uint32_t out;
        std::memcpy(&out, v->data(), 4);
        return out;
    }

    std::optional<xcb_window_t> parent(xcb_window_t w) {
        Reply<xcb_query_tree_reply_t> r(xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr));
        if (!r || r->parent == XCB_NONE) return std::nullopt;
        return r->parent;
    }

    // Prefers what the window manager announces on the root window. Without that it takes the
    // input focus, which may be a window nested inside the application's top-level one; no focus,
    // pointer-root and the root itself name no window.
    std::optional<xcb_window_t> frontWindow() {
        if (auto active = cardinal(root, aNetActiveWindow, XCB_ATOM_WINDOW); active && *active != XCB_NONE)
            return *active;
        Reply<xcb_get_input_focus_reply_t> f(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (!f || f->focus == XCB_NONE || f->focus == XCB_INPUT_FOCUS_POINTER_ROOT || f->focus == root)
            return std::nullopt;
        return f->focus;
    }

    // Keycodes of a keysym in any group and level of the keymap, lowest first.
    std::optional<xcb_keycode_t> keycodeOf(uint32_t keysym) {
        const xcb_setup_t* setup = xcb_get_setup(c);
        // The symbols form one flat table with `per` entries for each keycode. With a first
        // keycode of 8 and 7 entries each, a match at index 330 is row 47, hence keycode 55.
        const int first = setup->min_keycode, count = setup->max_keycode - setup->min_keycode + 1;
        Reply<xcb_get_keyboard_mapping_reply_t> km(
            xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, uint8_t(first), uint8_t(count)), nullptr));
        if (!km) return std::nullopt;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(km.r);
        const int per = km->keysyms_per_keycode;
        for (int i = 0; i < count; ++i)
            for (int j = 0; j < per; ++j)
                if (syms[i * per + j] == keysym) return xcb_keycode_t(first + i);
        return std::nullopt;
    }

    // The modifier keys currently down, as keycodes.
    std::vector<xcb_keycode_t> heldModifiers() {
        std::vector<xcb_keycode_t> held;
        Reply<xcb_get_modifier_mapping_reply_t> mm(
            xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
        Reply<xcb_query_keymap_reply_t> keymap(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
        if (!mm || !keymap) return held;
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mm.r);
        const int n = xcb_get_modifier_mapping_keycodes_length(mm.r);
        for (int i = 0; i < n; ++i) {
            const xcb_keycode_t kc = codes[i];
            // The modifier map has a fixed number of slots for each modifier and fills the unused
            // ones with 0.
            if (!kc) continue;
            // The keymap is a bit array indexed by keycode: keycode 37 is bit 5 of byte 4.
            const bool down = (keymap->keys[kc / 8] >> (kc % 8)) & 1;
            // One keycode may be listed under several modifiers; it is kept once so that it gets a
            // single release.
            bool seen = false;
            for (auto h : held) seen = seen || h == kc;
            if (down && !seen) held.push_back(kc);
        }
        return held;
    }
};

// Never deleted, so the instance stays usable while other static objects are destroyed at exit.
X11Desktop& X11Desktop::shared() {
    static auto* desktop = new X11Desktop();
    return *desktop;
}

X11Desktop::X11Desktop(std::string display) : impl_(std::make_unique<Impl>()) {
    impl_->display = std::move(display);
}

X11Desktop::~X11Desktop() = default;

bool X11Desktop::available() {
    std::lock_guard lock(mutex_);
    return impl_->ensure() && impl_->xtest;
}

// Finds out by trying to grab the keyboard: success means nobody held it, and the grab is given
// back at once. Any other client connection counts as elsewhere, including another one of this
// process. Without a connection or a reply the answer is false.
bool X11Desktop::keyboardGrabbedElsewhere() {
    std::lock_guard lock(mutex_);
    auto& d = *impl_;
    if (!d.ensure()) return false;
    Reply<xcb_grab_keyboard_reply_t> r(xcb_grab_keyboard_reply(
        d.c, xcb_grab_keyboard(d.c, 0, d.root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    if (r && r->status == XCB_GRAB_STATUS_SUCCESS) xcb_ungrab_keyboard(d.c, XCB_CURRENT_TIME);
    // The ungrab has no reply to wait for and would otherwise sit in the output buffer, leaving
    // the keyboard grabbed.
    xcb_flush(d.c);
    return r && (r->status == XCB_GRAB_STATUS_ALREADY_GRABBED || r->status == XCB_GRAB_STATUS_FROZEN);
}

std::optional<WindowInfo> X11Desktop::activeWindow() {
    std::lock_guard lock(mutex_);
    auto& d = *impl_;
    if (!d.ensure()) return std::nullopt;
    auto w = d.frontWindow();
    // Climbs from the front window towards the root until a window carries WM_CLASS, because the
    // focus may be on an inner window without one. The `continue` below still runs the step to the
    // parent. The walk also ends when a parent cannot be read or after kMaxParents windows.
    for (int depth = 0; w && *w != d.root && depth < kMaxParents; ++depth, w = d.parent(*w)) {
        auto cls = d.property(*w, d.aWmClass, XCB_ATOM_STRING);
        if (!cls) continue;
        WindowInfo info;
        info.window = *w;
        // Two NUL-terminated strings: instance, then class.
        const size_t nul = cls->find('\0');
        // For "term\0Term\0" the instance is "term" and the class "Term". Without any NUL the
        // whole value becomes the instance and the class stays unset.
        info.wmInstance = cls->substr(0, nul);
        if (nul != std::string::npos) {
            std::string rest = cls->substr(nul + 1);
            info.wmClass = rest.substr(0, rest.find('\0'));
        }
        if (auto id = d.property(*w, d.aGtkAppId, d.aUtf8); id && !id->empty()) info.gtkApplicationId = *id;
        // The leader is a separate window that the application names as standing for its whole
        // group, so its title is read from there and not from the window found.
        if (auto leader = d.cardinal(*w, d.aClientLeader, XCB_ATOM_WINDOW); leader && *leader != XCB_NONE)
            if (auto name = d.property(*leader, d.aNetWmName, d.aUtf8); name && !name->empty())
                info.leaderName = *name;
        if (auto pid = d.cardinal(*w, d.aNetWmPid, XCB_ATOM_CARDINAL)) info.pid = int32_t(*pid);
        return info;
    }
    return std::nullopt;
}

bool X11Desktop::windowExists(uint32_t window) {
    std::lock_guard lock(mutex_);
    auto& d = *impl_;
    if (!d.ensure()) return false;
    // The server answers a request about a vanished window with an error, which shows here as a
    // null reply. A connection lost on the way gives false as well.
    Reply<xcb_get_window_attributes_reply_t> r(
        xcb_get_window_attributes_reply(d.c, xcb_get_window_attributes(d.c, window), nullptr));
    return bool(r);
}

bool X11Desktop::trayManagerPresent() {
    std::lock_guard lock(mutex_);
    auto& d = *impl_;
    if (!d.ensure()) return false;
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(d.c, xcb_get_selection_owner(d.c, d.aTray), nullptr));
    return owner && owner->owner != XCB_NONE;
}

// Tests whether the owner responds at all by asking for its list of formats. The list itself is
// not read, and a refusal counts as an answer too, since it shows that the owner is handling
// requests. The mutex is held for the whole wait, so other calls can block for up to the timeout.
SelectionState X11Desktop::selectionOwnerAnswers(Selection selection, std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    auto& d = *impl_;
    if (!d.ensure()) return SelectionState::noAnswer;
    const xcb_atom_t atom = selection == Selection::clipboard ? d.aClipboard : xcb_atom_t(XCB_ATOM_PRIMARY);
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(d.c, xcb_get_selection_owner(d.c, atom), nullptr));
    if (!owner) return SelectionState::noAnswer;
    if (owner->owner == XCB_NONE) return SelectionState::noOwner;

    xcb_convert_selection(d.c, d.requestor, atom, d.aTargets, d.aProbe, XCB_CURRENT_TIME);
    xcb_flush(d.c);
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The queue is emptied before poll, since xcb may already have read the answer off the
        // socket, and poll would then not wake for it.
        while (xcb_generic_event_t* ev = xcb_poll_for_event(d.c)) {
            // The owner sends this event through SendEvent, which sets the top bit of the type.
            // Masking turns 159 back into 31, the code of SelectionNotify.
            const bool answer = (ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY &&
                                reinterpret_cast<xcb_selection_notify_event_t*>(ev)->requestor == d.requestor;
            std::free(ev);
            if (answer) {
                xcb_delete_property(d.c, d.requestor, d.aProbe);
                xcb_flush(d.c);
                return SelectionState::answered;
            }
        }
        if (xcb_connection_has_error(d.c)) return SelectionState::noAnswer;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return SelectionState::noAnswer;
        // The remaining time was rounded down to whole milliseconds; one more keeps poll from
        // waking just short of the deadline. With 5.7 ms left it waits up to 6.
        pollfd p{xcb_get_file_descriptor(d.c), POLLIN, 0};
        ::poll(&p, 1, int(left.count()) + 1);
    }
}

// Leaves the mutex to postPasteKeys, so the calls into the key backend run without it. The order
// matters: grabs end before the keys go out, and key states are read back only after they have
// been processed.
bool X11Desktop::sendPasteKeystroke(PasteKeys keys) {
    // A shortcut key the listener swallowed keeps its grab until released; our keys would go to it.
    keys::X11KeyBackend::endActiveGrabs();
    const bool sent = postPasteKeys(keys);
    // Our release of a modifier the user holds may have ended it for good (see X11KeyBackend).
    if (sent) keys::X11KeyBackend::takeKeyStatesFromServer();
    return sent;
}

bool X11Desktop::postPasteKeys(PasteKeys keys) {
    std::lock_guard lock(mutex_);
    auto& d = *impl_;
    if (!d.ensure() || !d.xtest) return false;
    // The chord's modifiers, pressed in order, and its key.
    std::vector<uint32_t> modifiers = {kKeysymControlL};
    uint32_t key = kKeysymV;
    if (keys == PasteKeys::ctrlShiftV) modifiers.push_back(kKeysymShiftL);
    if (keys == PasteKeys::shiftInsert) modifiers = {kKeysymShiftL}, key = kKeysymInsert;
    std::vector<xcb_keycode_t> held;
    // All keycodes are found before anything is sent, so a key missing from the keymap fails the
    // call without leaving a modifier pressed.
    for (uint32_t m : modifiers) {
        const auto kc = d.keycodeOf(m);
        if (!kc) return false;
        held.push_back(*kc);
    }
    const auto k = d.keycodeOf(key);
    if (!k) return false;

    std::vector<keys::SyntheticKey> seq;
    // Modifiers the user still holds (paste-last's own Ctrl+Super) would turn the chord into another one.
    for (xcb_keycode_t kc : d.heldModifiers()) seq.push_back({kc, false});
    // For ctrlShiftV this gives Control down, Shift down, V down, V up, Shift up, Control up.
    // Modifiers the user held were released first and are not pressed again afterwards.
    for (xcb_keycode_t kc : held) seq.push_back({kc, true});
    seq.push_back({*k, true});
    seq.push_back({*k, false});
    for (auto it = held.rbegin(); it != held.rend(); ++it) seq.push_back({*it, false});

    // Recorded before the first key is sent, so the ledger has the full sequence by the time the
    // server starts delivering it.
    keys::SyntheticKeyLedger::shared().record(seq);
    for (const auto& k : seq)
        xcb_test_fake_input(d.c, k.press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, k.keycode, XCB_CURRENT_TIME, XCB_NONE,
                            0, 0, 0);
    // A round trip, so the keys have been processed when this returns.
    Reply<xcb_get_input_focus_reply_t> sync(xcb_get_input_focus_reply(d.c, xcb_get_input_focus(d.c), nullptr));
    return sync && !xcb_connection_has_error(d.c);
}

}  // namespace x11
