/*
 * Shared painter routines built on one another: the fill and outline helpers both draw the path
 * from roundedRect(), the focus ring is an inset outline, and the picker box combines a fill, an
 * outline, elided text and a chevron. Those that change the painter's state save and restore it,
 * so callers keep their own pen, brush and font.
 */
#include "Quillet/Primitives/Paint.h"

#include <QPainter>
#include <QString>
#include <QWidget>
#include <algorithm>

#include "Quillet/Primitives/Focus.h"
#include "Quillet/Theme/Theme.h"

namespace Kit {

QPainterPath roundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    // A radius over half the shorter side is cut to that half: 30 on a 100 × 20 rectangle becomes
    // 10, giving a capsule.
    const qreal r = std::min({radius, rect.width() / 2, rect.height() / 2});
    path.addRoundedRect(rect, r, r);
    return path;
}

QPainterPath capsule(const QRectF& rect) { return roundedRect(rect, std::min(rect.width(), rect.height()) / 2); }

void fillRounded(QPainter& p, const QRectF& rect, qreal radius, const QColor& color) {
    if (color.alpha() == 0) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(roundedRect(rect, radius));
    p.restore();
}

void outlineInside(QPainter& p, const QRectF& rect, qreal radius, qreal width, const QColor& color) {
    if (color.alpha() == 0) return;
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, width));
    p.setBrush(Qt::NoBrush);
    const qreal h = width / 2;
    // A pen straddles its path, so the path moves in by half the width and its radius shrinks
    // equally. With width 2 and radius 7 the path has radius 6, and the stroke's outer edge falls
    // on the original shape.
    p.drawPath(roundedRect(rect.adjusted(h, h, -h, -h), std::max<qreal>(0, radius - h)));
    p.restore();
}

void focusRing(QPainter& p, const QWidget* widget, const QRectF& rect, qreal radius, QColor color) {
    if (!focusVisible(widget)) return;
    // Inside the widget's own rectangle, so no parent has to leave room for it.
    if (!color.isValid()) color = Theme::accent(widget);
    // The extra inset of 1 puts the 2-wide stroke between 1 and 3 points inside the edge.
    outlineInside(p, rect.adjusted(1, 1, -1, -1), std::max<qreal>(0, radius - 1), 2, color);
}

void pickerBox(QPainter& p, const QWidget* widget, const QString& text, bool focused) {
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = widget->rect();
    fillRounded(p, r, 7, Theme::bg(widget));
    outlineInside(p, r, 7, focused ? 2 : 1, focused ? Theme::accent(widget) : Theme::borderInput(widget));
    constexpr int inset = 8, chevron = 8;
    // Ties the constant in the header to the insets used here, so changing one alone fails to
    // compile.
    static_assert(pickerChrome == 2 * inset + chevron + 8);
    // In a box 200 wide the text runs from 8 to 176, leaving 8 before the chevron, which spans 184
    // to 192.
    const QRectF textBox = r.adjusted(inset, 0, -(inset + chevron + 8), 0);
    p.setFont(Theme::sm());
    p.setPen(Theme::text(widget));
    const QString shown = QFontMetricsF(Theme::sm()).elidedText(text, Qt::ElideRight, textBox.width());
    // A name in Hebrew or Arabic (the sound server's names follow the desktop's language) starts at the
    // right and is set right to left, its "…" at its own end; the chevron stays where it is.
    const bool rightToLeft = shown.isRightToLeft();
    p.setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
    // Without AlignAbsolute, Qt would swap left and right under a right-to-left painter and undo
    // the choice made here.
    p.drawText(textBox, Qt::AlignVCenter | Qt::AlignAbsolute | (rightToLeft ? Qt::AlignRight : Qt::AlignLeft), shown);
    p.setLayoutDirection(widget->layoutDirection());
    // The tip sits 2 below the middle and the arms start 2 above it, so the chevron is centred
    // vertically.
    const QPointF tip(r.right() - inset - chevron / 2.0, r.center().y() + chevron / 4.0);
    QPainterPath down;
    down.moveTo(tip + QPointF(-chevron / 2.0, -chevron / 2.0));
    down.lineTo(tip);
    down.lineTo(tip + QPointF(chevron / 2.0, -chevron / 2.0));
    p.setPen(QPen(Theme::textMuted(widget), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(down);
    p.restore();
}

}  // namespace Kit
