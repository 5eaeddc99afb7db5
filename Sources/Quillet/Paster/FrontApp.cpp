#include "Quillet/Paster/FrontApp.h"

#include <map>

#include <QGuiApplication>

#include "Platform/Accessibility/FocusedText.h"
#include "Base/UnicodeText.h"

namespace {

// How long the accessibility bus may take to name the active window, at a dictation's start and end: the
// recording starts after it, so this is kept short.
constexpr auto kActiveWindowWait = std::chrono::milliseconds(500);
// At the paste, as long as the paster waits for the focused field.
constexpr auto kFocusWait = std::chrono::milliseconds(3000);
// How long a dictation's start and end, and the paste's check, wait for KWin's first report of a launch (or of a
// KWin started anew): KWin sends it as soon as it runs the script, which a loaded machine may take a while to do.
// Once KWin has reported, nothing waits.
constexpr auto kFirstReportWait = std::chrono::milliseconds(1000);

bool kwinReports(const FrontApp::WaylandWindows& from) {
    return from.kwin && from.kwin->awaitReport(kFirstReportWait);
}

const std::map<std::string, AppCategory>& categories() {
    static const auto* table = new std::map<std::string, AppCategory>{
        {"signal", AppCategory::personal},
        {"org.signal.signal", AppCategory::personal},
        {"telegramdesktop", AppCategory::personal},
        {"org.telegram.desktop", AppCategory::personal},
        {"discord", AppCategory::personal},
        {"com.discordapp.discord", AppCategory::personal},
        {"whatsapp-for-linux", AppCategory::personal},
        {"slack", AppCategory::work},
        {"com.slack.slack", AppCategory::work},
        {"teams-for-linux", AppCategory::work},
        {"thunderbird", AppCategory::email},
        {"org.mozilla.thunderbird", AppCategory::email},
        {"evolution", AppCategory::email},
        {"org.gnome.evolution", AppCategory::email},
        {"geary", AppCategory::email},
        {"org.gnome.geary", AppCategory::email},
        {"mailspring", AppCategory::email},
    };
    return *table;
}

// Terminals, which take Ctrl+V as a control character, and the keys each pastes with out of the box.
const std::map<std::string, platform::PasteKeys>& terminals() {
    using K = platform::PasteKeys;
    static const auto* table = new std::map<std::string, K>{
        {"gnome-terminal-server", K::ctrlShiftV}, {"gnome-terminal", K::ctrlShiftV}, {"konsole", K::ctrlShiftV}, {"alacritty", K::ctrlShiftV},
        {"kitty", K::ctrlShiftV}, {"xfce4-terminal", K::ctrlShiftV}, {"tilix", K::ctrlShiftV},
        {"terminator", K::ctrlShiftV}, {"st-256color", K::ctrlShiftV}, {"wezterm", K::ctrlShiftV},
        {"org.wezfurlong.wezterm", K::ctrlShiftV}, {"foot", K::ctrlShiftV}, {"mate-terminal", K::ctrlShiftV},
        {"lxterminal", K::ctrlShiftV}, {"qterminal", K::ctrlShiftV}, {"terminology", K::ctrlShiftV},
        {"guake", K::ctrlShiftV}, {"yakuake", K::ctrlShiftV}, {"ptyxis", K::ctrlShiftV}, {"sakura", K::ctrlShiftV},
        // Application ids of native Wayland terminals.
        {"org.gnome.terminal", K::ctrlShiftV}, {"org.gnome.console", K::ctrlShiftV}, {"kgx", K::ctrlShiftV},
        {"org.gnome.ptyxis", K::ctrlShiftV}, {"org.kde.konsole", K::ctrlShiftV}, {"org.kde.yakuake", K::ctrlShiftV},
        {"footclient", K::ctrlShiftV}, {"com.mitchellh.ghostty", K::ctrlShiftV}, {"com.gexperts.tilix", K::ctrlShiftV},
        {"io.elementary.terminal", K::ctrlShiftV}, {"org.codeberg.dnkl.foot", K::ctrlShiftV},
        // Their default bindings paste only PRIMARY (Shift+Insert); in rxvt-unicode Ctrl+Shift starts
        // its code-point entry.
        {"xterm", K::shiftInsert}, {"uxterm", K::shiftInsert}, {"urxvt", K::shiftInsert},
    };
    return *table;
}

// Qt's focus window can outlive the keyboard's move to another program's window (a focus-out the toolkit
// sets aside, as during a desktop's shortcut grab): a window the desktop names in front, of another process,
// says the program's own windows do not have the keyboard.
bool ownHasKeyboard(std::optional<int64_t> pidInFront) {
    if (pidInFront && *pidInFront != int64_t(QCoreApplication::applicationPid())) return false;
    return QGuiApplication::focusWindow() != nullptr;
}

}  // namespace

FrontApp::Info FrontApp::current() {
    // A recording starts now and its paste follows: have the accessibility bus ready by then.
    accessibility::prepareFocusedText();
    const auto window = x11::X11Desktop::shared().activeWindow();
    Info info = describe(window);
    if (window) info.window = *window;
    info.ownWindow = ownHasKeyboard(window ? window->pid : std::nullopt);
    return info;
}

FrontApp::Info FrontApp::onWayland(const WaylandWindows& from) {
    accessibility::prepareFocusedText();
    from.compositor.prepareKeyboard();
    const bool own = QGuiApplication::focusWindow() != nullptr;
    if (from.compositor.hasToplevels()) {
        const auto toplevel = from.compositor.activeToplevel();
        Info info = describeToplevel(toplevel);
        if (toplevel) info.window = *toplevel;
        info.ownWindow = own;
        return info;
    }
    Info info;
    info.ownWindow = own;
    if (kwinReports(from)) {
        if (const auto reported = from.kwin->active()) {
            if (!reported->resourceClass.empty()) info.bundleID = info.name = reported->resourceClass;
            info.window = *reported;
            if (reported->pid != 0) info.ownWindow = ownHasKeyboard(reported->pid);
        }
    } else if (const auto active = accessibility::activeWindow(kActiveWindowWait)) {
        // Only an application on the accessibility bus can say it is in front.
        if (!active->application.empty()) info.bundleID = info.name = active->application;
        info.window = *active;
    } else {
        info.window = Untold{};
    }
    info.category = category(info.bundleID);
    return info;
}

FrontApp::Check FrontApp::check(const Window& meant, const WaylandWindows& from) {
    if (const auto* accessible = std::get_if<accessibility::ActiveWindow>(&meant)) {
        // None active is not the one meant.
        return accessibility::activeWindow(kFocusWait) == *accessible ? Check::inFront : Check::notInFront;
    }
    if (std::holds_alternative<Untold>(meant)) {
        // Nothing could name the window meant: one that can be named now is another (the user turned to it).
        if (!from.compositor.hasToplevels() && !kwinReports(from) && accessibility::activeWindow(kActiveWindowWait))
            return Check::notInFront;
        return Check::unchecked;
    }
    if (const auto* window = std::get_if<wl::ReportedWindow>(&meant)) {
        if (!kwinReports(from)) return Check::unchecked;
        const auto front = from.kwin->active();
        if (front && front->id == window->id) return Check::inFront;
        return from.kwin->exists(window->id) ? Check::notInFront : Check::gone;
    }
    const auto* toplevel = std::get_if<wl::Toplevel>(&meant);
    if (from.compositor.hasToplevels()) {
        const auto front = from.compositor.activeToplevel();
        if (!front && !toplevel) return Check::inFront;
        if (front && toplevel && front->id == toplevel->id) return Check::inFront;
        return toplevel && from.compositor.toplevelExists(toplevel->id) ? Check::notInFront : Check::gone;
    }
    if (std::holds_alternative<NoWindow>(meant) && kwinReports(from))
        return from.kwin->active() ? Check::gone : Check::inFront;
    return Check::unchecked;
}

FrontApp::Info FrontApp::describe(const std::optional<x11::WindowInfo>& window) {
    Info info;
    if (window) {
        if (window->gtkApplicationId) info.bundleID = window->gtkApplicationId;
        else if (!window->wmClass.empty()) info.bundleID = text::lower(window->wmClass);
        if (window->leaderName) info.name = window->leaderName;
        else if (!window->wmClass.empty()) info.name = window->wmClass;
    }
    info.category = category(info.bundleID);
    return info;
}

FrontApp::Info FrontApp::describeToplevel(const std::optional<wl::Toplevel>& toplevel) {
    Info info;
    if (toplevel && !toplevel->appId.empty()) info.bundleID = info.name = toplevel->appId;
    info.category = category(info.bundleID);
    return info;
}

AppCategory FrontApp::category(const std::optional<std::string>& bundleID) {
    const auto& table = categories();
    const auto it = table.find(text::lower(bundleID.value_or("")));
    return it == table.end() ? AppCategory::other : it->second;
}

platform::PasteKeys FrontApp::pasteKeys(const std::optional<x11::WindowInfo>& window) {
    if (!window) return platform::PasteKeys::ctrlV;
    // A terminal may be known by either of WM_CLASS's names: gnome-terminal's instance is
    // "gnome-terminal-server", its class "Gnome-terminal".
    for (const std::string* name : {&window->wmInstance, &window->wmClass})
        if (const auto it = terminals().find(text::lower(*name)); it != terminals().end()) return it->second;
    return platform::PasteKeys::ctrlV;
}

platform::PasteKeys FrontApp::pasteKeys(const Info& app) {
    if (const auto* window = std::get_if<x11::WindowInfo>(&app.window)) return pasteKeys(std::optional(*window));
    if (const auto* toplevel = std::get_if<wl::Toplevel>(&app.window)) return pasteKeys(toplevel->appId);
    if (const auto* reported = std::get_if<wl::ReportedWindow>(&app.window)) return pasteKeys(reported->resourceClass);
    if (const auto* accessible = std::get_if<accessibility::ActiveWindow>(&app.window))
        return pasteKeys(accessible->application);
    return platform::PasteKeys::ctrlV;
}

std::optional<x11::WindowInfo> FrontApp::x11Window(const Info& app) {
    if (const auto* window = std::get_if<x11::WindowInfo>(&app.window)) return *window;
    return std::nullopt;
}

platform::PasteKeys FrontApp::pasteKeys(const std::string& applicationID) {
    const auto it = terminals().find(text::lower(applicationID));
    return it == terminals().end() ? platform::PasteKeys::ctrlV : it->second;
}
