/*
 * Draws an optional label at the left and a track with a round knob at the right edge, the knob's
 * side and the track's colour following the checked state.
 */
#include "Quillet/Primitives/Switch.h"

#include <QPainter>

#include "Quillet/Primitives/Paint.h"
#include "Quillet/Theme/Theme.h"

namespace {
constexpr int trackWidth = 32, trackHeight = 18, gap = 10, ring = 3;  // room for the focus ring
}

Switch::Switch(const QString& label, bool on, QWidget* parent) : KitButton(parent) {
    setText(label);
    setCheckable(true);
    setChecked(on);
    setFont(Theme::sm());
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Switch::sizeHint() const {
    const QFontMetrics fm(font());
    const int label = text().isEmpty() ? 0 : fm.horizontalAdvance(text()) + gap;
    // Without a label this is 32 + 2 * 3 = 38 wide, and it is at least 18 + 2 * 3 = 24 high, so
    // the focus ring fits around the track.
    return {label + trackWidth + 2 * ring, std::max(fm.height(), trackHeight + 2 * ring)};
}

void Switch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!isEnabled()) p.setOpacity(0.4);
    const QRectF track(width() - ring - trackWidth, (height() - trackHeight) / 2.0, trackWidth, trackHeight);
    if (!text().isEmpty()) {
        p.setFont(font());
        p.setPen(Theme::text(this));
        p.drawText(QRectF(0, 0, track.left() - gap, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
    }
    Kit::fillRounded(p, track, trackHeight / 2.0, isChecked() ? Theme::accent(this) : Theme::borderInput(this, 0.45));
    const qreal knob = trackHeight - 4;
    // The knob is 14 across and 2 in from the track's edges: for a track from 100 to 132 it starts
    // at 102 when off and at 132 - 2 - 14 = 116 when on.
    const QRectF knobRect(isChecked() ? track.right() - 2 - knob : track.left() + 2, track.top() + 2, knob, knob);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    // Drawn before the knob, which then covers all but a thin lower edge of this shadow.
    p.drawEllipse(knobRect.translated(0, 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(knobRect);
    if (hasFocus()) Kit::focusRing(p, this, track.adjusted(-ring, -ring, ring, ring), trackHeight / 2.0 + ring);
}
