/*
 * Describes, validates, stores and hashes key combinations. The modifier mask and the optional key
 * drive labels(), keyCount() and problem(), while the label is display text that comes back only
 * as stored. toJson() and fromJson() mirror each other: an empty key or label is left out when
 * written, and an absent or null one reads back as empty. Decoding checks types and ranges only,
 * so a decoded shortcut can still break the rules that problem() applies.
 */
#include "QuilletCore/Shortcut/Shortcut.h"

#include <algorithm>
#include <array>
#include <bit>
#include <functional>

namespace {

struct ModifierCap {
    int64_t bit;
    const char* label;
};

// Table order is display order: mods 9 (fn and shift) gives "Right Ctrl", then "Shift".
constexpr std::array<ModifierCap, 5> kModifierCaps{{
    {Shortcut::fn, "Right Ctrl"},
    {Shortcut::ctrl, "Ctrl"},
    {Shortcut::opt, "Alt"},
    {Shortcut::shift, "Shift"},
    {Shortcut::cmd, "Super"},
}};

// Keys the desktop keeps for itself with Super alone or Ctrl alone (macOS virtual key codes):
// C, V, X, A, Z, Q, W, Tab, Space.
constexpr std::array<int64_t, 9> kReservedKeys{8, 9, 7, 0, 6, 12, 13, 48, 49};

// Leaves keyLabel out, unlike operator==, so the same keys under another label still clash.
bool sameBinding(const Shortcut& a, const Shortcut& b) { return a.mods == b.mods && a.key == b.key; }

// Returns a value or throws, never an empty optional, which is why fromJson() can dereference the
// result for "mods".
std::optional<int64_t> readInteger(const nlohmann::json& v, const char* name) {
    if (v.is_number_integer()) {
        // Without this check 9223372036854775808 would wrap to a negative number in the signed
        // read below.
        if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
            throw ShortcutDecodeError(std::string("\"") + name + "\" is out of range");
        }
        return v.get<int64_t>();
    }
    throw ShortcutDecodeError(std::string("\"") + name + "\" is not an integer");
}

}  // namespace

std::vector<std::string> Shortcut::labels() const {
    std::vector<std::string> out;
    for (const auto& cap : kModifierCaps) {
        if (mods & cap.bit) out.emplace_back(cap.label);
    }
    // Tests presence, not value: key code 0 is a real key (A).
    if (key) out.push_back(keyLabel.value_or("?"));
    return out;
}

int Shortcut::keyCount() const {
    return std::popcount(static_cast<uint64_t>(mods)) + (key ? 1 : 0);
}

std::optional<std::string> Shortcut::problem(const std::vector<Shortcut>& others) const {
    if (mods == 0) return "Include Right Ctrl, Ctrl, Alt, Shift or Super.";
    if (keyCount() > 3) return "Use three keys or fewer.";
    // The dictation key alone (mods 1) passes, as do two modifiers without a key; Shift alone
    // (mods 8) is refused.
    if (!key && std::popcount(static_cast<uint64_t>(mods)) == 1 && mods != fn) {
        return "A single modifier is too easy to hit by accident. Add another key.";
    }
    // Super is the desktop's command modifier and Ctrl the applications' one: both keep these keys.
    if (key && (mods == cmd || mods == ctrl) &&
        std::find(kReservedKeys.begin(), kReservedKeys.end(), *key) != kReservedKeys.end()) {
        return "Your desktop already uses that one.";
    }
    // An entry equal to this shortcut counts as a clash, so a caller must leave the shortcut's own
    // stored binding out of the list.
    for (const auto& other : others) {
        if (sameBinding(*this, other)) return "Already used by another shortcut.";
    }
    return std::nullopt;
}

nlohmann::ordered_json Shortcut::toJson() const {
    nlohmann::ordered_json j;
    j["mods"] = mods;
    if (key) j["key"] = *key;
    if (keyLabel) j["keyLabel"] = *keyLabel;
    return j;
}

std::string Shortcut::toJsonText() const { return toJson().dump(); }

Shortcut Shortcut::fromJson(const nlohmann::json& j) {
    if (!j.is_object()) throw ShortcutDecodeError("a shortcut must be a JSON object");
    auto modsIt = j.find("mods");
    if (modsIt == j.end()) throw ShortcutDecodeError("\"mods\" is missing");
    Shortcut s;
    s.mods = *readInteger(*modsIt, "mods");
    if (auto it = j.find("key"); it != j.end() && !it->is_null()) s.key = readInteger(*it, "key");
    if (auto it = j.find("keyLabel"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) throw ShortcutDecodeError("\"keyLabel\" is not a string");
        s.keyLabel = it->get<std::string>();
    }
    return s;
}

Shortcut Shortcut::fromJsonText(std::string_view text) {
    // With exceptions off, bad text yields a discarded value, so callers see ShortcutDecodeError
    // instead of the JSON library's own exception.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (j.is_discarded()) throw ShortcutDecodeError("a shortcut is not valid JSON");
    return fromJson(j);
}

// Mixes in the same three members that operator== compares, so equal shortcuts hash equally. The
// presence flags keep "no key" distinct from key 0.
std::size_t std::hash<Shortcut>::operator()(const Shortcut& s) const noexcept {
    std::size_t h = std::hash<int64_t>{}(s.mods);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(s.key ? 1 : 0);
    if (s.key) mix(std::hash<int64_t>{}(*s.key));
    mix(s.keyLabel ? 1 : 0);
    if (s.keyLabel) mix(std::hash<std::string>{}(*s.keyLabel));
    return h;
}
