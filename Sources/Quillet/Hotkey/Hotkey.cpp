#include "Quillet/Hotkey/Hotkey.h"

#include <cstdio>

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

Hotkey::Hotkey(QObject* parent)
    : QObject(parent),
      shortcuts_{Shortcut(Shortcut::fn), Shortcut(Shortcut::fn, 49, "Space"),
                 Shortcut(Shortcut::ctrl | Shortcut::cmd, 9, "V")} {
    recognizer_.handler = [this](Event e) {
        QMetaObject::invokeMethod(this, [this, e] { deliver(e); }, Qt::QueuedConnection);
        return e == Event::cancel && dictationActive_.load();
    };
}

Hotkey::~Hotkey() { backend_.stop(); }

bool Hotkey::start() {
    if (backend_.running()) return true;
    Log sink = log ? log : [](const std::string& line) { std::fprintf(stderr, "quillet keys: %s\n", line.c_str()); };
    if (!backend_.start([this](const keys::KeyInput& in) { return handleKey(in); }, sink)) return false;
    renewGrabs();
    return true;
}

void Hotkey::setPaused(bool paused) { paused_ = paused; }

void Hotkey::setDictationActive(bool active) {
    if (dictationActive_.exchange(active) != active) renewGrabs();
}

void Hotkey::setShortcuts(const HotkeyShortcuts& shortcuts) {
    {
        std::lock_guard lock(shortcutsMutex_);
        shortcuts_ = shortcuts;
    }
    renewGrabs();
}

HotkeyShortcuts Hotkey::shortcuts() const {
    std::lock_guard lock(shortcutsMutex_);
    return shortcuts_;
}

bool Hotkey::endActiveGrab() { return backend_.endActiveGrab(); }

void Hotkey::renewGrabs() {
    if (backend_.running()) backend_.setGrabs(grabsFor(shortcuts(), dictationActive_.load()));
}

bool Hotkey::handleKey(const keys::KeyInput& in) {
    recognizer_.paused = paused_.load();
    const bool swallow = recognizer_.handle(in, shortcuts());
    pttHeld_ = recognizer_.pttHeld();
    return swallow;
}

void Hotkey::deliver(Event e) {
    if (handler) handler(e);
}
