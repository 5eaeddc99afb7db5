/*
 * Paints push buttons from a style value and a label or symbol. The style sets the font and size
 * hint when it changes, while its colours are looked up on each paint and resolved against the
 * widget. Setters therefore only store their value and ask for a new layout and a repaint. The
 * icon button reuses all of this with an empty title.
 */
#include "Quillet/Primitives/AppButton.h"

#include <QKeyEvent>
#include <QPainter>
#include <cmath>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/KitButton.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Symbol.h"
#include "Quillet/Theme/Theme.h"

namespace {
constexpr qreal radius = 7;
constexpr int symbolSide = 13;  // the symbol at the 11-point label font

// An empty `fill` or `outline` means that part is not painted.
struct Look {
    Theme::Color label;
    std::optional<Theme::Color> fill, outline;
};

// `outlined` changes only primary and danger; the other two variants fall through to the switch.
Look look(AppButtonStyle style) {
    if (style.outlined && (style.variant == AppButtonStyle::Variant::primary || style.variant == AppButtonStyle::Variant::danger)) {
        const Theme::Color& colour = style.variant == AppButtonStyle::Variant::danger ? Theme::danger : Theme::accent;
        return {colour, Theme::bg, colour};
    }
    switch (style.variant) {
    case AppButtonStyle::Variant::primary: return {Theme::onAccent, Theme::accent, std::nullopt};
    case AppButtonStyle::Variant::secondary: return {Theme::text, Theme::bg, Theme::border};
    case AppButtonStyle::Variant::ghost: return {Theme::text, std::nullopt, std::nullopt};
    case AppButtonStyle::Variant::danger: return {Theme::onAccent, Theme::danger, std::nullopt};
    }
    return {Theme::text, std::nullopt, std::nullopt};
}
}  // namespace

AppButton::AppButton(const QString& title, AppButtonStyle style, QWidget* parent) : QPushButton(title, parent) {
    setButtonStyle(style);
    setFocusPolicy(Qt::TabFocus);
    // In a dialog, an auto-default button would become the default on gaining focus and take
    // Return from the chosen one.
    setAutoDefault(false);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void AppButton::setButtonStyle(AppButtonStyle style) {
    style_ = style;
    // Set before the geometry update, because sizeHint() measures the label in the current font.
    setFont(Theme::font(style.small ? 11 : 13, QFont::Medium));
    updateGeometry();
    update();
}

void AppButton::setSymbol(const QString& symbol) {
    symbol_ = symbol;
    updateGeometry();
    update();
}

QSize AppButton::sizeHint() const {
    const int padding = style_.small ? 8 : 12;
    // Rounded up so a fractional width is not clipped: a 40.2-pixel label gives 41 + 24 = 65 at
    // normal size.
    const int content = symbol_.isEmpty() ? static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(text())))
                                          : symbolSide;
    return {content + 2 * padding, style_.small ? 24 : 30};
}

void AppButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Set before any drawing, so it also fades the focus ring.
    p.setOpacity(!isEnabled() ? 0.4 : isDown() ? 0.75 : 1.0);
    const Look l = look(style_);
    const QRectF r = rect();
    if (l.fill) Kit::fillRounded(p, r, radius, (*l.fill)(this));
    if (l.outline) Kit::outlineInside(p, r, radius, 1, (*l.outline)(this));
    const QColor label = l.label(this);
    if (symbol_.isEmpty()) {
        p.setFont(font());
        p.setPen(label);
        p.drawText(r, Qt::AlignCenter, text());
    } else {
        Kit::drawSymbol(p, symbol_, QRectF(0, 0, symbolSide, symbolSide).translated(r.center() - QPointF(symbolSide, symbolSide) / 2), label);
    }
    // Secondary has a fill too, but it is the background colour, so it doesn't count as filled for
    // the ring.
    const bool filled = l.fill && style_.variant != AppButtonStyle::Variant::secondary && !style_.outlined;
    if (hasFocus()) Kit::focusRing(p, this, r, radius, filled ? Theme::onAccent(this) : QColor());
}

void AppButton::keyPressEvent(QKeyEvent* event) {
    if (!Kit::clickOnReturn(this, event)) QPushButton::keyPressEvent(event);
}

IconButton::IconButton(const QString& symbol, const QString& label, QWidget* parent)
    : AppButton(QString(), AppButtonStyle{.variant = AppButtonStyle::Variant::ghost, .small = true}, parent) {
    setSymbol(symbol);
    Kit::setPlainToolTip(this, label);
    setAccessibleName(label);
}
