#pragma once
// Which application is in front, and which kind of application it is; the kind chooses the clean-up tone
// and is saved with each dictation. Main thread.

#include <optional>
#include <string>
#include <variant>

#include "Platform/Accessibility/FocusedText.h"
#include "Platform/Wayland/KWinWindows.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "Platform/X11/X11Desktop.h"
#include "QuilletCore/AppCategory.h"

struct FrontApp {
    // No window was in front.
    struct NoWindow {
        bool operator==(const NoWindow&) const = default;
    };
    // Nothing could say which window was in front (a Wayland desktop that names none of its windows, and no
    // application on the accessibility bus active): a paste goes wherever the keyboard is.
    struct Untold {
        bool operator==(const Untold&) const = default;
    };
    // The window in front, as whatever could tell named it: the X server, a Wayland compositor's window list,
    // the accessibility bus, the compositor's own report (KWin's scripting).
    using Window = std::variant<NoWindow, Untold, x11::WindowInfo, wl::Toplevel, accessibility::ActiveWindow,
                                wl::ReportedWindow>;

    struct Info {
        std::optional<std::string> name;      // the application's name
        std::optional<std::string> bundleID;  // _GTK_APPLICATION_ID, else the lower-case WM_CLASS class;
                                              // on Wayland the window's application id or class
        AppCategory category = AppCategory::other;
        // The window itself, from current() or onWayland(): a dictation is pasted into this one only.
        Window window = NoWindow{};
        // One of the program's own windows had the keyboard (whatever the desktop said of it): a dictation
        // goes into its focused field directly (Paster::intoOwnWindow).
        bool ownWindow = false;
        bool operator==(const Info&) const = default;
    };

    // Where a Wayland session's window in front is read: the compositor's window list, else KWin's report
    // (null: none), else the accessibility bus.
    struct WaylandWindows {
        wl::WaylandDesktop& compositor;
        const wl::KWinWindows* kwin = nullptr;
    };

    // The application of the window in front of the X11 session, and that window; no name, no identifier
    // and "other" when there is none.
    static Info current();
    // The same on a Wayland session. Where KWin has not reported yet (just after launch), its first report is
    // awaited a moment.
    static Info onWayland(const WaylandWindows& from);
    static Info onWayland(wl::WaylandDesktop& compositor) { return onWayland(WaylandWindows{compositor}); }

    // What became of the window meant, looked at now.
    enum class Check {
        inFront,
        notInFront,  // it is there, another is in front
        gone,        // it is gone (or none was meant, and one is in front now)
        unchecked,   // nothing can tell which window is in front
    };
    // A window meant that nothing could name (Untold) is not in front once one can be named.
    // Waits a moment for KWin's first report, as onWayland does.
    static Check check(const Window& meant, const WaylandWindows& from);

    // The application of a given window (nothing: no window); `window` is left empty.
    static Info describe(const std::optional<x11::WindowInfo>& window);
    // The same for a window a Wayland compositor lists; `window` is left empty.
    static Info describeToplevel(const std::optional<wl::Toplevel>& toplevel);
    // The table's category for an identifier (compared in lower case); "other" when it has none.
    static AppCategory category(const std::optional<std::string>& bundleID);
    // The keys that make the window's application paste: Ctrl+V, except in terminals (by either of the
    // WM_CLASS names, in lower case): Ctrl+Shift+V, and Shift+Insert (pasting PRIMARY) in those that bind
    // only that.
    static platform::PasteKeys pasteKeys(const std::optional<x11::WindowInfo>& window);
    // The same by a Wayland application id (compared in lower case).
    static platform::PasteKeys pasteKeys(const std::string& applicationID);
    // The same for whichever way the window was named; Ctrl+V for none.
    static platform::PasteKeys pasteKeys(const Info& app);

    // The X11 window named, if the window was named so.
    static std::optional<x11::WindowInfo> x11Window(const Info& app);
    // A window was named, or none was in front, or the window was the program's own: not Untold.
    static bool told(const Info& app) { return app.ownWindow || !std::holds_alternative<Untold>(app.window); }
};
