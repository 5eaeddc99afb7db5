// A clipboard owner of the tests, through data control: it puts text on the clipboard, and besides it a
// format it is slow to give (a picture being converted, say).
//   clipboard-owner TEXT SLOW_MS      prints "ready" once the compositor holds the selection
// "text/plain;charset=utf-8" and "text/plain" are answered at once, "image/png" after SLOW_MS. Runs until its
// selection is replaced or stdin closes.
//   clipboard-owner --keep            a clipboard keeper (as wl-clip-persist and clipman's persist mode are):
// prints "ready", then takes each new selection of another client over with a copy of its text formats,
// printing "kept TEXT" each time. Runs until stdin closes.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wayland-client.h>

#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

// One instance lives in main for the whole run. The listeners get its address as their user data
// and fill it in while events are dispatched, and the main loop reads it between dispatches on the
// same thread, so no locking is needed.
struct Owner {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    std::string text;
    std::chrono::milliseconds slow{0};
    std::vector<std::pair<int, Clock::time_point>> late;  // the slow format's readers, and when they get it
    bool cancelled = false;
};

// A pipe may take only part of the bytes, so the write resumes at the offset reached. An error
// ends it silently. That relies on SIGPIPE being ignored, as otherwise a reader that has gone
// would kill the process. The descriptor stays the caller's to close.
void writeAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

// Binds the seat and data control into `T`'s `seat` and `manager`.
template <class T>
const wl_registry_listener registryListener = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto* o = static_cast<T*>(data);
        // The first seat announced wins; further ones match neither branch.
        if (!std::strcmp(interface, wl_seat_interface.name) && !o->seat)
            o->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
        else if (!std::strcmp(interface, zwlr_data_control_manager_v1_interface.name))
            o->manager = static_cast<zwlr_data_control_manager_v1*>(
                wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
    },
    [](void*, wl_registry*, uint32_t) {},
};

const zwlr_data_control_source_v1_listener sourceListener = {
    [](void* data, zwlr_data_control_source_v1*, const char* mimeType, int32_t fd) {
        auto* o = static_cast<Owner*>(data);
        // The descriptor passes to the late list here and stays open, so the reader keeps waiting
        // until the main loop writes to it and closes it.
        if (!std::strcmp(mimeType, "image/png")) {
            o->late.emplace_back(fd, Clock::now() + o->slow);
            return;
        }
        writeAll(fd, o->text);
        ::close(fd);
    },
    [](void* data, zwlr_data_control_source_v1*) { static_cast<Owner*>(data)->cancelled = true; },
};

// The keeper: the offers the compositor announces and their formats, the selection's, and its own copies.
struct Keeper {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    zwlr_data_control_device_v1* device = nullptr;
    std::vector<std::pair<zwlr_data_control_offer_v1*, std::vector<std::string>>> offers;
    // Null while the clipboard is empty.
    zwlr_data_control_offer_v1* selection = nullptr;
    bool changed = false;
    std::vector<std::pair<std::string, std::string>> held;  // what its copy gives
    int live = 0;                                           // its copies not yet replaced
};

// The pointer leads into the offers vector, so it holds only until the next offer is added, which
// can happen in any dispatch. An unknown offer gives null.
std::vector<std::string>* formatsOf(Keeper& k, zwlr_data_control_offer_v1* offer) {
    for (auto& [o, types] : k.offers)
        if (o == offer) return &types;
    return nullptr;
}

const zwlr_data_control_offer_v1_listener keeperOfferListener = {
    [](void* data, zwlr_data_control_offer_v1* offer, const char* type) {
        if (auto* types = formatsOf(*static_cast<Keeper*>(data), offer)) types->emplace_back(type);
    },
};

// An offer is announced first, its formats follow on the offer itself, and then the selection
// event names it. The offer's listener is therefore attached as soon as it is announced, or its
// formats would be lost.
const zwlr_data_control_device_v1_listener keeperDeviceListener = {
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* k = static_cast<Keeper*>(data);
        k->offers.emplace_back(offer, std::vector<std::string>{});
        zwlr_data_control_offer_v1_add_listener(offer, &keeperOfferListener, k);
    },
    [](void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
        auto* k = static_cast<Keeper*>(data);
        k->selection = offer;
        k->changed = true;
    },
    [](void*, zwlr_data_control_device_v1*) {},
    [](void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {},
};

// The descriptor is closed even when no format matches, so a reader sees an end of file instead of
// waiting forever.
const zwlr_data_control_source_v1_listener keeperSourceListener = {
    [](void* data, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
        for (const auto& [t, bytes] : static_cast<Keeper*>(data)->held)
            if (t == type) writeAll(fd, bytes);
        ::close(fd);
    },
    [](void* data, zwlr_data_control_source_v1* source) {
        // This count reaching zero tells the loop in keep() that another client's selection may be
        // taken over.
        --static_cast<Keeper*>(data)->live;
        zwlr_data_control_source_v1_destroy(source);
    },
};

// Gives 0 once stdin closes, and 1 if the connection, the needed globals or a pipe fails.
int keep() {
    Keeper k;
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return 1;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener<Keeper>, &k);
    // The globals arrive as events, so seat and manager are set only after this roundtrip.
    wl_display_roundtrip(display);
    if (!k.seat || !k.manager) return 1;
    k.device = zwlr_data_control_manager_v1_get_data_device(k.manager, k.seat);
    zwlr_data_control_device_v1_add_listener(k.device, &keeperDeviceListener, &k);
    if (wl_display_roundtrip(display) < 0) return 1;
    std::puts("ready");
    std::fflush(stdout);
    for (;;) {
        wl_display_flush(display);
        pollfd p[2] = {{wl_display_get_fd(display), POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(p, 2, -1) <= 0) continue;
        if ((p[0].revents & POLLIN) && wl_display_dispatch(display) < 0) return 1;
        if (p[1].revents & (POLLIN | POLLHUP)) {
            char c;
            if (::read(0, &c, 1) <= 0) break;
        }
        if (!k.changed) continue;
        // Setting its own copy brings a selection event too. Say another client copies: live drops
        // to 0, the text is copied and live becomes 1; the event for that copy then finds live at
        // 1 and is passed over. Taking it up would block, as the keeper would read from a pipe
        // that only it can fill.
        k.changed = false;
        // Its own copy holds the selection: nothing new.
        if (k.live > 0 || !k.selection) continue;
        // Stays valid through the loop below because nothing there dispatches events, which could
        // add an offer and move the vector's contents.
        const std::vector<std::string>* types = formatsOf(k, k.selection);
        if (!types) continue;
        std::vector<std::pair<std::string, std::string>> copy;
        for (const std::string& type : *types) {
            // Matches by prefix, so "text/html" is kept and "image/png" is not.
            if (type.rfind("text/", 0) != 0 && type != "UTF8_STRING" && type != "TEXT" && type != "STRING") continue;
            int fds[2];
            if (::pipe(fds) != 0) return 1;
            zwlr_data_control_offer_v1_receive(k.selection, type.c_str(), fds[1]);
            ::close(fds[1]);
            // The request must leave the client's buffer before the blocking read, or the owner
            // would never hear of it. The keeper's own write end is already closed, so the read
            // ends when the owner closes its end.
            wl_display_flush(display);
            std::string bytes;
            char buffer[4096];
            for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) bytes.append(buffer, size_t(n));
            ::close(fds[0]);
            copy.emplace_back(type, std::move(bytes));
        }
        if (copy.empty()) continue;
        // Filled before the source is offered, since the source's listener answers from it.
        k.held = std::move(copy);
        zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(k.manager);
        zwlr_data_control_source_v1_add_listener(source, &keeperSourceListener, &k);
        for (const auto& [type, bytes] : k.held) zwlr_data_control_source_v1_offer(source, type.c_str());
        zwlr_data_control_device_v1_set_selection(k.device, source);
        ++k.live;
        std::printf("kept %s\n", k.held.front().second.c_str());
        std::fflush(stdout);
    }
    wl_display_disconnect(display);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && !std::strcmp(argv[1], "--keep")) {
        ::signal(SIGPIPE, SIG_IGN);
        return keep();
    }
    if (argc != 3) return 2;
    ::signal(SIGPIPE, SIG_IGN);  // a reader that went away
    Owner o;
    o.text = argv[1];
    o.slow = std::chrono::milliseconds(std::atoi(argv[2]));
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return 1;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener<Owner>, &o);
    wl_display_roundtrip(display);
    if (!o.seat || !o.manager) return 1;
    zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(o.manager, o.seat);
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(o.manager);
    zwlr_data_control_source_v1_add_listener(source, &sourceListener, &o);
    // The formats have to be offered before the source is set as the selection.
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "image/png"})
        zwlr_data_control_source_v1_offer(source, type);
    zwlr_data_control_device_v1_set_selection(device, source);
    // Returns once the compositor has handled the requests above, so "ready" is not printed too
    // early.
    if (wl_display_roundtrip(display) < 0) return 1;
    std::puts("ready");
    std::fflush(stdout);

    // Readers still waiting when the loop ends get an end of file without bytes as the process
    // exits.
    while (!o.cancelled) {
        // Sleeps until the nearest due time, at most 100 ms: readers due in 40 and 250 ms give 40,
        // and one overdue gives 0, so poll returns at once.
        int wait = 100;
        for (const auto& [fd, due] : o.late)
            wait = std::min<int>(wait, int(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 due - Clock::now()).count())));
        wl_display_flush(display);
        pollfd p[2] = {{wl_display_get_fd(display), POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(p, 2, wait) > 0) {
            if (p[0].revents & POLLIN) {
                // Dispatched only when there is something to read, as it would otherwise block and
                // hold up the late readers.
                if (wl_display_dispatch(display) < 0) return 1;
            }
            if (p[1].revents & (POLLIN | POLLHUP)) {
                char c;
                // Input is read and dropped; only its end stops the loop.
                if (::read(0, &c, 1) <= 0) break;
            }
        }
        // Runs after a timeout as well, which is how a late reader is served when no event comes.
        for (auto it = o.late.begin(); it != o.late.end();) {
            if (Clock::now() < it->second) {
                ++it;
                continue;
            }
            writeAll(it->first, "\x89PNG");
            ::close(it->first);
            it = o.late.erase(it);
        }
    }
    wl_display_disconnect(display);
    return 0;
}
