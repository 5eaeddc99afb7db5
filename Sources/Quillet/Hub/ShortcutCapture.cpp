#include "Quillet/Hub/ShortcutCapture.h"

#include <array>
#include <bit>

#include <QString>

#include "Base/EnumText.h"
#include "Platform/Keys/KeyTable.h"

namespace {

int bits(int64_t mods) { return std::popcount(static_cast<uint64_t>(mods)); }

// The keys whose caps show a fixed label rather than what they type.
constexpr std::array<EnumText<int64_t>, 8> fixedLabels{{{49, "Space"},
                                                       {36, "↩"},
                                                       {48, "⇥"},
                                                       {51, "⌫"},
                                                       {123, "←"},
                                                       {124, "→"},
                                                       {125, "↓"},
                                                       {126, "↑"}}};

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
    if (const std::string_view fixed = toText(key, fixedLabels); !fixed.empty()) return std::string(fixed);
    if (!typed.empty()) return QString::fromStdString(typed).toUpper().toStdString();
    return keys::labelForMac(static_cast<int>(key));
}
