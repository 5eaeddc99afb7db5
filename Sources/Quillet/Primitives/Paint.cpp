#include "Quillet/Primitives/Paint.h"

#include <QPainter>
#include <algorithm>

#include "Quillet/Primitives/Focus.h"
#include "Quillet/Theme/Theme.h"

namespace Kit {

QPainterPath roundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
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
    p.drawPath(roundedRect(rect.adjusted(h, h, -h, -h), std::max<qreal>(0, radius - h)));
    p.restore();
}

void focusRing(QPainter& p, const QWidget* widget, const QRectF& rect, qreal radius, QColor color) {
    if (!focusVisible(widget)) return;
    // Inside the widget's own rectangle, so no parent has to leave room for it.
    if (!color.isValid()) color = Theme::accent(widget);
    outlineInside(p, rect.adjusted(1, 1, -1, -1), std::max<qreal>(0, radius - 1), 2, color);
}

}  // namespace Kit
