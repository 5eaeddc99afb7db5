// The program's own start and end as a user meets them, on a private desktop (Xvfb with openbox, a session
// bus with the keyring and the accessibility bus, a GTK application open, the private sound server: the
// tests' rigs), each beside the same run's reference, a minimal Qt widgets program with a window of the
// same size (LaunchReference), so a busy machine moves both sides alike:
//   FirstPaint  the start of the process to its window painted on the screen (the window's middle no longer
//               shows the desktop behind it);
//   HandOver    a second launch while the first one runs, to its exit (the first one then shows its window);
//               the reference's second launch makes its application object and ends;
//   Quit        Ctrl+Q in the window to the process's end.
// Each iteration runs the program, then the reference, each through all three; the reported time is the
// program's, the counters give the reference's time and the program's over it.
//
// Run by hand: build/bench/Launch/LaunchBench (it starts and stops its own desktop and sound server).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "Base/TemporaryFiles.h"
#include "Support/XTestClient.h"

namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t behind = 0xff00ff;  // the desktop's colour, which no window of either program has
constexpr uint8_t keyQ = 24;

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string variable(const fs::path& file, const std::string& name) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
    throw std::runtime_error(name + " not in " + file.string());
}

bool waitFor(const std::function<bool()>& done, Steady::duration bound = 120s) {
    const auto end = Steady::now() + bound;
    while (!done()) {
        if (Steady::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// The whole desktop and the sound server for the run, and the X connection the measures look through.
struct Desktop {
    fs::path dir;
    std::string display;
    std::vector<std::string> environment;
    xcb_connection_t* x = nullptr;
    xcb_window_t root = 0;

    Desktop() {
        dir = temporaryfiles::createPrivateFolder("quillet-launch-bench.").value();
        const std::string support = QUILLET_TEST_SUPPORT;
        run(support + "/desktop.sh start " + (dir / "desktop").string());
        run(support + "/pulse-rig.sh start " + (dir / "pulse.env").string() + " > /dev/null");
        std::ifstream(dir / "desktop" / "display") >> display;
        fs::create_directories(dir / "config" / "Quillet");
        std::ofstream(dir / "config" / "Quillet" / "Quillet.conf") << "[General]\nonboarded=true\n";
        environment = {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "TMPDIR=" + dir.string(),
                       "DISPLAY=" + display, "QUILLET_HOME=" + (dir / "home").string(),
                       "XDG_CONFIG_HOME=" + (dir / "config").string(),
                       "XDG_RUNTIME_DIR=" + variable(dir / "desktop" / "env", "QUILLET_DESKTOP_RUNTIME"),
                       "DBUS_SESSION_BUS_ADDRESS=" + variable(dir / "desktop" / "env", "DBUS_SESSION_BUS_ADDRESS"),
                       "PULSE_SERVER=" + variable(dir / "pulse.env", "PULSE_SERVER"), "GSETTINGS_BACKEND=memory"};
        // Nothing but loopback: the program's network calls fail at once.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
            environment.push_back(std::string(proxy) + "=http://127.0.0.1:9");
        x = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(x)) throw std::runtime_error("no X connection to " + display);
        root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
        const uint32_t colour[] = {behind};
        xcb_change_window_attributes(x, root, XCB_CW_BACK_PIXEL, colour);
        xcb_clear_area(x, 0, root, 0, 0, 0, 0);
        xcb_flush(x);
    }
    ~Desktop() {
        xcb_disconnect(x);
        const std::string support = QUILLET_TEST_SUPPORT;
        std::system((support + "/pulse-rig.sh stop " + (dir / "pulse.env").string()).c_str());
        std::system((support + "/desktop.sh stop " + (dir / "desktop").string()).c_str());
        fs::remove_all(dir);
    }

    xcb_atom_t atom(const char* name) const {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(strlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_ATOM_NONE;
        free(r);
        return a;
    }
    std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) const {
        xcb_get_property_reply_t* p = xcb_get_property_reply(x, xcb_get_property(x, 0, window, name, type, 0, 4096), nullptr);
        std::string value;
        if (p) value.assign(static_cast<const char*>(xcb_get_property_value(p)), size_t(xcb_get_property_value_length(p)));
        free(p);
        return value;
    }

    // The managed window with this title, as the window manager lists it.
    std::optional<xcb_window_t> window(const std::string& title) const {
        const std::string list = property(root, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        const auto* windows = reinterpret_cast<const xcb_window_t*>(list.data());
        for (size_t i = 0; i < list.size() / sizeof(xcb_window_t); ++i)
            if (property(windows[i], atom("_NET_WM_NAME"), atom("UTF8_STRING")) == title) return windows[i];
        return std::nullopt;
    }

    // Whether the window shows on the screen and its middle is painted.
    bool painted(xcb_window_t window) const {
        xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(x, xcb_get_window_attributes(x, window), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        free(a);
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(x, xcb_get_geometry(x, window), nullptr);
        xcb_translate_coordinates_reply_t* t =
            xcb_translate_coordinates_reply(x, xcb_translate_coordinates(x, window, root, 0, 0), nullptr);
        bool painted = false;
        if (viewable && g && t) {
            // What the screen shows there, the window and anything above it.
            xcb_get_image_reply_t* image = xcb_get_image_reply(
                x, xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(t->dst_x + g->width / 2 - 2),
                                 int16_t(t->dst_y + g->height / 2 - 2), 5, 5, ~0u),
                nullptr);
            if (image && image->depth == 24) {
                const auto* pixels = reinterpret_cast<const uint32_t*>(xcb_get_image_data(image));
                painted = true;
                for (int i = 0; i < 25; ++i) painted = painted && (pixels[i] & 0xffffff) != behind;
            }
            free(image);
        }
        free(g);
        free(t);
        return painted;
    }
};

Desktop* desktop = nullptr;

struct Program {
    const char* path;
    const char* title;
    std::vector<std::string> secondLaunch;
};
const Program quillet{QUILLET_PROGRAM, "Tavro Beta", {}};
const Program reference{REFERENCE_PROGRAM, "Launch reference", {"--exit"}};

pid_t spawn(const Program& program, const std::vector<std::string>& args, const std::string& tag) {
    std::vector<std::string> argv = {program.path};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = desktop->environment;
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : env) e.push_back(s.data());
    e.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (desktop->dir / (tag + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, a[0], &actions, nullptr, a.data(), e.data()) != 0) throw std::runtime_error("no spawn");
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Waits for the process to end; its exit status.
int ended(pid_t pid, const char* what) {
    int status = 0;
    if (!waitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        throw std::runtime_error(std::string(what) + " did not end");
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Cycle {
    double firstPaint = 0, handOver = 0, quit = 0;  // seconds
};

Cycle cycle(const Program& program, testx::XTestClient& keyboard) {
    const auto seconds = [](Steady::duration d) { return std::chrono::duration<double>(d).count(); };
    Cycle c;
    const std::string tag = fs::path(program.path).filename().string();
    auto start = Steady::now();
    const pid_t pid = spawn(program, {}, tag);
    std::optional<xcb_window_t> window;
    if (!waitFor([&] { return (window = desktop->window(program.title)) && desktop->painted(*window); })) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error(std::string(program.title) + ": no window painted");
    }
    c.firstPaint = seconds(Steady::now() - start);

    start = Steady::now();
    if (ended(spawn(program, program.secondLaunch, tag + "-second"), "the second launch") != 0)
        throw std::runtime_error("the second launch failed");
    c.handOver = seconds(Steady::now() - start);

    // The window manager gives the new window the focus; the key goes to it.
    const xcb_atom_t active = desktop->atom("_NET_ACTIVE_WINDOW");
    waitFor([&] { return desktop->property(desktop->root, active, XCB_ATOM_WINDOW) ==
                         std::string(reinterpret_cast<const char*>(&*window), sizeof(xcb_window_t)); },
            10s);
    keyboard.chord({testx::kc::controlL, keyQ});
    keyboard.sync();
    start = Steady::now();
    if (ended(pid, "the quit") != 0) throw std::runtime_error("the program failed at its quit");
    c.quit = seconds(Steady::now() - start);
    // The desktop's own time to take the window away is nobody's: the next start begins on a clear screen.
    waitFor([&] { return !desktop->window(program.title); }, 10s);
    return c;
}

void measure(benchmark::State& state, double Cycle::*part) {
    testx::XTestClient keyboard(desktop->display);
    if (!keyboard.ok()) {
        state.SkipWithError("no XTest");
        return;
    }
    double ours = 0, theirs = 0;
    try {
        cycle(quillet, keyboard);  // a data folder made, the libraries read into the cache
        cycle(reference, keyboard);
        for (auto _ : state) {
            const double a = cycle(quillet, keyboard).*part;
            const double b = cycle(reference, keyboard).*part;
            state.SetIterationTime(a);
            ours += a;
            theirs += b;
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const double n = double(state.iterations());
    state.counters["reference_ms"] = benchmark::Counter(1000 * theirs / n);
    state.counters["over_reference"] = benchmark::Counter(ours / theirs);
}

void FirstPaint(benchmark::State& state) { measure(state, &Cycle::firstPaint); }
void HandOver(benchmark::State& state) { measure(state, &Cycle::handOver); }
void Quit(benchmark::State& state) { measure(state, &Cycle::quit); }
BENCHMARK(FirstPaint)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(HandOver)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Quit)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Desktop rig;
    desktop = &rig;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
