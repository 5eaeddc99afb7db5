/*
 * Judges the session from environment variables alone, without connecting to any display, and
 * turns the result into a fixed name.
 */
#include "Platform/Session/SessionKind.h"

#include <cstdlib>
#include <string_view>

namespace platform {

SessionKind sessionKind(const std::function<const char*(const char*)>& variable) {
    auto value = [&](const char* name) -> std::string_view {
        const char* v = variable ? variable(name) : std::getenv(name);
        // A string_view must not be built from a null pointer; this way unset and empty variables
        // count alike.
        return v ? v : "";
    };
    // Tested before DISPLAY, which is usually set under Wayland too, for XWayland.
    if (!value("WAYLAND_DISPLAY").empty() || value("XDG_SESSION_TYPE") == "wayland") return SessionKind::wayland;
    if (!value("DISPLAY").empty()) return SessionKind::x11;
    return SessionKind::none;
}

std::string_view sessionKindName(SessionKind kind) {
    switch (kind) {
    case SessionKind::x11: return "x11";
    case SessionKind::wayland: return "wayland";
    case SessionKind::none: break;
    }
    return "none";
}

}  // namespace platform
