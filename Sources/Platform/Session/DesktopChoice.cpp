#include "Platform/Session/DesktopChoice.h"

namespace platform {

DesktopChoice DesktopChoice::of(const DesktopFacts& facts) {
    // No session at all keeps the X11 parts: they say "no display" where the user can read it.
    if (facts.session != SessionKind::wayland) return {Shortcuts::x11, Paste::x11};
    // On Wayland no key reaches an X11 listener unless an XWayland window has the focus, and XTEST reaches
    // only XWayland's windows: the X11 parts would serve one kind of window and miss the rest.
    return {facts.shortcutsPortal ? Shortcuts::portal : Shortcuts::commands, Paste::wayland};
}

}  // namespace platform
