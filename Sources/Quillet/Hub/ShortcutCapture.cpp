#include "Quillet/Hub/ShortcutCapture.h"

#include <bit>

#include <QString>

#include "Platform/Keys/KeyTable.h"

namespace {

int bits(int64_t mods) { return std::popcount(static_cast<uint64_t>(mods)); }

}  // namespace

ShortcutCapture::Outcome ShortcutCapture::feed(const Key& in) {
    if (in.type == Key::Type::flagsChanged) {
        // As many or more modifiers: still choosing. Fewer: one was let go, and the widest set is it.
        if (bits(in.mods) >= bits(held_)) {
            held_ = in.mods;
            return {};
        }
        return {true, Shortcut(held_)};
    }
    int64_t mods = in.mods;
    if (in.key >= 96) mods &= ~Shortcut::fn;
    if (in.key == escapeKey && mods == 0) return {true, std::nullopt};
    return {true, Shortcut(mods, in.key, label(in.key, in.typed))};
}

std::string ShortcutCapture::label(int64_t key, const std::string& typed) {
    switch (key) {
        case 49: return "Space";
        case 36: return "↩";
        case 48: return "⇥";
        case 51: return "⌫";
        case 123: return "←";
        case 124: return "→";
        case 125: return "↓";
        case 126: return "↑";
        default: break;
    }
    if (!typed.empty()) return QString::fromStdString(typed).toUpper().toStdString();
    return keys::labelForMac(static_cast<int>(key));
}
