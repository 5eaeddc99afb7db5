#pragma once
// The global shortcut listener: watches every key of the X session, recognises push-to-talk, hands-free,
// paste-last and Escape, hands the events to `handler` on the main thread, and swallows the key events
// that belong to the shortcuts so the focused application never sees them.
//
// Recognition and every swallow-or-pass decision happen on the key backend's thread, the moment the key
// arrives, because the keyboard stays frozen until a caught key is answered. The main thread only
// receives the events, so `handler` gives no answer. Hence:
// - Whether Escape is swallowed follows `setDictationActive`, which the controller calls with true
//   whenever it is not idle.
// - Escape is caught only while a dictation is active; otherwise it reaches the application as usual and
//   is still reported.
//
// The three shortcuts come from Prefs, read again whenever one of them changes; the grabs move with them.
// Inert until start(): building it opens no X connection.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>

#include "Platform/Keys/X11KeyBackend.h"
#include "Quillet/Hotkey/HotkeyRecognizer.h"

class Prefs;

class Hotkey : public QObject {
    Q_OBJECT

public:
    using Event = HotkeyEvent;
    using Handler = std::function<void(Event)>;
    using Log = std::function<void(const std::string&)>;

    // Reads the shortcuts from `prefs`; with none, from Prefs::shared(), first used by start().
    explicit Hotkey(Prefs* prefs = nullptr, QObject* parent = nullptr);
    ~Hotkey() override;

    // Receives every recognised event, on the main thread, in order; none at first.
    Handler handler;
    // Where the key backend's problems go (a shortcut another program holds, a lost display); the debug
    // log when unset. Set before start().
    Log log;

    // Connects to the X display once; true when listening. False when there is no display or it lacks
    // XInput 2.2 or XTEST (the "no keyboard access" case); try again later.
    bool start();
    // While held, what the key backend reports to the debug log is kept back; letting go writes it out in
    // order. The launch holds it, so that its own line comes first.
    void holdLog(bool held);

    // While paused every key passes untouched and nothing is reported.
    bool paused() const { return paused_.load(); }
    void setPaused(bool paused);
    // Push-to-talk has been reported pressed and not yet released.
    bool pttHeld() const { return pttHeld_.load(); }

    // While true, Escape is caught and swallowed.
    void setDictationActive(bool active);

    // The shortcuts in force for the next key.
    HotkeyShortcuts shortcuts() const;

    // While set, every key event the listener sees is also handed to `tap` on the main thread, in order:
    // the shortcut recorder reads the keyboard this way while the listener is paused, and so sees a chord
    // even when another program's grab keeps it from our windows. An empty function removes the tap; no
    // event is handed to a tap once it is replaced. False (and nothing is tapped) while not listening.
    bool setKeyTap(std::function<void(const keys::KeyInput&)> tap);

    // Whether the shortcut's key combination can be caught, or another program already holds it (the X
    // server refuses our grab). Modifier-only shortcuts are never grabbed, so they always can; so can
    // anything while the listener is not running.
    bool canGrab(const Shortcut& shortcut);

    // Ends a grab that a swallowed shortcut key still holds (see X11KeyBackend::endActiveGrab).
    bool endActiveGrab();

    // What the backend holds; for tests.
    keys::X11KeyBackend& backend() { return backend_; }

private:
    void bind(Prefs* prefs);
    void reloadShortcuts();
    bool handleKey(const keys::KeyInput& in);  // backend thread
    void renewGrabs();
    void deliver(Event e);

    Prefs* prefs_ = nullptr;
    keys::X11KeyBackend backend_;
    void report(const std::string& line);
    std::mutex logMutex_;
    bool logHeld_ = false;              // guarded by logMutex_
    std::vector<std::string> heldLog_;  // guarded by logMutex_
    HotkeyRecognizer recognizer_;  // backend thread only, after start()

    mutable std::mutex shortcutsMutex_;
    HotkeyShortcuts shortcuts_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> pttHeld_{false};
    std::atomic<bool> dictationActive_{false};

    std::function<void(const keys::KeyInput&)> tap_;  // main thread
    std::atomic<uint64_t> tapGeneration_{0};          // odd while a tap is set
};
