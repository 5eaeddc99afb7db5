#pragma once
// The global shortcut listener: watches every key of the X session, recognises push-to-talk, hands-free,
// paste-last and Escape, hands the events to `handler` on the main thread, and swallows the key events
// that belong to the shortcuts so the focused application never sees them.
//
// On Wayland no key reaches the program: the desktop reports the shortcuts instead, through its shortcuts
// portal (each shortcut bound with our chord as the preferred trigger; cancel is bound too, with none), KDE's
// own global-shortcut service (see KdeShortcuts.h), or the commands its key bindings run (`quillet --shortcut`,
// see ShortcutCommands.h; GNOME before 48 runs them from its custom shortcuts, on the press only). One source
// per session, chosen at start-up (useDesktop): on Wayland the X listener never starts, so a window of
// XWayland in front gives no second dictation. The commands are taken whatever the source, since any
// desktop's custom shortcut may run them. A Wayland source binds again once its bus or its service comes back.
//
// A push-to-talk press whose release never comes (a desktop that lost it) is ended as a release once it has
// been held longer than the longest take (longestHold).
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
#include <memory>
#include <mutex>
#include <optional>
#include <chrono>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QObject>
#include <QTimer>

#include "Platform/Keys/KdeShortcuts.h"
#include "Platform/Keys/PortalShortcuts.h"
#include "Platform/Keys/ShortcutCommands.h"
#include "Platform/Keys/X11KeyBackend.h"
#include "Platform/Session/DesktopChoice.h"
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

    // Where the shortcuts come from: the X server's keys, the desktop's shortcuts portal, the commands the
    // compositor's key bindings run, or KDE's global-shortcut service; none before start() succeeds (and while
    // the session bus is gone).
    enum class Source { none, x11, portal, commands, kde };

    // Where start() takes the shortcuts from, as the program chose at start-up (the X server's keys until
    // told otherwise), and the bus the desktop's sources use (the session bus when not given). Before start().
    void useDesktop(platform::DesktopChoice::Shortcuts shortcuts, std::optional<QDBusConnection> bus = std::nullopt);
    platform::DesktopChoice::Shortcuts desktop() const { return chosen_; }

    // Starts listening once; true when listening. From X11 connects to the display: false when there is none
    // or it lacks XInput 2.2 or XTEST (the "no keyboard access" case). From the portal binds the shortcuts
    // there; from the commands takes the bus name they call: false when there is no session bus. Try again
    // later.
    bool start();
    bool listening() const;
    Source source() const { return source_.load(); }

    // The portal's session while the shortcuts come from it (its triggers, its dialog); null otherwise.
    keys::PortalShortcuts* portal() { return portal_.get(); }

    // The keys the desktop bound for `action`, as it names them (KDE "Ctrl+Alt+Space", GNOME 48 "Press
    // <Control><Alt>space"): what the portal or KDE's service read back; for a compositor's lines, sway's keys
    // ("Ctrl+space") where they bind either Ctrl for the dictation key held with a key. Empty where it bound none,
    // and where the desktop does not tell (X11 grabs the keys Settings shows; a compositor's other lines bind
    // what they say). Main thread; boundKeysChanged follows each change.
    QString boundKeys(keys::ShortcutAction action) const;
    // Until the desktop has bound the portal's shortcuts (GNOME 48 waits for the user in its dialog), the keys
    // it is asked to bind for `action`, in the portal's words ("CTRL+ALT+space"); empty otherwise.
    QString askedKeys(keys::ShortcutAction action) const;
    // How long push-to-talk may be held before its release is taken as lost; the longest take by default.
    std::chrono::milliseconds longestHold{std::chrono::minutes(20)};

    // What the desktop still needs before the shortcuts reach the program: nothing, the user's confirmation
    // in its shortcuts dialog (the portal), our lines in the compositor's configuration (until a first
    // shortcut command arrives), or keys for them in the desktop's own settings (KDE's service bound none, or
    // has not answered yet: shortcutsProblem says which). Thread-safe.
    enum class Needs { nothing, confirmation, compositorLines, desktopKeys };
    Needs needs() const { return needs_.load(); }
    // Asks the desktop to bind the shortcuts again, so its dialog comes back (the portal's source), or KDE's
    // service tries again.
    void askAgain() {
        bindPortal(true);
        bindKde(false);
    }
    // Why KDE's service bound none of the shortcuts, as it said, while needs() is desktopKeys. Main thread.
    QString shortcutsProblem() const { return problem_; }
    // The lines for a sway configuration that run `program --shortcut` for each shortcut (a press and a
    // release line for push-to-talk), and one for cancel left for the user to give keys and uncomment.
    static std::vector<std::string> compositorLines(const HotkeyShortcuts& shortcuts, const std::string& program);
    // The id of the program's desktop entry (share/applications), as the desktops name the program: the
    // portal's application id, KDE's component.
    static QString desktopEntry();
    // What tells this running program from another one of the user's (of another data folder), in a name
    // the desktop keeps for it: "u1000_3f2a...".
    static QString instanceName();
    // The bus name `quillet --shortcut` calls: one per user and data folder, as the running program is.
    static QString commandService();
    // The action a shortcut command names, as the Wayland sources report it.
    void takeAction(keys::ShortcutAction action, bool pressed);
signals:
    void boundKeysChanged();

public:
    // While held, what the key backend reports to the debug log is kept back; letting go writes it out in
    // order. The launch holds it, so that its own line comes first.
    void holdLog(bool held);

    // While paused every key passes untouched and nothing is reported.
    bool paused() const { return paused_.load(); }
    void setPaused(bool paused);
    // Push-to-talk has been reported pressed and not yet released.
    bool pttHeld() const { return pttHeld_.load(); }

    // Calls `done` on the main thread, once, with true as soon as no key of the program's shortcuts is held,
    // or with false once `bound` has passed first; at once when none is held now. From the X server's keys:
    // each shortcut's key and modifiers, as the server reports them. From the desktop: its release of every
    // shortcut it reported pressed (KDE and the portals report a release once the first key of the chord is
    // let go; GNOME's custom shortcuts report presses only, and so tell of no key held).
    void whenLetGo(std::function<void(bool letGo)> done, std::chrono::milliseconds bound);
    // A key of the program's shortcuts is held now, as whenLetGo judges it. Main thread.
    bool shortcutKeysHeld() const;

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
    // Tells every whenLetGo waiting whose keys are let go now.
    void checkLetGo();
    // The desktop reported the action pressed or released (a source that reports releases).
    void track(keys::ShortcutAction action, bool pressed);
    bool startPortal(QDBusConnection connection);
    bool startCommands(QDBusConnection connection);
    bool startKde(QDBusConnection connection);
    // Takes the name the commands call; `only`: they are the source, their first call is the desktop's answer.
    bool listenForCommands(QDBusConnection connection, bool only);
    // `replace`: bound anew whatever the desktop holds (a shortcut changed in Settings, the dialog asked for again).
    void bindPortal(bool replace = false);
    void bindKde(bool replace);
    void watchBus();
    void sayBound(const std::string& who);  // what the desktop bound, to the log
    void busLost();

    Prefs* prefs_ = nullptr;
    keys::X11KeyBackend backend_;
    platform::DesktopChoice::Shortcuts chosen_ = platform::DesktopChoice::Shortcuts::x11;
    std::optional<QDBusConnection> bus_;
    std::atomic<Source> source_{Source::none};
    std::unique_ptr<keys::PortalShortcuts> portal_;
    std::unique_ptr<keys::ShortcutCommands> commands_;
    std::unique_ptr<keys::KdeShortcuts> kde_;
    QTimer pttLost_;   // push-to-talk held longer than longestHold
    QTimer busCheck_;  // each second: whether the bus is still there, else a connection to it anew
    std::optional<QDBusConnection> connection_;  // the one the sources use
    QString connectionName_;                      // of ours, once the session bus came back
    int busGeneration_ = 0;
    void report(const std::string& line);
    void say(const std::string& line);  // to `log`, else the debug log
    std::mutex logMutex_;
    bool logHeld_ = false;              // guarded by logMutex_
    std::vector<std::string> heldLog_;  // guarded by logMutex_
    HotkeyRecognizer recognizer_;  // backend thread only, after start()

    mutable std::mutex shortcutsMutex_;
    HotkeyShortcuts shortcuts_;
    std::atomic<bool> paused_{false};
    std::atomic<bool> pttHeld_{false};
    std::atomic<bool> dictationActive_{false};
    std::atomic<Needs> needs_{Needs::nothing};
    QString problem_;

    // The user's keys as the X server's events tell them (backend thread writes, any thread reads): the
    // modifier bits held and the other keys down.
    std::atomic<int64_t> heldMods_{0};
    mutable std::mutex keysDownMutex_;
    std::vector<int64_t> keysDown_;  // guarded by keysDownMutex_
    // The desktop's shortcuts pressed and not yet released, by keys::ShortcutAction (main thread).
    unsigned actionsDown_ = 0;
    struct LetGoWait {
        uint64_t id;
        std::function<void(bool)> done;
    };
    std::vector<LetGoWait> letGoWaits_;  // main thread
    uint64_t nextLetGoWait_ = 0;
    std::atomic<bool> letGoWaited_{false};  // letGoWaits_ is not empty

    std::function<void(const keys::KeyInput&)> tap_;  // main thread
    std::atomic<uint64_t> tapGeneration_{0};          // odd while a tap is set
};
