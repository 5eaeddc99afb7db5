/*
 * Replaces the style's drawing of a radio button with a disc or outlined circle followed by the
 * label, while checking and grouping stay with QRadioButton. The size hint and the painting share
 * the same constants, so the label gets exactly the width that was measured for it.
 */
#include "Quillet/Primitives/Radio.h"

#include <QPainter>
#include <algorithm>

#include "Quillet/Primitives/Paint.h"
#include "Quillet/Theme/Theme.h"

namespace {
constexpr int dot = 16, gap = 8, ring = 3;  // ring: room for the focus ring
}

Radio::Radio(const QString& text, QWidget* parent) : QRadioButton(text, parent) {
    setFont(Theme::sm());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Radio::sizeHint() const {
    const QFontMetrics fm(font());
    // A label 40 wide gives 3 + 16 + 8 + 40 + 3 = 70. The height is at least 22, the dot plus ring
    // room above and below.
    return {ring + dot + gap + fm.horizontalAdvance(text()) + ring, std::max(fm.height(), dot + 2 * ring)};
}

void Radio::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Set before any drawing, so the circle and the label fade alike; the fill and outline helpers
    // restore the painter to this opacity.
    if (!isEnabled()) p.setOpacity(0.4);
    const QRectF circle(ring, (height() - dot) / 2.0, dot, dot);
    if (isChecked()) {
        Kit::fillRounded(p, circle, dot / 2.0, Theme::accent(this));
        const qreal inner = 6;
        Kit::fillRounded(p, QRectF(circle.center() - QPointF(inner / 2, inner / 2), QSizeF(inner, inner)), inner / 2,
                         Theme::onAccent(this));
    } else {
        Kit::fillRounded(p, circle, dot / 2.0, Theme::bg(this));
        Kit::outlineInside(p, circle, dot / 2.0, 1, Theme::borderInput(this));
    }
    if (hasFocus()) Kit::focusRing(p, this, circle.adjusted(-ring + 1, -ring + 1, ring - 1, ring - 1), dot / 2.0 + ring);
    p.setFont(font());
    p.setPen(Theme::text(this));
    // The label begins at x = 27, after the ring room, dot and gap.
    p.drawText(QRectF(circle.right() + gap, 0, width() - circle.right() - gap, height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());
}
