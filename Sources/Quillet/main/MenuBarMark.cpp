#include "Quillet/main/MenuBarMark.h"

#include <QPainter>
#include <QPainterPath>

QImage menuBarMarkImage(int pixels) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(pixels / 18.0, pixels / 18.0);
    // The design grid: 110 units become 16 points, with its corner (45, 50) at (1, 1.5).
    p.translate(1, 1.5);
    p.scale(16.0 / 110.0, 16.0 / 110.0);
    p.translate(-45, -50);

    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(45, 50, 110, 80), 26, 26);
    QPolygonF tail;
    tail << QPointF(68, 122) << QPointF(60, 154) << QPointF(98, 126);
    bubble.addPolygon(tail);
    bubble.closeSubpath();
    bubble.setFillRule(Qt::WindingFill);
    p.fillPath(bubble, Qt::black);

    QPainterPath bar;
    bar.addRoundedRect(QRectF(94, 66, 12, 48), 6, 6);
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    p.fillPath(bar, Qt::black);
    return image;
}

QIcon menuBarMark() {
    QIcon icon;
    for (const int size : {18, 36, 72}) icon.addPixmap(QPixmap::fromImage(menuBarMarkImage(size)));
    icon.setIsMask(true);
    return icon;
}
