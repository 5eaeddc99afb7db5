#pragma once
// Puts a finished dictation into the application that has the keyboard: the text goes on the clipboard,
// a synthetic Ctrl+V (Ctrl+Shift+V in terminals) follows, and shortly afterwards the user's previous
// clipboard comes back. The window the keys went to gets the dictation whenever it asks for it; a fetch
// by another client (a clipboard manager) is not the target's. Main thread; the GUI event loop must run
// for the target to fetch the text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include <QString>

#include "Platform/Accessibility/FocusedText.h"
#include "Platform/X11/X11Desktop.h"
#include "Quillet/Paster/FrontApp.h"

class QClipboard;

// What became of a paste.
enum class PasteOutcome {
    pasted,            // the keystroke was sent
    clipboardOnly,     // the text could only be left on the clipboard (see Paster::paste)
    windowGone,        // the window meant is gone (or there was none): the text is on the clipboard
    windowNotInFront,  // the window meant is there but no longer in front: the text is on the clipboard
    keyboardNotGranted,  // on Wayland, nothing may type for us (no grant, no virtual keyboard): the text is
                         // on the clipboard
    notTaken,          // on Wayland, the keys went but nothing asked for the text after them: it is on the
                       // clipboard
    unconfirmed,       // on Wayland, the keys went, but whether the window took the text cannot be told
                       // (another program took the clipboard over with a copy of it, and hands it out): the
                       // clipboard holds what it held before
    stopped,           // the program was told to quit during the paste: no key went after that, and the
                       // clipboard holds what it held before (the text is not left there)
};

// Where a paste may go: whichever window is in front, or only the window of the application a dictation
// was made in, which may be none (no window was in front then, and the text stays on the clipboard).
struct PasteTarget {
    // Whichever window is in front at the paste (paste-last).
    static PasteTarget anyWindow() { return {}; }
    // Only the window of `app`, as FrontApp::current described the application in front.
    static PasteTarget windowOf(FrontApp::Info app) { return {std::move(app)}; }

    std::optional<FrontApp::Info> meant;  // none: any window
};

struct Paster {
    // The restore waits this long after the keystroke, and for the target to fetch the text. A target
    // that has not fetched it by `restoreLimitMs` still gets the dictation when it does, and then the
    // restore follows; every other client gets the previous clipboard from the limit on.
    static constexpr int restoreDelayMs = 500;
    static constexpr int restoreLimitMs = 2000;

    // One paste at a time: while a paste waits (the desktop's grant of its keyboard, XWayland taking the
    // clipboard, the X server's time, the target's fetch of the text) it runs the event loop, so timers,
    // D-Bus, workers' results and the shortcuts go on meanwhile, and a recording may start and end. A second
    // paste must not start inside one (the controller holds it until the first has answered: Dictation's
    // paste turn). A quit ends every wait at once: the paste sends no key after it, gives the clipboard back
    // and answers `stopped`.
    //
    // Pastes into the window `target` means: with any window, the one in front at the call; else only the
    // window the dictation was made in, and when another window is in front now (or none was then), the
    // text is left on the clipboard and no key is sent. The window meant is not brought back to the front:
    // that would take the keyboard from the window the user has turned to, and keys typed meanwhile would
    // land in the wrong one.
    // `clipboardOnly` when the text could only be left on the clipboard: no display or no XTEST, another
    // client holds the keyboard (a password prompt), a password field has the focus, or the layout has no
    // key for "v"; `windowGone` or `windowNotInFront` when the window meant went or another came in front,
    // also while the paste looked at the focused field and the clipboard. Nothing is restored then.
    static PasteOutcome paste(const QString& text, QClipboard* clipboard, const PasteTarget& target);

    // A dictation made in one of the program's own windows (its practice box, a field of its main window) goes
    // into the field that has the focus there, as if typed: no clipboard, no keys (the paste's waits would
    // hold its own keys back). Nothing when neither the window meant (with any window: the one in front now)
    // nor the one that has the keyboard now is one of the program's own; else `pasted`, or, with the text to
    // be left on the clipboard by the caller, `windowNotInFront` (the program's windows no longer have the
    // keyboard, or have it now and the dictation was made elsewhere) or `clipboardOnly` (no field that takes
    // text has the focus, or a password field has).
    static std::optional<PasteOutcome> intoOwnWindow(const QString& text, const PasteTarget& target);

    // Runs the event loop, without user input, until `done` answers true or `limit` has passed, or the
    // application is told to quit; whether `done` answered true.
    static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

    // The application has been told to quit since the paste under way began: its waits end at once, and
    // it stops. `watchForQuit` is where a paste begins.
    static bool quitting();
    static void watchForQuit();

    // Whether the text needs a space to keep it apart from the character before the caret. No information
    // means no space.
    static bool needsLeadingSpace(const std::optional<accessibility::FocusedText>& focused);
};
