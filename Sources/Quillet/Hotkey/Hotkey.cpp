/*
 * Turns shortcut presses from several possible sources into events for one handler. start() opens
 * the source picked with useDesktop: the X11 key listener, the desktop's portal, KDE's service, or
 * commands sent over the session bus. The listener's raw keys go through the recognizer, while the
 * other sources report whole actions to takeAction; both paths end in deliver. The listener's
 * callback shares its state through locks and atomic values and queues the rest to this object's
 * thread. Changed shortcuts are passed on to whichever source is open.
 */
#include "Quillet/Hotkey/Hotkey.h"

#include <unistd.h>

#include <algorithm>

#include <QCryptographicHash>

#include "Platform/Keys/PortalRequest.h"
#include "Quillet/DataFolder/DataFolder.h"
#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Prefs/Prefs.h"
#include "QuilletCore/Shortcut/Shortcut.h"

// The key layer reports held modifiers in its own bits; the recognizer reads them as the shortcut model's.
static_assert(keys::modifier::dictationKey == Shortcut::fn && keys::modifier::ctrl == Shortcut::ctrl &&
              keys::modifier::alt == Shortcut::opt && keys::modifier::shift == Shortcut::shift &&
              keys::modifier::super == Shortcut::cmd);

namespace {

// Lists the key combinations to take from other applications. A shortcut of modifiers alone has no
// key and gets no grab.
std::vector<keys::KeyGrab> grabsFor(const HotkeyShortcuts& s, bool dictationActive) {
    std::vector<keys::KeyGrab> grabs;
    for (const Shortcut* sc : {&s.ptt, &s.handsFree, &s.pasteLast})
        if (sc->key) grabs.push_back({*sc->key, sc->mods});
    if (dictationActive) {
        grabs.push_back({HotkeyRecognizer::escapeKey, 0});
        // A grab matches its exact modifiers. With push-to-talk on a held modifier, Escape arrives
        // together with that modifier, so the plain Escape grab above would miss it.
        if (!s.ptt.key && s.ptt.mods) grabs.push_back({HotkeyRecognizer::escapeKey, s.ptt.mods});
    }
    return grabs;
}

// What the desktop shows for each action in its own list of shortcuts.
struct PortalAction {
    keys::ShortcutAction action;
    const char* description;
    const Shortcut HotkeyShortcuts::*shortcut;  // null: no preferred trigger
};
// The portal and KDE bindings both walk this table, so they offer the same actions in the same
// words. The pointer to member picks a chord out of whichever HotkeyShortcuts is passed in.
constexpr PortalAction kPortalActions[] = {
    {keys::ShortcutAction::pushToTalk, "Hold to dictate", &HotkeyShortcuts::ptt},
    {keys::ShortcutAction::handsFree, "Hands-free dictation", &HotkeyShortcuts::handsFree},
    {keys::ShortcutAction::pasteLast, "Paste last dictation", &HotkeyShortcuts::pasteLast},
    // Never a preferred trigger: Escape would be taken from every application.
    {keys::ShortcutAction::cancel, "Cancel dictation", nullptr},
};

// The trigger the portal is offered for an action: its chord in Settings, in the portal's words.
QString portalTriggerOf(const PortalAction& a, const HotkeyShortcuts& shortcuts) {
    if (!a.shortcut) return {};
    const Shortcut& sc = shortcuts.*(a.shortcut);
    return QString::fromStdString(keys::portalTrigger(sc.key, sc.mods));
}

}  // namespace

Hotkey::Hotkey(Prefs* prefs, QObject* parent) : QObject(parent) {
    pttLost_.setSingleShot(true);
    connect(&pttLost_, &QTimer::timeout, this, [this] {
        // Clearing the flag and testing its old value in one step means a release that has already
        // been handled is not delivered a second time.
        if (!pttHeld_.exchange(false)) return;
        say("push-to-talk was held longer than the longest take: taken as released");
        // No release report will clear this bit any more. Left set, it would make
        // shortcutKeysHeld() answer true and keep waiters until their time runs out.
        actionsDown_ &= ~(1u << unsigned(keys::ShortcutAction::pushToTalk));
        deliver(Event::pttUp);
        checkLetGo();
    });
    busCheck_.setInterval(1000);
    connect(&busCheck_, &QTimer::timeout, this, &Hotkey::busLost);
    const PrefsSnapshot defaults;
    shortcuts_ = {defaults.ptt, defaults.handsFree, defaults.pasteLast};
    // Runs inside handleKey. The event itself is queued, but the answer is due at once: true only
    // for a cancel during a dictation, so Escape is otherwise left to the application in front.
    recognizer_.handler = [this](Event e) {
        QMetaObject::invokeMethod(this, [this, e] { deliver(e); }, Qt::QueuedConnection);
        return e == Event::cancel && dictationActive_.load();
    };
    // Without prefs the default shortcuts stay in place until start() binds the shared ones.
    if (prefs) bind(prefs);
}

void Hotkey::bind(Prefs* prefs) {
    prefs_ = prefs;
    // Any one of the three signals reloads all three shortcuts, so the set is replaced as a whole.
    for (auto signal : {&Prefs::pttChanged, &Prefs::handsFreeChanged, &Prefs::pasteLastChanged})
        connect(prefs, signal, this, &Hotkey::reloadShortcuts);
    reloadShortcuts();
}

// Reads the shortcuts anew and hands them to the open source; the calls for sources that are not
// open return without effect. The inner block ends the lock first, because these calls take the
// same mutex again through shortcuts().
void Hotkey::reloadShortcuts() {
    {
        std::lock_guard lock(shortcutsMutex_);
        shortcuts_ = {prefs_->ptt(), prefs_->handsFree(), prefs_->pasteLast()};
    }
    renewGrabs();
    bindPortal(true);
    bindKde(true);
}

// The listener's callback uses this object's members, so it has to stop before they are destroyed.
Hotkey::~Hotkey() { backend_.stop(); }

// Opens the chosen source and does nothing when one is already open. True from the portal or KDE
// means only that the request went out; their answer arrives later by signal.
bool Hotkey::start() {
    if (listening()) return true;
    if (!prefs_) bind(&Prefs::shared());
    using Shortcuts = platform::DesktopChoice::Shortcuts;
    const QDBusConnection connection = bus_.value_or(QDBusConnection::sessionBus());
    connection_ = connection;
    if (chosen_ == Shortcuts::portal || chosen_ == Shortcuts::kde) {
        if (chosen_ == Shortcuts::portal) startPortal(connection);
        else startKde(connection);
        // Here commands are an extra beside the desktop's own shortcuts, so a failure to take them
        // is logged but does not fail the start.
        listenForCommands(connection, false);
        watchBus();
        return true;
    }
    if (chosen_ == Shortcuts::commands || chosen_ == Shortcuts::gnomeCustom) {
        if (!startCommands(connection)) return false;
        watchBus();
        return true;
    }
    Log sink = log ? log : [this](const std::string& line) { report(line); };
    if (!backend_.start([this](const keys::KeyInput& in) { return handleKey(in); }, sink)) return false;
    source_ = Source::x11;
    // Only now, because renewGrabs() does nothing until the listener runs.
    renewGrabs();
    return true;
}

bool Hotkey::listening() const {
    const Source source = source_.load();
    return source == Source::x11 ? backend_.running() : source != Source::none;
}

// Only stores the choice, which start() reads, so it has to come first. Without a bus, start()
// uses the session bus.
void Hotkey::useDesktop(platform::DesktopChoice::Shortcuts shortcuts, std::optional<QDBusConnection> bus) {
    chosen_ = shortcuts;
    bus_ = std::move(bus);
}

void Hotkey::say(const std::string& line) {
    if (log) log(line);
    else report(line);
}

bool Hotkey::startPortal(QDBusConnection connection) {
    portal_ = std::make_unique<keys::PortalShortcuts>(connection, [this](keys::ShortcutAction action, bool pressed) {
        // Tracked before takeAction, which does nothing more for most actions while paused: the
        // keys are physically down either way, and shortcutKeysHeld() has to know it.
        track(action, pressed);
        takeAction(action, pressed);
    });
    connect(portal_.get(), &keys::PortalShortcuts::failed, this, [this](const QString& reason) {
        needs_ = Needs::confirmation;
        say("the desktop's shortcuts portal: " + reason.toStdString());
        emit boundKeysChanged();
    });
    connect(portal_.get(), &keys::PortalShortcuts::peerFault, this,
            [this](const QString& what) { say("the desktop's shortcuts portal: " + what.toStdString()); });
    connect(portal_.get(), &keys::PortalShortcuts::triggersChanged, this, [this] {
        // An answer without any bound shortcut leaves the earlier need standing.
        if (portal_->isBound()) needs_ = Needs::nothing;
        if (portal_->heldAlready()) say("the desktop held the shortcuts already: none bound again");
        sayBound("the desktop");
    });
    needs_ = Needs::confirmation;
    source_ = Source::portal;
    say("shortcuts through the desktop's shortcuts portal");
    bindPortal();
    emit boundKeysChanged();  // the keys asked for, until the desktop answers
    return true;
}

bool Hotkey::startCommands(QDBusConnection connection) {
    // Stands until the first command arrives, which proves that the user's key bindings are in
    // place.
    needs_ = Needs::compositorLines;
    if (!listenForCommands(connection, true)) return false;
    source_ = Source::commands;
    say(chosen_ == platform::DesktopChoice::Shortcuts::gnomeCustom
            ? "shortcuts through GNOME's custom shortcuts (quillet --shortcut)"
            : "shortcuts through the compositor's key bindings (quillet --shortcut)");
    return true;
}

// `only` says that commands are the sole source, so that their arrival settles what is still
// needed. On failure commands_ is cleared again.
bool Hotkey::listenForCommands(QDBusConnection connection, bool only) {
    commands_ = std::make_unique<keys::ShortcutCommands>(commandService(), connection);
    if (!commands_->listen([this, only](keys::ShortcutAction action, bool pressed) {
            if (only) needs_ = Needs::nothing;
            takeAction(action, pressed);
        })) {
        say("shortcut commands cannot be taken: " + commands_->problem().toStdString());
        commands_.reset();
        return false;
    }
    return true;
}

bool Hotkey::startKde(QDBusConnection connection) {
    kde_ = std::make_unique<keys::KdeShortcuts>(
        connection, desktopEntry(), QStringLiteral("Tavro"),
        [this](keys::ShortcutAction action, bool pressed) {
            track(action, pressed);
            takeAction(action, pressed);
        });
    connect(kde_.get(), &keys::KdeShortcuts::failed, this, [this](const QString& reason) {
        problem_ = reason;
        needs_ = Needs::desktopKeys;
        say(reason.toStdString());
        emit boundKeysChanged();
    });
    connect(kde_.get(), &keys::KdeShortcuts::triggersChanged, this, [this] {
        // KDE may answer and still have bound nothing; that counts as a problem too, with a reason
        // of its own.
        needs_ = kde_->isBound() ? Needs::nothing : Needs::desktopKeys;
        if (!kde_->isBound()) problem_ = QStringLiteral("KDE bound none of the shortcuts");
        sayBound("KDE");
    });
    // Until the service has answered.
    problem_ = QStringLiteral("KDE's global-shortcut service has not answered yet");
    needs_ = Needs::desktopKeys;
    source_ = Source::kde;
    say("shortcuts through KDE's global-shortcut service");
    bindKde(false);
    return true;
}

// `replace` is false for the first binding and true when the shortcuts have changed. Cancel has no
// chord and goes out with keys 0; setDictationActive asks for its Escape only while a dictation
// runs.
void Hotkey::bindKde(bool replace) {
    if (!kde_) return;
    const HotkeyShortcuts current = shortcuts();
    std::vector<keys::KdeShortcuts::Binding> bindings;
    for (const PortalAction& a : kPortalActions) {
        int keys = 0;
        if (a.shortcut) {
            const Shortcut& sc = current.*(a.shortcut);
            keys = keys::kdeKeys(sc.key, sc.mods);
        }
        bindings.push_back({a.action, QString::fromUtf8(a.description), keys});
    }
    kde_->bind(std::move(bindings), replace);
}

void Hotkey::sayBound(const std::string& who) {
    std::string bound;
    for (const PortalAction& a : kPortalActions) {
        // Names what the service reports as bound, which can differ from the chords in Settings.
        const QString keys = boundKeys(a.action);
        bound += std::string(bound.empty() ? "" : ", ") + std::string(keys::actionId(a.action)) + " " +
                 (keys.isEmpty() ? std::string("(none)") : keys.toStdString());
    }
    say(who + " bound " + bound);
    emit boundKeysChanged();
}

// Gives the keys the open service reports for an action, empty when it reports none. While the
// portal has not bound anything, askedKeys() gives the chord that was requested instead.
QString Hotkey::boundKeys(keys::ShortcutAction action) const {
    const std::string_view id = keys::actionId(action);
    const QString name = QString::fromUtf8(id.data(), qsizetype(id.size()));
    if (kde_) return kde_->triggers().value(name);
    if (portal_) return portal_->triggers().value(name);
    // sway's lines bind Right Ctrl held with a key as either Ctrl: what is shown is what they bind.
    if (chosen_ == platform::DesktopChoice::Shortcuts::commands) {
        for (const PortalAction& a : kPortalActions) {
            if (a.action != action || !a.shortcut) continue;
            const Shortcut& sc = shortcuts().*(a.shortcut);
            if (keys::swayTakesEitherCtrl(sc.key, sc.mods)) return QString::fromStdString(keys::swayKeys(sc.key, sc.mods));
        }
    }
    return {};
}

void Hotkey::watchBus() { busCheck_.start(); }

// The session bus went away (the session's bus restarted): everything taken on it is gone with it. Once a bus
// answers again, the chosen source starts there anew.
void Hotkey::busLost() {
    // Called every second by the timer, so the usual case ends here.
    if (connection_ && connection_->isConnected()) return;
    // Logged once per loss: the sources are cleared below, and later rounds find none.
    if (portal_ || kde_ || commands_) say("the session bus went away: the shortcuts wait for it to come back");
    // Its release went with the bus.
    if (pttHeld_.exchange(false)) {
        pttLost_.stop();
        deliver(Event::pttUp);
    }
    portal_.reset();
    kde_.reset();
    commands_.reset();
    source_ = Source::none;
    // Cleared before checkLetGo(), so that those waiting for the keys are told they are up rather
    // than left to time out.
    actionsDown_ = 0;
    checkLetGo();
    emit boundKeysChanged();
    if (!connectionName_.isEmpty()) QDBusConnection::disconnectFromBus(connectionName_);
    // A new name each round, quillet-shortcuts-1 and then quillet-shortcuts-2, asks for a new
    // connection rather than one kept under an earlier name.
    connectionName_ = QStringLiteral("quillet-shortcuts-%1").arg(++busGeneration_);
    // By the session's address as it is now: the bus library keeps the one it read first.
    const QDBusConnection fresh =
        QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")), connectionName_);
    // connection_ still holds the dead connection, so the next tick tries again.
    if (!fresh.isConnected()) return;
    connection_ = fresh;
    using Shortcuts = platform::DesktopChoice::Shortcuts;
    // The portal is told who calls before anything else is asked on the new connection.
    if (chosen_ == Shortcuts::portal) {
        portal::registerApplication(fresh, desktopEntry());
        startPortal(fresh);
    } else if (chosen_ == Shortcuts::kde) {
        startKde(fresh);
    }
    if (chosen_ == Shortcuts::commands) startCommands(fresh);
    else listenForCommands(fresh, false);
    say("the session bus is back: the shortcuts are taken again");
}

void Hotkey::bindPortal(bool replace) {
    if (!portal_) return;
    const HotkeyShortcuts current = shortcuts();
    std::vector<keys::PortalShortcuts::Binding> bindings;
    for (const PortalAction& a : kPortalActions) {
        const std::string_view id = keys::actionId(a.action);
        // Keyed by the same action id that boundKeys() later looks up in the portal's triggers.
        bindings.push_back({QString::fromUtf8(id.data(), qsizetype(id.size())), QString::fromUtf8(a.description),
                            portalTriggerOf(a, current)});
    }
    portal_->bind(std::move(bindings), replace);
}

QString Hotkey::askedKeys(keys::ShortcutAction action) const {
    // Empty once the portal has bound the shortcuts, as boundKeys() then has the real answer.
    if (!portal_ || portal_->isBound()) return {};
    for (const PortalAction& a : kPortalActions)
        if (a.action == action) return portalTriggerOf(a, shortcuts());
    return {};
}

// Writes the sway configuration lines for the shortcuts. A program path with a space, such as
// "/opt/my app/quillet", fails the character check and is replaced by plain "quillet".
std::vector<std::string> Hotkey::compositorLines(const HotkeyShortcuts& shortcuts, const std::string& program) {
    // A path sway's exec would split or the shell would read otherwise: the program's name, found on PATH.
    const bool plain = !program.empty() &&
                       program.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+") ==
                           std::string::npos;
    const std::string command = (plain ? program : std::string("quillet")) + " --shortcut ";
    std::vector<std::string> lines;
    // A chord that sway's notation cannot express gives no line. Push-to-talk gets a press and a
    // release line, the others only a press; --no-repeat keeps a held key from running the command
    // again and again.
    const auto add = [&](const Shortcut& sc, const char* action, bool release) {
        const std::string keys = keys::swayKeys(sc.key, sc.mods);
        if (keys.empty()) return;
        if (keys::swayTakesEitherCtrl(sc.key, sc.mods))
            lines.push_back("# sway cannot tell Right Ctrl from Left Ctrl held with a key: this binds " + keys +
                            " (either Ctrl)");
        lines.push_back("bindsym --no-repeat " + keys + " exec " + command + action + " press");
        if (release) lines.push_back("bindsym --release " + keys + " exec " + command + action + " release");
    };
    add(shortcuts.ptt, "push-to-talk", true);
    add(shortcuts.handsFree, "hands-free", false);
    add(shortcuts.pasteLast, "paste-last", false);
    // Left as a comment, with KEYS for the user to fill in.
    lines.push_back("# bindsym KEYS exec " + command + "cancel press");
    return lines;
}

QString Hotkey::desktopEntry() { return QStringLiteral("org.quillet.Quillet"); }

QString Hotkey::instanceName() {
    // Hashing the data folder gives instances with different folders different service names, so
    // they can run side by side. User 1000 gets "u1000_" and 12 hex digits; the leading letter is
    // needed because a part of a bus name may not start with a digit.
    const QByteArray folder = QByteArray::fromStdString(dataFolder().string());
    const QByteArray digest = QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex().left(12);
    return QStringLiteral("u%1_%2").arg(::getuid()).arg(QString::fromLatin1(digest));
}

QString Hotkey::commandService() { return QStringLiteral("org.quillet.Shortcuts.") + instanceName(); }

void Hotkey::takeAction(keys::ShortcutAction action, bool pressed) {
    using A = keys::ShortcutAction;
    // The compositor's lines and GNOME's custom shortcuts report push-to-talk's release at most.
    if (action == A::pushToTalk) track(action, pressed);
    if (paused_.load()) return;
    switch (action) {
    case A::pushToTalk:
        // Only a change counts: press, press, release delivers one pttDown and one pttUp.
        if (pressed == pttHeld_.load()) return;
        pttHeld_ = pressed;
        // Guards against a release that never arrives; the timer then ends the take.
        if (pressed) pttLost_.start(longestHold);
        else pttLost_.stop();
        deliver(pressed ? Event::pttDown : Event::pttUp);
        return;
    case A::handsFree:
        // This and the actions below act on the press alone; their release changes nothing here.
        if (pressed) deliver(Event::handsFree);
        return;
    case A::pasteLast:
        if (pressed) deliver(Event::pasteLast);
        return;
    case A::cancel:
        if (pressed) deliver(Event::cancel);
        return;
    }
}

// The log used when no `log` function is set. While the log is held, lines collect in memory until
// holdLog(false) writes them.
void Hotkey::report(const std::string& line) {
    {
        std::lock_guard lock(logMutex_);
        if (logHeld_) {
            heldLog_.push_back(line);
            return;
        }
    }
    debugLog("keys: " + line);
}

void Hotkey::holdLog(bool held) {
    std::vector<std::string> lines;
    {
        std::lock_guard lock(logMutex_);
        logHeld_ = held;
        // Swapped out under the lock and written after it, so a thread in report() does not wait
        // for the writing.
        if (!held) lines.swap(heldLog_);
    }
    for (const std::string& line : lines) debugLog("keys: " + line);
}

void Hotkey::setPaused(bool paused) { paused_ = paused; }

void Hotkey::setDictationActive(bool active) {
    // A repeated call with the same value ends here. The new value is stored before renewGrabs(),
    // which reads it to decide about Escape.
    if (dictationActive_.exchange(active) == active) return;
    renewGrabs();
    // KDE's service takes Escape for the dictation's length, as the X11 listener grabs it.
    if (kde_) kde_->takeEscape(active);
}

// Returns a copy made under the lock, so a caller works with three shortcuts that belong together.
HotkeyShortcuts Hotkey::shortcuts() const {
    std::lock_guard lock(shortcutsMutex_);
    return shortcuts_;
}

bool Hotkey::endActiveGrab() { return backend_.endActiveGrab(); }

// Sets or clears the function that sees each key. When the listener is not running, it returns
// false and also drops an earlier tap.
bool Hotkey::setKeyTap(std::function<void(const keys::KeyInput&)> tap) {
    const bool set = tap && backend_.running();
    tap_ = set ? std::move(tap) : nullptr;
    // Events posted for an earlier tap carry its generation and are dropped.
    const uint64_t g = tapGeneration_.load();
    const bool wasSet = g & 1;
    // An odd generation means a tap is set, an even one that none is. From 0, setting gives 1,
    // replacing gives 3 and clearing gives 4; each call changes the number, so events queued
    // before it no longer match.
    tapGeneration_ = g + (wasSet == set ? 2 : 1);
    return set;
}

bool Hotkey::canGrab(const Shortcut& shortcut) {
    // Modifiers alone need no grab, so there is nothing to test.
    if (!shortcut.key) return true;
    return backend_.canGrab({*shortcut.key, shortcut.mods});
}

void Hotkey::renewGrabs() {
    if (backend_.running()) backend_.setGrabs(grabsFor(shortcuts(), dictationActive_.load()));
}

void Hotkey::track(keys::ShortcutAction action, bool pressed) {
    // One bit for each action, so releasing one leaves the others marked as down.
    const unsigned bit = 1u << unsigned(action);
    actionsDown_ = pressed ? actionsDown_ | bit : actionsDown_ & ~bit;
    if (!pressed) checkLetGo();
}

// Tells whether any part of any shortcut is down, not whether a whole chord is. On X11, with
// Ctrl+Alt+Space set, Alt alone is enough; the other sources know only whole actions.
bool Hotkey::shortcutKeysHeld() const {
    if (source_.load() != Source::x11) return actionsDown_ != 0;
    const HotkeyShortcuts s = shortcuts();
    int64_t mods = 0;
    std::vector<int64_t> keys;
    for (const Shortcut* sc : {&s.ptt, &s.handsFree, &s.pasteLast}) {
        mods |= sc->mods;
        if (sc->key) keys.push_back(*sc->key);
    }
    if (heldMods_.load() & mods) return true;
    std::lock_guard lock(keysDownMutex_);
    return std::any_of(keysDown_.begin(), keysDown_.end(),
                       [&](int64_t k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); });
}

// Calls `done` once, with true when the shortcut keys are up or false after `bound`. It never runs
// inside this call, even when nothing is held, so the caller can finish its own setup first.
void Hotkey::whenLetGo(std::function<void(bool)> done, std::chrono::milliseconds bound) {
    if (!shortcutKeysHeld()) {
        QMetaObject::invokeMethod(this, [done = std::move(done)] { done(true); }, Qt::QueuedConnection);
        return;
    }
    const uint64_t id = ++nextLetGoWait_;
    letGoWaits_.push_back({id, std::move(done)});
    letGoWaited_ = true;
    QTimer::singleShot(bound, this, [this, id] {
        // Looked up by id because other waits may have come and gone. Finding none means this one
        // was already answered.
        const auto it = std::find_if(letGoWaits_.begin(), letGoWaits_.end(), [id](const LetGoWait& w) { return w.id == id; });
        if (it == letGoWaits_.end()) return;
        auto done = std::move(it->done);
        letGoWaits_.erase(it);
        letGoWaited_ = !letGoWaits_.empty();
        done(false);
    });
}

void Hotkey::checkLetGo() {
    if (letGoWaits_.empty() || shortcutKeysHeld()) return;
    // The list is emptied before the calls, so a callback that starts a new wait adds to a fresh
    // list and not to the one being walked.
    const auto waits = std::exchange(letGoWaits_, {});
    letGoWaited_ = false;
    for (const LetGoWait& w : waits) w.done(true);
}

bool Hotkey::handleKey(const keys::KeyInput& in) {
    // Input marked as own leaves the record of held keys alone; it still reaches the tap and the
    // recognizer.
    if (!in.own) {
        heldMods_ = in.held;
        if (in.type != keys::KeyInput::Type::flagsChanged) {
            std::lock_guard lock(keysDownMutex_);
            // Removed before it is added, so repeated key-downs of a held key leave one entry and
            // a single key-up clears it.
            std::erase(keysDown_, in.key);
            if (in.type == keys::KeyInput::Type::keyDown) keysDown_.push_back(in.key);
        }
        // Queued only while someone waits, which spares the usual keystroke the extra call.
        if (letGoWaited_.load()) QMetaObject::invokeMethod(this, [this] { checkLetGo(); }, Qt::QueuedConnection);
    }
    if (const uint64_t g = tapGeneration_.load(); g & 1) {
        QMetaObject::invokeMethod(
            this,
            [this, in, g] {
                // Checked again on arrival, as the tap may have been replaced or cleared while the
                // event was queued.
                if (tapGeneration_.load() == g && tap_) tap_(in);
            },
            Qt::QueuedConnection);
    }
    recognizer_.paused = paused_.load();
    // The recognizer decides at once whether the key is kept from other applications; the events
    // it finds follow through the queue.
    const bool swallow = recognizer_.handle(in, shortcuts());
    pttHeld_ = recognizer_.pttHeld();
    return swallow;
}

void Hotkey::deliver(Event e) {
    if (handler) handler(e);
}
