#pragma once
// Which application is in front, and which kind of application it is; the kind chooses the clean-up tone
// and is saved with each dictation. Main thread.

#include <optional>
#include <string>

#include "Platform/Accessibility/FocusedText.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "Platform/X11/X11Desktop.h"
#include "QuilletCore/AppCategory.h"

struct FrontApp {
    struct Info {
        std::optional<std::string> name;      // the application's name
        std::optional<std::string> bundleID;  // _GTK_APPLICATION_ID, else the lower-case WM_CLASS class;
                                              // on Wayland the window's application id
        AppCategory category = AppCategory::other;
        // The window itself, from current(): a dictation is pasted into this one only.
        std::optional<x11::WindowInfo> window = std::nullopt;
        // On Wayland, the window as the compositor lists it.
        std::optional<wl::Toplevel> toplevel = std::nullopt;
        // On a Wayland compositor that lists no windows, the accessibility bus's active window.
        std::optional<accessibility::ActiveWindow> accessibleWindow = std::nullopt;
        // False when nothing could say which window was in front (a Wayland compositor that lists no
        // windows, and no accessible application active): the paste then goes wherever the keyboard is.
        bool frontKnown = true;
        bool operator==(const Info&) const = default;
    };

    // The application of the window in front of the X11 session, and that window; no name, no identifier
    // and "other" when there is none.
    static Info current();
    // The same on a Wayland session: the compositor's activated window, or, where the compositor lists no
    // windows, the accessibility bus's active one.
    static Info onWayland(wl::WaylandDesktop& compositor);

    // The application of a given window (nothing: no window); `window` is left empty.
    static Info describe(const std::optional<x11::WindowInfo>& window);
    // The same for a window a Wayland compositor lists; `toplevel` is left empty.
    static Info describeToplevel(const std::optional<wl::Toplevel>& toplevel);
    // The table's category for an identifier (compared in lower case); "other" when it has none.
    static AppCategory category(const std::optional<std::string>& bundleID);
    // The keys that make the window's application paste: Ctrl+V, except in terminals (by the lower-case
    // WM_CLASS class): Ctrl+Shift+V, and Shift+Insert (pasting PRIMARY) in those that bind only that.
    static platform::PasteKeys pasteKeys(const std::optional<x11::WindowInfo>& window);
    // The same by a Wayland application id (compared in lower case).
    static platform::PasteKeys pasteKeys(const std::string& applicationID);
};
