#include "Quillet/Paster/FrontApp.h"

#include <map>
#include <set>

#include "Platform/Accessibility/FocusedText.h"
#include "QuilletCore/Text/UnicodeText.h"

namespace {

const std::map<std::string, std::string>& categories() {
    static const auto* table = new std::map<std::string, std::string>{
        {"signal", "personal"},
        {"org.signal.signal", "personal"},
        {"telegramdesktop", "personal"},
        {"org.telegram.desktop", "personal"},
        {"discord", "personal"},
        {"com.discordapp.discord", "personal"},
        {"whatsapp-for-linux", "personal"},
        {"slack", "work"},
        {"com.slack.slack", "work"},
        {"teams-for-linux", "work"},
        {"thunderbird", "email"},
        {"org.mozilla.thunderbird", "email"},
        {"evolution", "email"},
        {"org.gnome.evolution", "email"},
        {"geary", "email"},
        {"org.gnome.geary", "email"},
        {"mailspring", "email"},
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

std::string FrontApp::category(const std::optional<std::string>& bundleID) {
    const auto& table = categories();
    const auto it = table.find(text::lower(bundleID.value_or("")));
    return it == table.end() ? "other" : it->second;
}

bool FrontApp::isTerminal(const std::optional<x11::WindowInfo>& window) {
    return window && terminals().count(text::lower(window->wmClass)) > 0;
}
