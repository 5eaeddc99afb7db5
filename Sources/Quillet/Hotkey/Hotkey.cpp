#include "Quillet/Hotkey/Hotkey.h"

#include "Quillet/DataFolder/DebugLog.h"
#include "Quillet/Prefs/Prefs.h"
#include "QuilletCore/Shortcut/Shortcut.h"

// The key layer reports held modifiers in its own bits; the recognizer reads them as the shortcut model's.
static_assert(keys::modifier::dictationKey == Shortcut::fn && keys::modifier::ctrl == Shortcut::ctrl &&
              keys::modifier::alt == Shortcut::opt && keys::modifier::shift == Shortcut::shift &&
              keys::modifier::super == Shortcut::cmd);

namespace {

std::vector<keys::KeyGrab> grabsFor(const HotkeyShortcuts& s, bool dictationActive) {
    std::vector<keys::KeyGrab> grabs;
    for (const Shortcut* sc : {&s.ptt, &s.handsFree, &s.pasteLast})
        if (sc->key) grabs.push_back({*sc->key, sc->mods});
    if (dictationActive) {
        grabs.push_back({HotkeyRecognizer::escapeKey, 0});
        if (!s.ptt.key && s.ptt.mods) grabs.push_back({HotkeyRecognizer::escapeKey, s.ptt.mods});
    }
    return grabs;
}

}  // namespace

Hotkey::Hotkey(Prefs* prefs, QObject* parent) : QObject(parent) {
    const PrefsSnapshot defaults;
    shortcuts_ = {defaults.ptt, defaults.handsFree, defaults.pasteLast};
    recognizer_.handler = [this](Event e) {
        QMetaObject::invokeMethod(this, [this, e] { deliver(e); }, Qt::QueuedConnection);
        return e == Event::cancel && dictationActive_.load();
    };
    if (prefs) bind(prefs);
}

void Hotkey::bind(Prefs* prefs) {
    prefs_ = prefs;
    for (auto signal : {&Prefs::pttChanged, &Prefs::handsFreeChanged, &Prefs::pasteLastChanged})
        connect(prefs, signal, this, &Hotkey::reloadShortcuts);
    reloadShortcuts();
}

void Hotkey::reloadShortcuts() {
    {
        std::lock_guard lock(shortcutsMutex_);
        shortcuts_ = {prefs_->ptt(), prefs_->handsFree(), prefs_->pasteLast()};
    }
    renewGrabs();
}

Hotkey::~Hotkey() { backend_.stop(); }

bool Hotkey::start() {
    if (backend_.running()) return true;
    if (!prefs_) bind(&Prefs::shared());
    Log sink = log ? log : [this](const std::string& line) { report(line); };
    if (!backend_.start([this](const keys::KeyInput& in) { return handleKey(in); }, sink)) return false;
    renewGrabs();
    return true;
}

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
        if (!held) lines.swap(heldLog_);
    }
    for (const std::string& line : lines) debugLog("keys: " + line);
}

void Hotkey::setPaused(bool paused) { paused_ = paused; }

void Hotkey::setDictationActive(bool active) {
    if (dictationActive_.exchange(active) != active) renewGrabs();
}

HotkeyShortcuts Hotkey::shortcuts() const {
    std::lock_guard lock(shortcutsMutex_);
    return shortcuts_;
}

bool Hotkey::endActiveGrab() { return backend_.endActiveGrab(); }

bool Hotkey::setKeyTap(std::function<void(const keys::KeyInput&)> tap) {
    const bool set = tap && backend_.running();
    tap_ = set ? std::move(tap) : nullptr;
    // Events posted for an earlier tap carry its generation and are dropped.
    const uint64_t g = tapGeneration_.load();
    const bool wasSet = g & 1;
    tapGeneration_ = g + (wasSet == set ? 2 : 1);
    return set;
}

bool Hotkey::canGrab(const Shortcut& shortcut) {
    if (!shortcut.key) return true;
    return backend_.canGrab({*shortcut.key, shortcut.mods});
}

void Hotkey::renewGrabs() {
    if (backend_.running()) backend_.setGrabs(grabsFor(shortcuts(), dictationActive_.load()));
}

bool Hotkey::handleKey(const keys::KeyInput& in) {
    if (const uint64_t g = tapGeneration_.load(); g & 1) {
        QMetaObject::invokeMethod(
            this,
            [this, in, g] {
                if (tapGeneration_.load() == g && tap_) tap_(in);
            },
            Qt::QueuedConnection);
    }
    recognizer_.paused = paused_.load();
    const bool swallow = recognizer_.handle(in, shortcuts());
    pttHeld_ = recognizer_.pttHeld();
    return swallow;
}

void Hotkey::deliver(Event e) {
    if (handler) handler(e);
}
