/*
 * Paints the mark afresh from its shapes for each icon size, so no size is scaled from another.
 */
#include "Quillet/main/MenuBarMark.h"

#include <QPainter>

#include "Quillet/Primitives/BrandMark.h"
#include "Quillet/Theme/Theme.h"

QImage menuBarMarkImage(int pixels) {
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The brand colours are the same in both appearances.
    const QColor brand = Theme::brand.resolve(false), onBrand = Theme::onBrand.resolve(false);
    const auto shapes = BrandMark::shapes(pixels);
    // Colours pair with the shapes by index and later shapes paint over earlier ones, so the order
    // matters and shapes() may give at most four.
    const QColor fills[] = {brand, onBrand, onBrand, brand};
    for (std::size_t i = 0; i < shapes.size(); ++i) p.fillPath(shapes[i], fills[i]);
    return image;
}

QIcon menuBarMark() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256}) icon.addPixmap(QPixmap::fromImage(menuBarMarkImage(size)));
    return icon;
}
