#pragma once
// The design tokens of the whole interface: twenty colours with a light and a dark value, and five fonts.
//
// A colour token resolves when it is painted, against the appearance of the window that paints it:
//     p.fillRect(rect(), Theme::bg(this));
// so one window can be rendered dark while the application is light. The appearance of a window is, in
// this order: its own override (setWindowAppearance, used by the PNG renders); the application's forced
// appearance (the "appearance" setting, which Prefs puts on the application object); the desktop's colour
// scheme (SystemAppearance); light.
//
// install() is called once at start-up: Fusion style (its check boxes outlined in borderInput), the Inter
// font, a palette built from the tokens for the stock widgets (line edits, menus, combo boxes), and a watch
// on both appearance sources. Any change re-palettes and repaints every window at once.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <optional>

class QApplication;
class QWidget;

namespace Theme {

// A colour with one value per appearance, each 0xRRGGBB (no alpha; always opaque).
struct Color {
    quint32 light;
    quint32 dark;

    QColor resolve(bool dark) const;
    // The value for the appearance of `widget`'s window.
    QColor operator()(const QWidget* widget) const;
    // The same, at an opacity (0 to 1) for tints.
    QColor operator()(const QWidget* widget, double opacity) const;
};

inline constexpr Color bg{0xFBFBFD, 0x0F0F14};           // window, page, field and toast background
inline constexpr Color surface{0xF3F3F7, 0x191922};      // quiet fills: banner, tile, key caps
inline constexpr Color border{0xE4E4EA, 0x2A2A36};       // hairlines and outlines
inline constexpr Color borderInput{0x86868E, 0x6E6E7C};  // outlines of text fields
inline constexpr Color text{0x1A1A1F, 0xECECF1};         // primary text
inline constexpr Color textMuted{0x5C5C66, 0x9A9AA8};    // secondary text
inline constexpr Color accent{0x3B3BDB, 0x9D9DFF};       // primary fill, selection, focus
inline constexpr Color onAccent{0xFFFFFF, 0x0F0F14};     // labels on primary and danger buttons
inline constexpr Color danger{0xB93626, 0xFF7B6B};
inline constexpr Color success{0x1F7A4D, 0x6FD59E};
inline constexpr Color warning{0x8A5A00, 0xF0B849};
inline constexpr Color bar{0x111111, 0x111111};          // the dictation pill, same in both
inline constexpr Color onBar{0xFFFFFF, 0xFFFFFF};
inline constexpr Color brand{0x3B3BDB, 0x3B3BDB};
inline constexpr Color onBrand{0xFFFFFF, 0xFFFFFF};
inline constexpr Color card{0xFFFFFF, 0x191922};         // list rows
inline constexpr Color sidebar{0xF3F3F7, 0x16161D};
inline constexpr Color selected{0xE7E7FB, 0x25253A};
inline constexpr Color onSelected{0x2E2EB0, 0xC4C4FF};
inline constexpr Color successBg{0xE8F5EE, 0x14291F};

// The font tokens, sizes in pixels (one design point is one logical pixel).
const QFont& xs();    // 11, medium: captions, details, small labels
const QFont& sm();    // 13, regular: body text of lists and controls
const QFont& base();  // 15, regular: onboarding body text
const QFont& lg();    // 20, semibold: section and form titles
const QFont& xl();    // 28, bold: page titles, statistic values

// The interface font (Inter, DejaVu Sans where it is missing) at a pixel size and weight, for the few
// pieces with a fixed size of their own; `mono` gives DejaVu Sans Mono.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal, bool mono = false);

// Whether `widget` paints in the dark appearance (see the order above). Null: the application's.
bool isDark(const QWidget* widget);
// Forces the appearance of one window (and windows parented to it); nullopt follows the application.
// Sets the window's palette at once.
void setWindowAppearance(QWidget* window, std::optional<bool> dark);
// The palette of the stock widgets in one appearance.
QPalette palette(bool dark);

// Fusion style, font, palette, appearance watch (see above). Call once, after creating the application.
void install(QApplication& app);
// Re-palettes and repaints every window; install() calls it on every appearance change.
void refresh();

}  // namespace Theme
