#pragma once
// The paste on a Wayland session: the text goes on the clipboard through the compositor's data-control
// protocol (else through XWayland's clipboard, which the compositor hands to Wayland windows), the chord
// through the desktop portal's remote-desktop keyboard where the desktop grants it, else through the
// compositor's virtual keyboard, and the previous clipboard comes back as on X11. The window dictated
// into is the compositor's activated window, or, where the compositor lists no windows, the accessibility
// bus's active one. Main thread.

#include <optional>

#include <QString>

#include "Platform/Wayland/PortalKeyboard.h"
#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/Paster.h"
#include "Quillet/Prefs/Keychain.h"

class QClipboard;

struct WaylandPaster {
    // When the previous clipboard comes back at the latest. The compositor does not say which client fetched
    // the text, so a clipboard manager's fetch cannot be told from the target's: the wait is one a loaded
    // desktop's answer to the keys fits in (seconds, where the X11 paster waits for the target itself).
    static constexpr int restoreLimitMs = 5000;

    // How the chord can reach other applications on this desktop.
    enum class Keyboard {
        portalGranted,    // the portal's keyboard, granted
        portalNeedsGrant,  // the portal's keyboard, not granted (yet, or refused)
        virtualKeyboard,  // the compositor's virtual keyboard
        none,             // nothing: the user pastes by hand
    };

    // A Wayland session whose compositor answers (else the X11 paster serves, through XWayland).
    static bool active();
    static Keyboard keyboard();
    // The portal's keyboard the chord goes through: the program's, on the session bus, its restore token
    // with the program's secrets, unless a test has put one of its own (null: back to the program's).
    static wl::PortalKeyboard* portalKeyboard();
    // The grant's restore token as the program keeps it: an item of the keyring, account "keyboard-grant".
    static wl::PortalKeyboard::TokenStore keyringTokens(Keychain::Client& keychain);
    static void usePortalKeyboard(wl::PortalKeyboard* keyboard);
    // Asks the desktop for the keyboard now (the permission row, onboarding); the desktop may show its
    // dialog. At launch, with a grant kept from before, it is renewed without one.
    static void askForKeyboard();
    static void renewKeyboardGrant();

    // As Paster::paste.
    static PasteOutcome paste(const QString& text, QClipboard* clipboard, const PasteTarget& target);
    // Leaves the text on the clipboard, where Wayland applications read it.
    static void leaveOnClipboard(const QString& text, QClipboard* clipboard);
};
