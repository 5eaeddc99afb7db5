#include "Platform/Session/DesktopChoice.h"

namespace platform {

DesktopChoice DesktopChoice::of(const DesktopFacts& facts) {
    // No session at all keeps the X11 parts: they say "no display" where the user can read it.
    if (facts.session != SessionKind::wayland) return {Shortcuts::x11, Paste::x11};
    // On Wayland no key reaches an X11 listener unless an XWayland window has the focus, and XTEST reaches
    // only XWayland's windows: the X11 parts would serve one kind of window and miss the rest.
    // A portal that cannot learn who calls it gives the program no entry in the desktop's shortcut settings
    // (KDE Plasma 5.27 binds nothing then): KDE's own service serves where it is on the bus.
    Shortcuts shortcuts = Shortcuts::commands;
    if (facts.shortcutsPortal && facts.hostRegistry) shortcuts = Shortcuts::portal;
    else if (facts.kdeShortcuts) shortcuts = Shortcuts::kde;
    else if (facts.shortcutsPortal) shortcuts = Shortcuts::portal;
    return {shortcuts, Paste::wayland};
}

}  // namespace platform
