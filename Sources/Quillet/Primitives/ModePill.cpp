/*
 * A button that shows one of two states as an icon, a label and a background. setPrivate() is the
 * one place that changes the state, and it updates the text, tooltip and accessible description
 * together. Painting and sizing use the same paddings and icon size, so a change to one needs the
 * same change in the other.
 */
#include "Quillet/Primitives/ModePill.h"

#include <QPainter>

#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Symbol.h"
#include "Quillet/Theme/Theme.h"

namespace {
constexpr int symbolSide = 12, gap = 6;
}

ModePill::ModePill(bool privateMode, QWidget* parent) : KitButton(parent) {
    setFont(Theme::xs());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setPrivate(privateMode);
}

void ModePill::setPrivate(bool privateMode) {
    private_ = privateMode;
    setText(privateMode ? tr("Private mode") : tr("Cloud mode"));
    setToolTip(privateMode ? tr("Nothing you say leaves this computer.") : tr("Your voice and text go to Groq and Anthropic."));
    setAccessibleDescription(toolTip());
    // The two labels differ in width, so the layout has to ask for the size hint again.
    updateGeometry();
    update();
}

QSize ModePill::sizeHint() const {
    const QFontMetrics fm(font());
    // Padding, icon, gap, label, padding: a label 70 wide gives 10 + 12 + 6 + 70 + 10 = 108.
    return {10 + symbolSide + gap + fm.horizontalAdvance(text()) + 10, std::max(fm.height(), symbolSide) + 12};
}

void ModePill::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const bool on = private_;
    Kit::fillRounded(p, rect(), 7, on ? Theme::successBg(this) : Theme::selected(this, 0.4));
    const QColor content = on ? Theme::success(this) : Theme::textMuted(this);
    Kit::drawSymbol(p, on ? "lock.fill" : "cloud", QRectF(10, (height() - symbolSide) / 2.0, symbolSide, symbolSide), content);
    p.setPen(content);
    p.setFont(font());
    // The label starts at x = 28, just past the icon and its gap.
    p.drawText(QRectF(10 + symbolSide + gap, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) Kit::focusRing(p, this, rect(), 7);
}
