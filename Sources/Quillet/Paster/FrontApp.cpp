#include "Quillet/Paster/FrontApp.h"

#include <map>
#include <set>

#include "Platform/Accessibility/FocusedText.h"
#include "Base/UnicodeText.h"

namespace {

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

const std::set<std::string>& terminals() {
    static const auto* set = new std::set<std::string>{
        "gnome-terminal-server", "konsole", "xterm", "uxterm", "alacritty", "kitty", "xfce4-terminal",
        "tilix", "terminator", "urxvt", "st-256color", "wezterm", "org.wezfurlong.wezterm", "foot",
        "mate-terminal", "lxterminal", "qterminal", "terminology", "guake", "yakuake", "ptyxis",
    };
    return *set;
}

}  // namespace

FrontApp::Info FrontApp::current() {
    // A recording starts now and its paste follows: have the accessibility bus ready by then.
    accessibility::prepareFocusedText();
    return describe(x11::X11Desktop::shared().activeWindow());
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

AppCategory FrontApp::category(const std::optional<std::string>& bundleID) {
    const auto& table = categories();
    const auto it = table.find(text::lower(bundleID.value_or("")));
    return it == table.end() ? AppCategory::other : it->second;
}

bool FrontApp::isTerminal(const std::optional<x11::WindowInfo>& window) {
    return window && terminals().count(text::lower(window->wmClass)) > 0;
}
