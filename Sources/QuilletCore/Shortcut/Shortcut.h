#pragma once
// A key combination bound to one of the three shortcut actions (push-to-talk, hands-free, paste last).
// `key` is a macOS virtual key code everywhere above Sources/Platform/Keys, which converts to and from
// the X11/evdev codes; stored settings keep that code space.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Thrown when a stored shortcut cannot be read back ("mods" missing or not an integer, a member of the
// wrong type, text that is not JSON).
class ShortcutDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Shortcut {
    // Modifier bits. On Linux fn is the dictation key (Right Ctrl), ctrl Left Ctrl, opt Alt, cmd Super.
    static constexpr int64_t fn = 1;
    static constexpr int64_t ctrl = 2;
    static constexpr int64_t opt = 4;
    static constexpr int64_t shift = 8;
    static constexpr int64_t cmd = 16;

    int64_t mods = 0;
    std::optional<int64_t> key;
    std::optional<std::string> keyLabel;

    Shortcut() = default;
    explicit Shortcut(int64_t mods, std::optional<int64_t> key = std::nullopt,
                      std::optional<std::string> keyLabel = std::nullopt)
        : mods(mods), key(key), keyLabel(std::move(keyLabel)) {}

    bool operator==(const Shortcut&) const = default;

    // Key caps in a fixed order: modifiers, then the key's label ("?" when it has none).
    std::vector<std::string> labels() const;
    // Set modifier bits, plus one for the key.
    int keyCount() const;
    // The message of the first rule this shortcut breaks, or nothing when it may be used.
    std::optional<std::string> problem(const std::vector<Shortcut>& others) const;

    nlohmann::ordered_json toJson() const;
    std::string toJsonText() const;
    static Shortcut fromJson(const nlohmann::json& j);       // throws ShortcutDecodeError
    static Shortcut fromJsonText(std::string_view text);     // throws ShortcutDecodeError
};

template <>
struct std::hash<Shortcut> {
    std::size_t operator()(const Shortcut& s) const noexcept;
};
