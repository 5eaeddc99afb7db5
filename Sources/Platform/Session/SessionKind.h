#pragma once
// The kind of desktop session the program runs in. One backend per session: on Wayland the Wayland backends
// serve (the program's own windows may still go through XWayland), on X11 the X11 ones, never both.

#include <functional>
#include <string_view>

namespace platform {

enum class SessionKind { x11, wayland, none };

// What the environment says: Wayland when WAYLAND_DISPLAY is set or XDG_SESSION_TYPE is "wayland", else X11
// when DISPLAY is set, else none. `variable` reads a variable (nullptr when unset); the process's own
// environment when not given.
SessionKind sessionKind(const std::function<const char*(const char*)>& variable = {});

std::string_view sessionKindName(SessionKind kind);  // "x11", "wayland", "none", as the debug log writes it

}  // namespace platform
