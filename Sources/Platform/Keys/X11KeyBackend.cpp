/*
 * Turns X11 key events into KeyInput calls on a sink and holds passive grabs on the shortcut
 * combinations. One backend thread loops in run: it applies queued commands, handles events, then
 * sleeps in poll. A press can arrive both as a raw XInput event and as a grab's core event, and
 * the down bitset lets it through once. Calls from other threads leave requests under a mutex,
 * wake the loop through an eventfd and, where they need the outcome, wait for a numbered ticket or
 * a promise.
 */
#include "Platform/Keys/X11KeyBackend.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bitset>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <xcb/xcb.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>
#define explicit explicit_  // xkb.h names a member `explicit`
#include <xcb/xkb.h>
#undef explicit

#include "Platform/Keys/KeyTable.h"
#include "Platform/Keys/SyntheticKeyLedger.h"

namespace keys {
namespace {

// Keysyms of the modifier keys (X11 keysymdef values).
constexpr uint32_t kShiftL = 0xffe1, kShiftR = 0xffe2, kControlL = 0xffe3, kControlR = 0xffe4;
constexpr uint32_t kMetaL = 0xffe7, kMetaR = 0xffe8, kAltL = 0xffe9, kAltR = 0xffea;
constexpr uint32_t kSuperL = 0xffeb, kSuperR = 0xffec, kHyperL = 0xffed, kHyperR = 0xffee;
constexpr uint32_t kNumLock = 0xff7f;

// A raw press of a grabbed key waits this long for the grab's own press before it counts on its own.
constexpr auto kPendingWait = std::chrono::milliseconds(50);

// Right Control has a bit of its own, while the two sides of Alt, Shift and Super share one. Zero
// means that the keysym sets no bit, which callers use as their test for keys to pass over.
int64_t bitForKeysym(uint32_t sym) {
    switch (sym) {
        case kControlR: return modifier::dictationKey;
        case kControlL: return modifier::ctrl;
        case kAltL: case kAltR: case kMetaL: case kMetaR: return modifier::alt;
        case kShiftL: case kShiftR: return modifier::shift;
        case kSuperL: case kSuperR: case kHyperL: case kHyperR: return modifier::super;
        default: return 0;
    }
}

// The ordering lets XGrab live in a std::set, which is how repeated combinations are found.
struct XGrab {
    xcb_keycode_t keycode;
    uint16_t mask;
    auto operator<=>(const XGrab&) const = default;
};

// Why a connection cannot serve the backend: none when XInput 2.2 and XTEST are there.
std::optional<std::string> missingExtension(xcb_connection_t* c, uint8_t* xiOpcode = nullptr) {
    const auto* xi = xcb_get_extension_data(c, &xcb_input_id);
    if (!xi || !xi->present) return "the X server has no XInput extension";
    if (xiOpcode) *xiOpcode = xi->major_opcode;
    // Besides giving the version, this request announces ours to the server, so it has to precede
    // the other XInput 2 requests on the connection. A server answering 2.1 is refused; 2.2 or 3.0
    // passes.
    auto* ver = xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr);
    const bool xi22 = ver && (ver->major_version > 2 || (ver->major_version == 2 && ver->minor_version >= 2));
    std::free(ver);
    if (!xi22) return "the X server lacks XInput 2.2";
    const auto* xt = xcb_get_extension_data(c, &xcb_test_id);
    if (!xt || !xt->present) return "the X server has no XTEST extension";
    return std::nullopt;
}

// Guards gRunning, the backends that process-wide requests go to. everyRunning holds it while it
// waits, so a backend cannot be stopped and destroyed in the middle of a request.
std::mutex gRunningMutex;
std::vector<X11KeyBackend*> gRunning;

}  // namespace

// connect runs on the caller's thread before the backend thread exists, and stop resets the state
// after joining it. In between, the state from grabs down belongs to the backend thread and is
// used without a lock.
struct X11KeyBackend::Impl {
    Sink sink;
    Log log;

    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    uint8_t xiOpcode = 0;
    // Zero when no XTEST keyboard was found; rawEvent then lets a raw event from any device be
    // matched against the ledger.
    xcb_input_device_id_t xtestKeyboard = 0;
    int wakeFd = -1;
    std::thread thread;
    std::atomic<bool> stopping{false};
    // True from start until run ends, so a lost connection clears it too while the finished thread
    // still waits to be joined.
    std::atomic<bool> alive{false};

    // Commands from other threads, applied on the backend thread.
    std::mutex mutex;
    std::condition_variable applied;
    // An empty optional means no change was asked for; an empty vector inside it means release
    // every grab. A newer set replaces one not yet taken.
    std::optional<std::vector<KeyGrab>> wantedGrabs;
    uint64_t requested = 0;  // sync tickets handed out
    uint64_t done = 0;       // sync tickets served
    uint64_t ungrabRequested = 0;
    uint64_t ungrabDone = 0;
    uint64_t resyncRequested = 0;
    uint64_t resyncDone = 0;
    std::vector<KeyGrab> failed;
    struct Probe {
        KeyGrab grab;
        std::shared_ptr<std::promise<bool>> answer;
    };
    std::vector<Probe> probes;

    // Backend-thread state.
    std::vector<KeyGrab> grabs;   // the wanted set, kept to re-apply after a keymap change
    std::set<XGrab> active;       // grabs held on the server
    std::bitset<256> grabbedKeycodes;
    std::bitset<256> down;        // keys held, as this connection has seen them
    int64_t reportedHeld = 0;     // the held bits of the last of the user's events given to the sink
    std::array<int64_t, 256> bitOf{};
    std::bitset<256> isModifier;
    std::array<uint16_t, 6> maskOfBit{};  // indexed by bit position of the modifier bits
    uint16_t numLockMask = XCB_MOD_MASK_2;
    struct Pending {
        xcb_keycode_t keycode;
        bool own;
        std::chrono::steady_clock::time_point deadline;
    };
    // At most one raw press waits at a time, because whatever event comes next settles it.
    std::optional<Pending> pending;

    void report(const std::string& line) const {
        if (log) log(line);
        else std::fprintf(stderr, "quillet keys: %s\n", line.c_str());
    }

    // Built from the keys that are down, so a bit shared by two keys stays set until both are
    // released: with both Shifts held, letting go of one changes nothing here.
    int64_t heldBits() const {
        int64_t bits = 0;
        for (int kc = 0; kc < 256; ++kc)
            if (down[kc]) bits |= bitOf[kc];
        return bits;
    }

    // Answers whether the sink wants the key swallowed. An exception counts as no, so the key
    // still reaches the focused program, and it must not escape because that would end the process
    // from the backend thread.
    bool deliver(const KeyInput& in) {
        if (!in.own) reportedHeld = in.held;
        try {
            return sink ? sink(in) : false;
        } catch (const std::exception& e) {
            report(std::string("key event handler failed: ") + e.what());
        } catch (...) {
            report("key event handler failed");
        }
        return false;
    }

    // The eventfd adds up its writes, so several wakes before the loop gets to read become one
    // pass, which takes all the requests queued by then.
    void wake() const {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
    }

    // ---- set-up ----

    bool connect(const std::string& display) {
        // xcb_connect fills in the number of the default screen, and the loop below steps to that
        // screen's root, the window that carries the event selection and the grabs.
        int screenNo = 0;
        c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screenNo);
        if (!c || xcb_connection_has_error(c)) {
            report("no X display (" + std::string(display.empty() ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "DISPLAY not set") : display) + ")");
            return false;
        }
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
        root = it.data->root;

        if (auto missing = missingExtension(c, &xiOpcode)) {
            report(*missing);
            return false;
        }

        // Only presses arrive for a held key's repeats.
        auto* xkb = xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr);
        const bool haveXkb = xkb && xkb->supported;
        std::free(xkb);
        if (haveXkb) {
            // Without this flag a held key repeats as release and press pairs, which would look
            // like the user letting go of the shortcut again and again. A refusal is logged and
            // the backend carries on.
            auto* f = xcb_xkb_per_client_flags_reply(
                c,
                xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                         XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0),
                nullptr);
            if (!f || !(f->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT))
                report("detectable auto-repeat is not supported; held shortcut keys may repeat");
            std::free(f);
        } else {
            report("the X server has no XKB extension; held shortcut keys may repeat");
        }

        findXtestKeyboard();
        // The request expects the mask words directly behind the header, and the header's 1 says
        // that one 32-bit word follows.
        struct {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } em{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
             XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE};
        // Selected before the held keys are queried below, so a key that changes after that query
        // still arrives as an event and no gap opens between the two.
        xcb_input_xi_select_events(c, root, 1, &em.head);

        loadKeymap();
        auto* km = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr);
        if (km) {
            // The reply packs 256 keys into 32 bytes, lowest bit first: keycode 37 is bit 5 of
            // byte 4. Keys already held at start thus count as down, and their release is
            // reported.
            for (int kc = 0; kc < 256; ++kc) down[kc] = (km->keys[kc / 8] >> (kc % 8)) & 1;
            std::free(km);
        }
        xcb_flush(c);
        return !xcb_connection_has_error(c);
    }

    void findXtestKeyboard() {
        auto* r = xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr);
        if (!r) return;
        for (auto it = xcb_input_xi_query_device_infos_iterator(r); it.rem; xcb_input_xi_device_info_next(&it)) {
            const char* name = xcb_input_xi_device_info_name(it.data);
            const int len = xcb_input_xi_device_info_name_length(it.data);
            // The name is not null-terminated, hence the explicit length.
            if (std::string(name, len) == "Virtual core XTEST keyboard") xtestKeyboard = it.data->deviceid;
        }
        std::free(r);
    }

    // Which keys are modifiers, which modifier bit each sets, and which X modifier mask each bit gives.
    void loadKeymap() {
        const xcb_setup_t* setup = xcb_get_setup(c);
        const uint8_t minKc = setup->min_keycode, maxKc = setup->max_keycode;
        bitOf.fill(0);
        isModifier.reset();
        std::array<std::vector<uint32_t>, 256> syms;
        if (auto* km = xcb_get_keyboard_mapping_reply(
                c, xcb_get_keyboard_mapping(c, minKc, maxKc - minKc + 1), nullptr)) {
            const xcb_keysym_t* s = xcb_get_keyboard_mapping_keysyms(km);
            const int per = km->keysyms_per_keycode;
            for (int kc = minKc; kc <= maxKc; ++kc) {
                for (int col = 0; col < per; ++col) {
                    // Keysyms lie in rows, one row per keycode starting at minKc. With minKc 8 and
                    // 7 keysyms per key, keycode 37 begins at (37 - 8) * 7 = 203.
                    const uint32_t sym = s[(kc - minKc) * per + col];
                    if (sym) syms[kc].push_back(sym);
                    // The first column with a modifier keysym decides the key's bit; later columns
                    // cannot change it.
                    if (!bitOf[kc]) bitOf[kc] = bitForKeysym(sym);
                }
            }
            std::free(km);
        }
        // Defaults where the modifier map says nothing: Control, Control, Mod1, Shift, Mod4.
        maskOfBit = {XCB_MOD_MASK_CONTROL, XCB_MOD_MASK_CONTROL, XCB_MOD_MASK_1, XCB_MOD_MASK_SHIFT, XCB_MOD_MASK_4, 0};
        numLockMask = XCB_MOD_MASK_2;
        std::array<bool, 5> found{};
        if (auto* mm = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr)) {
            const xcb_keycode_t* kcs = xcb_get_modifier_mapping_keycodes(mm);
            const int per = mm->keycodes_per_modifier;
            for (int m = 0; m < 8; ++m) {
                for (int i = 0; i < per; ++i) {
                    const xcb_keycode_t kc = kcs[m * per + i];
                    if (!kc) continue;
                    // Taken from the server's modifier map, not from the keysyms. A key such as
                    // Caps Lock therefore counts as a modifier though its bit is 0, and it is
                    // reported as flagsChanged with the held bits unchanged.
                    isModifier[kc] = true;
                    for (uint32_t sym : syms[kc]) {
                        // Row m of the modifier map corresponds to mask 1 << m, so Num Lock in row
                        // 4 gives 0x10, which is Mod2.
                        if (sym == kNumLock) numLockMask = uint16_t(1u << m);
                        const int64_t bit = bitForKeysym(sym);
                        if (!bit) continue;
                        // The bit's position indexes maskOfBit: a bit of value 8 has three
                        // trailing zeros and uses slot 3. The first row that has the bit wins, so
                        // the second Alt or Super key cannot replace its mask.
                        const int pos = __builtin_ctzll(uint64_t(bit));
                        if (!found[pos]) maskOfBit[pos] = uint16_t(1u << m), found[pos] = true;
                    }
                }
            }
            std::free(mm);
        }
    }

    // Several bits may give the same mask. By default the dictation key and the other Ctrl both
    // become Control, so a grab for one also fires for the other, and telling them apart is left
    // to the held bits.
    uint16_t maskFor(int64_t bits) const {
        uint16_t mask = 0;
        for (int pos = 0; pos < 5; ++pos)
            if (bits & (int64_t(1) << pos)) mask |= maskOfBit[pos];
        return mask;
    }

    // ---- grabs ----

    void applyGrabs() {
        // These are the exact masks that were granted, Caps Lock and Num Lock variants included.
        // After a keymap change numLockMask may already hold a new value, so masks worked out
        // again here could miss the old grabs.
        for (const auto& g : active) xcb_ungrab_key(c, g.keycode, root, g.mask);
        active.clear();
        grabbedKeycodes.reset();
        std::vector<KeyGrab> failedNow;
        std::set<XGrab> wanted;
        std::vector<std::pair<XGrab, KeyGrab>> order;
        for (const auto& g : grabs) {
            const auto kc = x11FromMac(int(g.key));
            // X keycodes run from 8 to 255; checking first keeps the cast to the 8-bit keycode
            // type from wrapping.
            if (!kc || *kc < 8 || *kc > 255) {
                report("no X key for shortcut key code " + std::to_string(g.key));
                failedNow.push_back(g);
                continue;
            }
            XGrab xg{xcb_keycode_t(*kc), maskFor(g.mods)};
            // Shortcuts that come down to the same keycode and mask are grabbed once, in the order
            // they were given.
            if (wanted.insert(xg).second) order.emplace_back(xg, g);
        }
        const auto locks = lockVariants();
        for (const auto& [xg, g] : order) {
            if (grabChecked(xg)) {
                active.insert(xg);
                // Tells rawEvent which presses may be followed by a grab's own press and so have
                // to wait.
                grabbedKeycodes[xg.keycode] = true;
            } else {
                report("shortcut key " + labelForMac(int(g.key)) + " (X keycode " + std::to_string(xg.keycode) +
                       ", modifiers 0x" + hex(xg.mask) + ") is already taken by another program");
                failedNow.push_back(g);
            }
        }
        // Keep only the base masks in `active`; the lock variants are released with them.
        std::set<XGrab> expanded;
        // Each granted combination is stored under all four lock masks: Ctrl (0x4) with Num Lock
        // on 0x10 becomes 0x4, 0x6, 0x14 and 0x16. The release loops rely on this and add no
        // variants themselves.
        for (const auto& g : active)
            for (uint16_t lk : locks) expanded.insert({g.keycode, uint16_t(g.mask | lk)});
        active = std::move(expanded);
        xcb_flush(c);
        // The lock is taken just to publish the result, so failedGrabs does not have to wait
        // through the round trips above.
        std::lock_guard lock(mutex);
        failed = std::move(failedNow);
    }

    // X matches a grab's modifiers exactly, so without these variants a shortcut would stop
    // working as soon as Caps Lock or Num Lock was on.
    std::array<uint16_t, 4> lockVariants() const {
        return {0, XCB_MOD_MASK_LOCK, numLockMask, uint16_t(XCB_MOD_MASK_LOCK | numLockMask)};
    }

    // Grabs the combination with every Caps Lock / Num Lock variant; on any refusal releases them all
    // (releasing does nothing to another client's grab) and answers false.
    bool grabChecked(const XGrab& xg) {
        // The synchronous keyboard mode freezes the keyboard at a grabbed press until grabbedPress
        // answers it, which gives the sink time to choose between swallowing and passing on. All
        // four requests go out before the first check, which saves waiting for each one in turn.
        std::vector<xcb_void_cookie_t> cookies;
        for (uint16_t lk : lockVariants())
            cookies.push_back(
                xcb_grab_key_checked(c, 1, root, xg.mask | lk, xg.keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
        bool ok = true;
        for (auto ck : cookies) {
            if (auto* err = xcb_request_check(c, ck)) {
                ok = false;
                std::free(err);
            }
        }
        if (!ok)
            for (uint16_t lk : lockVariants()) xcb_ungrab_key(c, xg.keycode, root, xg.mask | lk);
        return ok;
    }

    bool tryGrab(const KeyGrab& g) {
        const auto kc = x11FromMac(int(g.key));
        if (!kc || *kc < 8 || *kc > 255) return true;  // no such key here: nobody can hold it
        const XGrab xg{xcb_keycode_t(*kc), maskFor(g.mods)};
        // A combination this backend already holds counts as available. Going on would grab it
        // again and then release it, taking away the live shortcut.
        if (active.count(xg)) return true;
        if (!grabChecked(xg)) return false;
        for (uint16_t lk : lockVariants()) xcb_ungrab_key(c, xg.keycode, root, xg.mask | lk);
        roundTrip();  // released on the server before anyone hears the answer
        return true;
    }

    static std::string hex(unsigned v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%x", v);
        return buf;
    }

    void releaseEverything() {
        if (!c || xcb_connection_has_error(c)) return;
        for (const auto& g : active) xcb_ungrab_key(c, g.keycode, root, g.mask);
        active.clear();
        // Lets go of a press that is still frozen and unanswered, so the keyboard does not stay
        // stuck while the backend shuts down.
        xcb_allow_events(c, XCB_ALLOW_REPLAY_KEYBOARD, XCB_CURRENT_TIME);
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        xcb_flush(c);
    }

    // The focus itself is of no interest. X handles a connection's requests in order, so once this
    // reply is here the earlier requests have taken effect and the events sent before it are in
    // xcb's queue.
    void roundTrip() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

    // Takes the keys' state from the server, after the program's own key events: a release of ours (the
    // paster lets go of the modifiers still held) can have ended a key the user still holds through XTEST,
    // whose real release then gives no event. The listener, which passes over our own events, hears of
    // what changed as one event of the user's.
    void takeKeyStateFromServer() {
        const auto cookie = xcb_query_keymap(c);
        xcb_flush(c);
        auto* keymap = xcb_query_keymap_reply(c, cookie, nullptr);
        // The events the server sent before it answered happened before the state it gave; the rest after.
        std::vector<xcb_generic_event_t*> later;
        while (auto* ev = xcb_poll_for_queued_event(c)) {
            // The signed difference keeps the order right when the 32-bit counter wraps: event
            // 0xffffffff against cookie 0 gives -1, which is earlier. An event with the cookie's
            // own number came after the query was handled and waits until the snapshot is applied.
            if (int32_t(ev->full_sequence - cookie.sequence) < 0) {
                event(ev);
                std::free(ev);
            } else {
                later.push_back(ev);
            }
        }
        if (keymap) {
            for (int kc = 8; kc < 256; ++kc) {
                const bool isDown = (keymap->keys[kc / 8] >> (kc % 8)) & 1;
                // A press still waiting for its grab's own press is settled by that one.
                if (isDown == down[kc] || (pending && pending->keycode == kc)) continue;
                // A key other than a modifier that turns out to be held is marked without a
                // keyDown. If it turns out to be released, its keyUp is delivered.
                down[kc] = isDown;
                if (!isDown && !isModifier[kc])
                    deliver({KeyInput::Type::keyUp, macOf(xcb_keycode_t(kc)), heldBits(), false, false});
            }
            std::free(keymap);
            // However many modifiers differ, one event carries the final state, and none is sent
            // when the user's last event already reported the same bits.
            if (heldBits() != reportedHeld) deliver({KeyInput::Type::flagsChanged, 0, heldBits(), false, false});
        }
        for (auto* ev : later) {
            event(ev);
            std::free(ev);
        }
    }

    // ---- events ----

    int64_t macOf(xcb_keycode_t kc) const { return macFromX11(kc).value_or(kLinuxOnlyBase); }

    void keyPressed(xcb_keycode_t kc, bool own) {
        // A modifier's repeats are dropped because they change no bits, while other keys are
        // delivered with the repeat flag set. The key is marked down before heldBits runs, so a
        // modifier's own press includes its bit.
        const bool repeat = down[kc];
        down[kc] = true;
        if (isModifier[kc]) {
            if (!repeat) deliver({KeyInput::Type::flagsChanged, 0, heldBits(), false, own});
        } else {
            deliver({KeyInput::Type::keyDown, macOf(kc), heldBits(), repeat, own});
        }
    }

    void keyReleased(xcb_keycode_t kc, bool own) {
        if (!down[kc]) return;  // already seen through the other stream
        // Cleared before heldBits runs, so the event for a released modifier no longer carries its
        // bit.
        down[kc] = false;
        if (isModifier[kc]) deliver({KeyInput::Type::flagsChanged, 0, heldBits(), false, own});
        else deliver({KeyInput::Type::keyUp, macOf(kc), heldBits(), false, own});
    }

    // Counts the waiting press as an ordinary one. It is emptied before delivery so that the press
    // cannot be settled twice. The sink's answer is unused here, since a press without a grab
    // cannot be kept from other programs.
    void flushPending() {
        if (!pending) return;
        const Pending p = *pending;
        pending.reset();
        keyPressed(p.keycode, p.own);
    }

    void rawEvent(const xcb_input_raw_key_press_event_t* ev, bool press) {
        const auto kc = xcb_keycode_t(ev->detail);
        // A press from a physical keyboard skips the ledger, so a user typing the same key as the
        // paster does not use up its entry.
        const bool fromXtest = !xtestKeyboard || ev->sourceid == xtestKeyboard;
        if (press) {
            if (down[kc]) return;  // the grab's own press came first
            const bool own = fromXtest && SyntheticKeyLedger::shared().consume(kc, true);
            if (grabbedKeycodes[kc] && !isModifier[kc]) {
                // If the press activates one of our grabs, the grab's own press follows; that one decides.
                pending = Pending{kc, own, std::chrono::steady_clock::now() + kPendingWait};
                return;
            }
            keyPressed(kc, own);
        } else {
            if (!down[kc]) return;
            // Ownership is looked up after the down check above, so a release already handled
            // through the grab's stream does not take a second ledger entry.
            keyReleased(kc, fromXtest && SyntheticKeyLedger::shared().consume(kc, false));
        }
    }

    void grabbedPress(const xcb_key_press_event_t* ev) {
        const xcb_keycode_t kc = ev->detail;
        bool own;
        // The raw event has already taken the ledger entry, so its answer is carried over; asking
        // again would find nothing and report our own key as the user's.
        if (pending && pending->keycode == kc) {
            own = pending->own;
            pending.reset();
        } else {
            // A different key was waiting and was pressed earlier, so it is delivered first to
            // keep the order of the presses.
            flushPending();
            // Core events do not name their source device, so the ledger alone decides. A key that
            // is already down is a repeat and must not take an entry.
            own = !down[kc] && SyntheticKeyLedger::shared().consume(kc, true);
        }
        const bool repeat = down[kc];
        down[kc] = true;
        bool swallow = false;
        if (isModifier[kc]) {
            if (!repeat) deliver({KeyInput::Type::flagsChanged, 0, heldBits(), false, own});
        } else {
            swallow = deliver({KeyInput::Type::keyDown, macOf(kc), heldBits(), repeat, own});
        }
        // Answer every press the grab delivers, or the keyboard stays frozen.
        xcb_allow_events(c, swallow ? XCB_ALLOW_ASYNC_KEYBOARD : XCB_ALLOW_REPLAY_KEYBOARD, XCB_CURRENT_TIME);
        // xcb buffers requests and the loop may sleep next, so an answer left unsent would keep
        // the keyboard frozen. Swallowing keeps the key with our grab until its release; replaying
        // ends the grab and passes the press on to the focused program.
        xcb_flush(c);
    }

    void event(xcb_generic_event_t* ev) {
        // The top bit marks events sent by another client: a KeyPress sent that way arrives as
        // 130, and 130 & 0x7f gives the plain type 2.
        const uint8_t type = ev->response_type & 0x7f;
        // Anything but the grab's own press settles a pending raw press on its own.
        if (type != XCB_KEY_PRESS) flushPending();
        switch (type) {
            case 0: {
                auto* err = reinterpret_cast<xcb_generic_error_t*>(ev);
                report("X error " + std::to_string(err->error_code) + " (request " + std::to_string(err->major_code) +
                       "." + std::to_string(err->minor_code) + ")");
                break;
            }
            case XCB_KEY_PRESS: grabbedPress(reinterpret_cast<xcb_key_press_event_t*>(ev)); break;
            case XCB_KEY_RELEASE: {
                const auto* kr = reinterpret_cast<xcb_key_release_event_t*>(ev);
                // The raw release may have come first. The check on down then skips both the
                // delivery and the ledger lookup.
                if (down[kr->detail]) keyReleased(kr->detail, SyntheticKeyLedger::shared().consume(kr->detail, false));
                break;
            }
            case XCB_MAPPING_NOTIFY: {
                const auto* mn = reinterpret_cast<xcb_mapping_notify_event_t*>(ev);
                if (mn->request == XCB_MAPPING_KEYBOARD || mn->request == XCB_MAPPING_MODIFIER) {
                    // Must come before applyGrabs, which turns modifier bits into masks through
                    // the tables rebuilt here.
                    loadKeymap();
                    applyGrabs();
                }
                break;
            }
            case XCB_GE_GENERIC: {
                const auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
                // Every extension's generic events share this type, and event_type has a meaning
                // only within one extension, so the opcode is compared first.
                if (ge->extension != xiOpcode) break;
                const auto* raw = reinterpret_cast<xcb_input_raw_key_press_event_t*>(ev);
                if (ge->event_type == XCB_INPUT_RAW_KEY_PRESS) rawEvent(raw, true);
                else if (ge->event_type == XCB_INPUT_RAW_KEY_RELEASE) rawEvent(raw, false);
                break;
            }
            default: break;
        }
    }

    // ---- the thread ----

    void run() {
        while (!stopping.load()) {
            // Commands go first. The events that their round trips bring in are then handled
            // below, before any waiting caller is told that its ticket is done.
            const auto served = serveCommands();
            while (auto* ev = xcb_poll_for_event(c)) {
                event(ev);
                std::free(ev);
            }
            if (served) {
                // Everything the server sent before the round trip has been read: a raw press still
                // pending now has no grabbed press coming.
                flushPending();
                std::lock_guard lock(mutex);
                done = served->first;
                ungrabDone = served->second;
                applied.notify_all();
            }
            if (xcb_connection_has_error(c)) {
                report("the X connection was lost; shortcuts no longer work");
                break;
            }
            int timeout = -1;
            if (pending) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    pending->deadline - std::chrono::steady_clock::now());
                // Whole milliseconds are compared, so a remainder below one counts as due.
                // Otherwise the timeout rounds up: 12.7 ms left becomes 12 and then 13, so poll
                // does not wake just short of the deadline.
                if (left.count() <= 0) {
                    flushPending();
                    continue;
                }
                timeout = int(left.count()) + 1;
            }
            // Events that xcb has already read into its own queue do not make the descriptor
            // readable, so the queue has to be emptied above before sleeping here.
            pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeFd, POLLIN, 0}};
            if (::poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
                uint64_t n;
                [[maybe_unused]] auto r = ::read(wakeFd, &n, sizeof n);
            }
        }
        releaseEverything();
        // Cleared before the lock is taken. A waiter either sees it in its check or is already
        // asleep when notify_all comes, so none sits out its whole timeout.
        alive = false;
        std::lock_guard lock(mutex);
        done = requested;
        ungrabDone = ungrabRequested;
        resyncDone = resyncRequested;
        applied.notify_all();
    }

    // Applies what other threads asked for. When any of them waits, makes a round trip and answers the
    // tickets to publish once the events read meanwhile have been handled.
    std::optional<std::pair<uint64_t, uint64_t>> serveCommands() {
        std::optional<std::vector<KeyGrab>> g;
        std::vector<Probe> asked;
        uint64_t ticket, ungrab, resync;
        bool needSync, needUngrab, needResync;
        {
            // Everything is taken in one short hold. The work below talks to the server and can
            // call the sink, and other threads must be able to queue requests meanwhile.
            std::lock_guard lock(mutex);
            g.swap(wantedGrabs);
            asked.swap(probes);
            ticket = requested;
            ungrab = ungrabRequested;
            resync = resyncRequested;
            needSync = ticket != done;
            needUngrab = ungrab != ungrabDone;
            needResync = resync != resyncDone;
        }
        if (g) {
            grabs = std::move(*g);
            applyGrabs();
        }
        // Answered after a new set of grabs is in place, so combinations that were just taken are
        // recognised as our own.
        for (auto& p : asked) p.answer->set_value(tryGrab(p.grab));
        if (needUngrab) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        if (needResync) {
            // Makes its own round trip and handles the events queued by then, so its ticket is
            // published here instead of in run.
            takeKeyStateFromServer();
            std::lock_guard lock(mutex);
            resyncDone = resync;
            applied.notify_all();
        }
        if (!needSync && !needUngrab) return std::nullopt;
        roundTrip();
        return std::make_pair(ticket, ungrab);
    }

    // Hands the backend thread a ticket of `asked` and waits until `served` reaches it.
    bool ask(uint64_t Impl::*asked, uint64_t Impl::*served, std::chrono::milliseconds timeout) {
        // Not to be used from inside the sink, which runs on the very thread that serves the
        // tickets: the wait would last the full timeout and answer false.
        if (!alive) return false;
        uint64_t ticket;
        {
            std::lock_guard lock(mutex);
            ticket = ++(this->*asked);
        }
        wake();
        return waitFor(served, ticket, timeout);
    }

    // One pass can serve several tickets: when done goes from 3 to 5, the callers holding 4 and 5
    // both continue. A backend that has ended also wakes them, but the answer is then false.
    bool waitFor(uint64_t X11KeyBackend::Impl::*counter, uint64_t ticket, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        return applied.wait_for(lock, timeout, [&] { return this->*counter >= ticket || !alive.load(); }) &&
               alive.load();
    }
};

X11KeyBackend::X11KeyBackend() : impl_(std::make_unique<Impl>()) {}

X11KeyBackend::~X11KeyBackend() { stop(); }

bool X11KeyBackend::start(Sink sink, Log log, const std::string& display) {
    Impl& d = *impl_;
    if (d.alive) return true;
    // Joins a thread that ended by itself as well; assigning a new thread over one not yet joined
    // would end the process.
    stop();  // whatever is left of a connection that was lost
    d.sink = std::move(sink);
    d.log = std::move(log);
    if (!d.connect(display)) {
        if (d.c) xcb_disconnect(d.c);
        d.c = nullptr;
        return false;
    }
    d.wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    d.stopping = false;
    d.alive = true;
    d.thread = std::thread([&d] { d.run(); });
    std::lock_guard lock(gRunningMutex);
    gRunning.push_back(this);
    return true;
}

void X11KeyBackend::stop() {
    Impl& d = *impl_;
    {
        std::lock_guard lock(gRunningMutex);
        // Taken off the list before the thread is stopped. If a process-wide request is under way,
        // the lock waits for it while the thread can still answer.
        std::erase(gRunning, this);
    }
    if (d.thread.joinable()) {
        d.stopping = true;
        d.wake();
        // The thread uses the connection and the eventfd up to its last step, so both are closed
        // after the join.
        d.thread.join();
    }
    if (d.c) xcb_disconnect(d.c);
    d.c = nullptr;
    if (d.wakeFd >= 0) ::close(d.wakeFd);
    d.wakeFd = -1;
    d.alive = false;
    d.pending.reset();
    d.down.reset();
    d.reportedHeld = 0;
    d.active.clear();
}

bool X11KeyBackend::running() const { return impl_->alive.load(); }

void X11KeyBackend::setGrabs(std::vector<KeyGrab> grabs) {
    Impl& d = *impl_;
    {
        std::lock_guard lock(d.mutex);
        // A set given before start stays here, and the new thread applies it in its first pass,
        // before it sleeps.
        d.wantedGrabs = std::move(grabs);
    }
    if (d.alive) d.wake();
}

std::vector<KeyGrab> X11KeyBackend::failedGrabs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->failed;
}

bool X11KeyBackend::sync(std::chrono::milliseconds timeout) {
    return impl_->ask(&Impl::requested, &Impl::done, timeout);
}

bool X11KeyBackend::canGrab(const KeyGrab& grab, std::chrono::milliseconds timeout) {
    Impl& d = *impl_;
    // A combination is reported as taken just when the server refused the grab. A backend that is
    // not running or does not answer in time gives true.
    if (!d.alive) return true;
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> result = answer->get_future();
    {
        std::lock_guard lock(d.mutex);
        // The promise is shared with the backend thread, so an answer that comes after this caller
        // gave up still has somewhere to go.
        d.probes.push_back({grab, std::move(answer)});
    }
    d.wake();
    if (result.wait_for(timeout) != std::future_status::ready) return true;
    try {
        return result.get();
    } catch (const std::future_error&) {  // the backend stopped before it answered
        return true;
    }
}

X11KeyBackend::Support X11KeyBackend::check(const std::string& display) {
    int screen = 0;
    // Uses a short connection of its own, so it works without a started backend. A failed
    // xcb_connect also returns an object, which has to be disconnected like a good one.
    xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
    Support support = Support::noDisplay;
    if (c && !xcb_connection_has_error(c)) support = missingExtension(c) ? Support::missingExtensions : Support::ok;
    if (c) xcb_disconnect(c);
    return support;
}

bool X11KeyBackend::endActiveGrab(std::chrono::milliseconds timeout) {
    return impl_->ask(&Impl::ungrabRequested, &Impl::ungrabDone, timeout);
}

bool X11KeyBackend::takeKeyStateFromServer(std::chrono::milliseconds timeout) {
    return impl_->ask(&Impl::resyncRequested, &Impl::resyncDone, timeout);
}

namespace {

// Asks every running backend of the process; true when each one answered.
bool everyRunning(bool (X11KeyBackend::*request)(std::chrono::milliseconds), std::chrono::milliseconds timeout) {
    std::lock_guard lock(gRunningMutex);
    bool ok = true;
    // The request stands before && so that a failure in one backend does not keep the rest from
    // being asked. The timeout holds for each in turn: two silent backends at 100 ms take about
    // 200 ms.
    for (auto* b : gRunning) ok = (b->*request)(timeout) && ok;
    return ok;
}

}  // namespace

bool X11KeyBackend::takeKeyStatesFromServer(std::chrono::milliseconds timeout) {
    return everyRunning(&X11KeyBackend::takeKeyStateFromServer, timeout);
}

bool X11KeyBackend::endActiveGrabs(std::chrono::milliseconds timeout) {
    return everyRunning(&X11KeyBackend::endActiveGrab, timeout);
}

}  // namespace keys
