#pragma once
// The paste on a Wayland session: the text goes on the clipboard through the compositor's data-control
// protocol (else through the portal's Clipboard where the desktop gives it, else through XWayland's
// clipboard, which the compositor hands to Wayland windows), the chord
// through the compositor's virtual keyboard where it offers one, else through the desktop portal's
// remote-desktop keyboard where the desktop grants it, and the previous clipboard comes back once the text was
// fetched after the chord (HandOver.h, both clipboards with one rule: restoreLimitMs below). The window
// dictated into is the compositor's activated window, or, where the compositor lists no windows, KWin's report
// or the accessibility bus's active one. Main thread.

#include <memory>
#include <optional>

#include <QString>

#include "Platform/Wayland/PortalClipboard.h"
#include "Platform/Wayland/PortalKeyboard.h"
#include "Platform/Wayland/WaylandDesktop.h"
#include "Quillet/Paster/FrontApp.h"
#include "Quillet/Paster/Paster.h"
#include "Quillet/Prefs/Keychain.h"

class QClipboard;

class WaylandPaster {
public:
    // When the previous clipboard comes back at the latest. The compositor does not say which client fetched
    // the text, so a clipboard manager's fetch cannot be told from the target's: the wait is one a loaded
    // desktop's answer to the keys fits in (seconds, where the X11 paster waits for the target itself).
    // A paste is done only when the text was fetched after the chord, within this: without a fetch, the
    // text stays on the clipboard and the paste answers `notTaken`.
    static constexpr int restoreLimitMs = 5000;

    // How the chord can reach other applications on this desktop.
    enum class Keyboard {
        portalGranted,    // the portal's keyboard, granted
        portalNeedsGrant,  // the portal's keyboard, not granted (yet, or refused)
        virtualKeyboard,  // the compositor's virtual keyboard
        none,             // nothing: the user pastes by hand
    };

    // Pastes on `desktop`, the chord through `portal` where the desktop offers it; the window in front as
    // `kwin` reports it, where KWin does; the text through `clipboard`, the portal's, where the compositor has
    // no data control and the portal's session was given the clipboard. All outlive this one.
    explicit WaylandPaster(wl::PortalKeyboard& portal, wl::WaylandDesktop& desktop = wl::WaylandDesktop::shared(),
                           const wl::KWinWindows* kwin = nullptr, wl::PortalClipboard* clipboard = nullptr);

    // The program's portal keyboard: on the session bus, its restore token with the program's secrets.
    static std::unique_ptr<wl::PortalKeyboard> programPortal();
    // The grant's restore token as the program keeps it: an item of the keyring, account "keyboard-grant".
    static wl::PortalKeyboard::TokenStore keyringTokens(Keychain::Client& keychain);

    // As far as the desktop has said: before the portal's first answer, its keyboard counts as not offered.
    Keyboard keyboard();
    // The desktop's grant lasts only while the program runs (it cannot keep it: RemoteDesktop before
    // version 2), so the session, and the desktop's sign that something may type, stay as long.
    bool keyboardOnlyWhileRunning();
    // Asks the desktop for the keyboard now (the permission row, onboarding); the desktop may show its
    // dialog. At launch, with a grant kept from before, it is renewed without one.
    void askForKeyboard();
    void renewKeyboardGrant();

    // As Paster::paste, whose rule for what runs while it waits holds here too: the grant wait (up to a
    // minute, the user may be answering the desktop's dialog) also lets the program's own windows take input.
    PasteOutcome paste(const QString& text, QClipboard* clipboard, const PasteTarget& target);
    // Leaves the text on the clipboard, where Wayland applications read it; whether it is there.
    bool leaveOnClipboard(const QString& text, QClipboard* clipboard);

private:
    Keyboard typist();
    bool sendChord(Keyboard keyboard, platform::PasteKeys keys);

    wl::PortalKeyboard& portal_;
    wl::WaylandDesktop& desktop_;
    const wl::KWinWindows* kwin_;
    wl::PortalClipboard* clipboard_;
};
