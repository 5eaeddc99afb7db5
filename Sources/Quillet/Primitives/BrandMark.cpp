/*
 * Builds the logo as four paths on a 200-unit grid and fills them in order, each over the ones
 * before it. shapes() needs no widget, so the same outlines can be had at another size.
 */
#include "Quillet/Primitives/BrandMark.h"

#include <QPainter>
#include <cmath>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Theme/Theme.h"

BrandMark::BrandMark(qreal size, QWidget* parent) : QWidget(parent), size_(size) {
    // Rounded up so that a fractional size is not cut off: 20.5 gives a 21-pixel square.
    const int side = static_cast<int>(std::ceil(size));
    setFixedSize(side, side);
    Kit::setAccessible(this, QAccessible::Graphic, Kit::AccessibleShape::hidden);
}

std::vector<QPainterPath> BrandMark::shapes(qreal size) {
    // At size 50 the scale is 0.25, so the tile's corner radius of 45 becomes 11.25.
    const qreal s = size / 200.0;
    auto rounded = [s](qreal x, qreal y, qreal w, qreal h, qreal r) {
        QPainterPath path;
        path.addRoundedRect(QRectF(x * s, y * s, w * s, h * s), r * s, r * s);
        return path;
    };
    QPainterPath tail;
    tail.moveTo(68 * s, 122 * s);
    tail.lineTo(60 * s, 154 * s);
    tail.lineTo(98 * s, 126 * s);
    tail.closeSubpath();
    return {rounded(0, 0, 200, 200, 45), rounded(45, 50, 110, 80, 26), tail, rounded(96, 68, 8, 44, 4)};
}

void BrandMark::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const auto paths = shapes(size_);
    // One fill for each path of shapes(), in the same order; a shape added there needs a colour
    // here.
    const QColor fills[] = {Theme::brand(this), Theme::onBrand(this), Theme::onBrand(this), Theme::brand(this)};
    for (size_t i = 0; i < paths.size(); ++i) {
        p.setBrush(fills[i]);
        p.drawPath(paths[i]);
    }
}
