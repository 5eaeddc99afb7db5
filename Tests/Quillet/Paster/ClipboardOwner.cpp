// A clipboard owner of the tests, through data control: it puts text on the clipboard, and besides it a
// format it is slow to give (a picture being converted, say).
//   clipboard-owner TEXT SLOW_MS      prints "ready" once the compositor holds the selection
// "text/plain;charset=utf-8" and "text/plain" are answered at once, "image/png" after SLOW_MS. Runs until its
// selection is replaced or stdin closes.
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

struct Owner {
    wl_seat* seat = nullptr;
    zwlr_data_control_manager_v1* manager = nullptr;
    std::string text;
    std::chrono::milliseconds slow{0};
    std::vector<std::pair<int, Clock::time_point>> late;  // the slow format's readers, and when they get it
    bool cancelled = false;
};

void writeAll(int fd, const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += size_t(n);
    }
}

const wl_registry_listener registryListener = {
    [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto* o = static_cast<Owner*>(data);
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
        if (!std::strcmp(mimeType, "image/png")) {
            o->late.emplace_back(fd, Clock::now() + o->slow);
            return;
        }
        writeAll(fd, o->text);
        ::close(fd);
    },
    [](void* data, zwlr_data_control_source_v1*) { static_cast<Owner*>(data)->cancelled = true; },
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    ::signal(SIGPIPE, SIG_IGN);  // a reader that went away
    Owner o;
    o.text = argv[1];
    o.slow = std::chrono::milliseconds(std::atoi(argv[2]));
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return 1;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &o);
    wl_display_roundtrip(display);
    if (!o.seat || !o.manager) return 1;
    zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(o.manager, o.seat);
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(o.manager);
    zwlr_data_control_source_v1_add_listener(source, &sourceListener, &o);
    for (const char* type : {"text/plain;charset=utf-8", "text/plain", "image/png"})
        zwlr_data_control_source_v1_offer(source, type);
    zwlr_data_control_device_v1_set_selection(device, source);
    if (wl_display_roundtrip(display) < 0) return 1;
    std::puts("ready");
    std::fflush(stdout);

    while (!o.cancelled) {
        int wait = 100;
        for (const auto& [fd, due] : o.late)
            wait = std::min<int>(wait, int(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 due - Clock::now()).count())));
        wl_display_flush(display);
        pollfd p[2] = {{wl_display_get_fd(display), POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(p, 2, wait) > 0) {
            if (p[0].revents & POLLIN) {
                if (wl_display_dispatch(display) < 0) return 1;
            }
            if (p[1].revents & (POLLIN | POLLHUP)) {
                char c;
                if (::read(0, &c, 1) <= 0) break;
            }
        }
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
