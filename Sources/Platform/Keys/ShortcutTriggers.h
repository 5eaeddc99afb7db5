#pragma once
// The actions a desktop may bind for the program on Wayland, where no key reaches it directly, and the key
// combinations in the words the desktops take: the shortcuts portal's preferred triggers and sway's
// `bindsym` keys. A combination is a macOS key code (or none, for modifiers alone) and modifier bits
// (keys::modifier).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keys {

enum class ShortcutAction { pushToTalk, handsFree, pasteLast, cancel };

// Where a desktop's source of the shortcuts reports each action's press and release.
using ShortcutSink = std::function<void(ShortcutAction, bool pressed)>;

// A desktop may report a held chord's key repeats as a release and a press at once (KDE's service; Plasma 6.3's
// portal after a KWin restart, every 40 ms): a release is reported only once no press of the same shortcut
// follows it within this long, past the repeat interval of the desktops' keyboards.
inline constexpr int kRepeatReleaseGapMs = 100;

// "push-to-talk", "hands-free", "paste-last", "cancel": the ids the portal binds and `--shortcut` takes.
std::string_view actionId(ShortcutAction action);
std::optional<ShortcutAction> actionFromId(std::string_view id);

// The key's keysym name ("v", "space", "F5", "Control_R"); nothing for a key without one.
std::optional<std::string> keysymForMac(int64_t mac);

// A preferred trigger for the shortcuts portal: "CTRL+LOGO+v", "CTRL+space" (the dictation key is CTRL:
// triggers do not tell Left and Right apart). Modifiers alone are offered as the hold chord, "CTRL+ALT+space":
// a desktop that binds a lone modifier reports its press and never its release (GNOME 48). Empty when the key
// has no keysym name or there is nothing to press.
std::string portalTrigger(std::optional<int64_t> key, int64_t mods);

// The keys of a sway `bindsym`: "Ctrl+Mod4+v", "Ctrl+space"; the dictation key alone "Control_R". Modifiers
// alone end with the last one's key ("Ctrl+Alt_L"). Empty as above.
std::string swayKeys(std::optional<int64_t> key, int64_t mods);

// Whether sway's binding of the combination takes either Ctrl where the dictation key is meant: sway folds a
// held modifier key into its modifier, so only the dictation key pressed last (alone or after modifiers) is
// Right Ctrl itself; held with a key it is Ctrl.
bool swayTakesEitherCtrl(std::optional<int64_t> key, int64_t mods);

// The key caps of a combination as a desktop says it bound it: KDE's "Ctrl+Alt+Space" or "Meta+V", GNOME's
// trigger description "Press <Control><Alt>space", a portal's "CTRL+ALT+space": {"Ctrl", "Alt", "Space"}, in
// Settings' names (Super for Meta and Logo). Empty when it names no key.
std::vector<std::string> boundCaps(std::string_view described);

}  // namespace keys
