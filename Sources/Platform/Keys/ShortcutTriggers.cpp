/*
 * Translates shortcuts between the program's terms and those of the desktops. On the way out,
 * keysymForMac() names the key and combine() puts the modifiers before it, using the column of
 * kModifiers its caller picks, so portal triggers and sway bindings follow one set of rules. On
 * the way back, boundCaps() splits a desktop's description into key labels. The functions keep no
 * state and answer unknown or unreadable input with an empty result.
 */
#include "Platform/Keys/ShortcutTriggers.h"

#include <array>
#include <cctype>
#include <utility>


#include "Platform/Keys/KeyInput.h"

namespace keys {
namespace {

// Both directions of the id lookup read this table, so an action missing here gets an empty id.
// The ids also travel over the bus, and a renamed one no longer matches key bindings that already
// use it.
constexpr std::array<std::pair<ShortcutAction, std::string_view>, 4> kActions{{
    {ShortcutAction::pushToTalk, "push-to-talk"},
    {ShortcutAction::handsFree, "hands-free"},
    {ShortcutAction::pasteLast, "paste-last"},
    {ShortcutAction::cancel, "cancel"},
}};

// macOS key code -> keysym name, for the keys whose name is not their lower-cased label.
constexpr std::pair<int, std::string_view> kKeysyms[] = {
    {24, "equal"}, {27, "minus"}, {30, "bracketright"}, {33, "bracketleft"}, {39, "apostrophe"},
    {41, "semicolon"}, {42, "backslash"}, {43, "comma"}, {44, "slash"}, {47, "period"}, {50, "grave"},
    {10, "less"}, {93, "yen"}, {94, "backslash"},
    {36, "Return"}, {48, "Tab"}, {49, "space"}, {51, "BackSpace"}, {53, "Escape"}, {117, "Delete"},
    {114, "Insert"}, {115, "Home"}, {119, "End"}, {116, "Prior"}, {121, "Next"}, {123, "Left"},
    {124, "Right"}, {125, "Down"}, {126, "Up"}, {110, "Menu"},
    {55, "Super_L"}, {54, "Super_R"}, {56, "Shift_L"}, {60, "Shift_R"}, {57, "Caps_Lock"}, {58, "Alt_L"},
    {61, "ISO_Level3_Shift"}, {59, "Control_L"}, {62, "Control_R"},
    {65, "KP_Decimal"}, {67, "KP_Multiply"}, {69, "KP_Add"}, {71, "Num_Lock"}, {75, "KP_Divide"},
    {76, "KP_Enter"}, {78, "KP_Subtract"}, {81, "KP_Equal"}, {82, "KP_0"}, {83, "KP_1"}, {84, "KP_2"},
    {85, "KP_3"}, {86, "KP_4"}, {87, "KP_5"}, {88, "KP_6"}, {89, "KP_7"}, {91, "KP_8"}, {92, "KP_9"},
    {95, "KP_Separator"},
    {72, "XF86AudioRaiseVolume"}, {73, "XF86AudioLowerVolume"}, {74, "XF86AudioMute"}, {102, "Hangul_Hanja"},
    {104, "Hangul"},
    {1000 + 99, "Print"}, {1000 + 70, "Scroll_Lock"}, {1000 + 119, "Pause"}, {1000 + 163, "XF86AudioNext"},
    {1000 + 164, "XF86AudioPlay"}, {1000 + 165, "XF86AudioPrev"}, {1000 + 166, "XF86AudioStop"},
    {1000 + 139, "Menu"},
};

// Letters, digits and function keys: the label is the name (letters lower-cased).
std::optional<std::string> fromLabel(int64_t mac) {
    // macOS codes of A..Z in alphabetical order, and of 0..9.
    constexpr std::array<int, 26> letters{0, 11, 8, 2, 14, 3, 5, 4, 34, 38, 40, 37, 46,
                                          45, 31, 35, 12, 15, 1, 17, 32, 9, 13, 7, 16, 6};
    // The position is the digit, so the order matters: code 29 is at index 0 and gives "0", code
    // 26 at index 7 gives "7".
    constexpr std::array<int, 10> digits{29, 18, 19, 20, 21, 23, 22, 26, 28, 25};
    // The position plus one is the key's number: 122 gives "F1" and 1194, at index 23, gives
    // "F24".
    constexpr std::array<int, 24> functions{122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111,
                                            105, 107, 113, 106, 64, 79, 80, 90, 1191, 1192, 1193, 1194};
    for (size_t i = 0; i < letters.size(); ++i)
        if (letters[i] == mac) return std::string(1, char('a' + i));
    for (size_t i = 0; i < digits.size(); ++i)
        if (digits[i] == mac) return std::string(1, char('0' + i));
    for (size_t i = 0; i < functions.size(); ++i)
        if (functions[i] == mac) return "F" + std::to_string(i + 1);
    return std::nullopt;
}

// One modifier with its name in each notation. combine() takes a pointer to the `portal` or `sway`
// member, so another notation needs only another member and its column in kModifiers.
struct Modifier {
    int64_t bit;
    std::string_view portal;  // as a trigger's modifier
    std::string_view sway;    // as a bindsym modifier
    std::string_view keysym;  // the key itself, when it ends a combination of modifiers alone
};

// In the order a combination names them.
constexpr std::array<Modifier, 5> kModifiers{{
    {modifier::super, "LOGO", "Mod4", "Super_L"},
    {modifier::ctrl, "CTRL", "Ctrl", "Control_L"},
    {modifier::alt, "ALT", "Alt", "Alt_L"},
    {modifier::shift, "SHIFT", "Shift", "Shift_L"},
    {modifier::dictationKey, "CTRL", "Ctrl", "Control_R"},
}};

// Key 49 with Ctrl and Shift gives "Ctrl+Shift+space" in the sway column. Without a key, Ctrl and
// Alt give "Ctrl+Alt_L": the last modifier in table order becomes the key, and its bit is cleared
// so that it is not named twice. The result is empty for an unknown key, or with neither key nor
// modifier.
std::string combine(std::optional<int64_t> key, int64_t mods, std::string_view Modifier::*name) {
    std::string last;
    if (key) {
        const auto sym = keysymForMac(*key);
        if (!sym) return {};
        last = *sym;
    } else {
        // Modifiers alone: the last one is the key pressed.
        for (const Modifier& m : kModifiers)
            if (mods & m.bit) last = m.keysym;
        if (last.empty()) return {};
        for (const Modifier& m : kModifiers)
            if (m.keysym == last) mods &= ~m.bit;
    }
    std::string out;
    // The dictation key and Ctrl are one modifier to a desktop.
    if (mods & modifier::dictationKey) mods = (mods & ~modifier::dictationKey) | modifier::ctrl;
    // The dictation bit was folded into Ctrl just above, so holding both yields one "Ctrl+". That
    // had to wait until the last key was chosen, where the dictation key still counts as
    // Control_R.
    for (const Modifier& m : kModifiers)
        if (mods & m.bit) out += std::string(m.*name) + "+";
    return out + last;
}

}  // namespace

std::string_view actionId(ShortcutAction action) {
    for (const auto& [a, id] : kActions)
        if (a == action) return id;
    return {};
}

std::optional<ShortcutAction> actionFromId(std::string_view id) {
    for (const auto& [a, name] : kActions)
        if (name == id) return a;
    return std::nullopt;
}

// The table of special names comes first, then the labels. Several codes can share a name, as 42
// and 94 do with "backslash", so the name does not lead back to one code.
std::optional<std::string> keysymForMac(int64_t mac) {
    for (const auto& [code, name] : kKeysyms)
        if (code == mac) return std::string(name);
    return fromLabel(mac);
}

// Modifiers alone get this one fixed trigger, whichever they are; combine() is reached only with a
// key, or with nothing at all, which gives an empty string.
std::string portalTrigger(std::optional<int64_t> key, int64_t mods) {
    if (!key && mods) return "CTRL+ALT+space";
    return combine(key, mods, &Modifier::portal);
}

std::string swayKeys(std::optional<int64_t> key, int64_t mods) { return combine(key, mods, &Modifier::sway); }

// With a key, the dictation key is written as plain Ctrl, which both Ctrl keys satisfy. Without
// one it is itself the last key, Control_R, and stays distinct. A combination that cannot be
// written is not bound, so it takes neither.
bool swayTakesEitherCtrl(std::optional<int64_t> key, int64_t mods) {
    return key && (mods & modifier::dictationKey) && !swayKeys(key, mods).empty();
}

// Reads two notations: "Press <Control><Alt>space" gives Ctrl, Alt, Space, and "Ctrl+Shift+F5"
// gives Ctrl, Shift, F5. A description that breaks off or has a gap where a key should be yields
// no caps at all, not a partial chord.
std::vector<std::string> boundCaps(std::string_view described) {
    const auto lower = [](std::string_view s) {
        std::string out(s);
        // std::tolower is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes, hence the cast.
        for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
        return out;
    };
    const auto cap = [&](std::string_view word) -> std::string {
        const std::string w = lower(word);
        if (w == "ctrl" || w == "control" || w == "primary") return "Ctrl";
        if (w == "alt" || w == "mod1") return "Alt";
        if (w == "shift") return "Shift";
        if (w == "super" || w == "meta" || w == "logo" || w == "mod4") return "Super";
        // Any other word is taken for a key and changed only in its first letter: "space" becomes
        // "Space".
        std::string key(word);
        key[0] = char(std::toupper(static_cast<unsigned char>(key[0])));
        return key;
    };
    std::vector<std::string> caps;
    std::string_view rest = described;
    if (const size_t open = rest.find('<'); open != std::string_view::npos) {
        // GNOME's: words before the first modifier ("Press") are not keys; the key follows the last one.
        rest.remove_prefix(open);
        while (!rest.empty() && rest.front() == '<') {
            const size_t close = rest.find('>');
            if (close == std::string_view::npos) return {};
            caps.push_back(cap(rest.substr(1, close - 1)));
            rest.remove_prefix(close + 1);
        }
        // The key ends at the first blank, so text after it is ignored; a blank right after the
        // last '>' leaves no key.
        const size_t end = rest.find_first_of(" \t");
        rest = rest.substr(0, end);
        if (rest.empty()) return {};
        caps.push_back(cap(rest));
        return caps;
    }
    if (!rest.empty() && rest.back() == '+') return {};  // a chord that names no key after its modifiers
    // `plus` is set in the body before the step expression reads it. Each step drops one word and
    // its '+', or all that is left after the last word, which ends the loop.
    for (size_t plus; !rest.empty(); rest.remove_prefix(plus == std::string_view::npos ? rest.size() : plus + 1)) {
        plus = rest.find('+');
        std::string_view word = rest.substr(0, plus);
        while (!word.empty() && word.front() == ' ') word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ') word.remove_suffix(1);
        // Two '+' in a row, or only blanks between them, leave an empty word; cap() needs at least
        // one character.
        if (word.empty()) return {};
        caps.push_back(cap(word));
    }
    return caps;
}

}  // namespace keys
