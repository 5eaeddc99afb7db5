#pragma once
// Small helpers of the kit's widget tests: a backdrop painted in the window background (so translucent
// pieces blend as they do on a page), pixel reads and colour comparison.

#include <QImage>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdlib>

#include "Quillet/Theme/Theme.h"

namespace KitTest {

// Holds one widget at its size hint over the bg colour, at (pad, pad).
class Backdrop : public QWidget {
public:
    explicit Backdrop(QWidget* child, int pad = 0) {
        child->setParent(this);
        child->move(pad, pad);
        child->resize(child->sizeHint());
        resize(child->width() + 2 * pad, child->height() + 2 * pad);
    }
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), Theme::bg(this)); }
};

inline bool near(QRgb a, QRgb b, int tolerance = 3) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

inline QRgb rgb(const Theme::Color& token, bool dark = false) { return token.resolve(dark).rgb(); }

inline QImage picture(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_ARGB32); }

// Whether any pixel of `image` is within `tolerance` of `color`.
inline bool contains(const QImage& image, QRgb color, int tolerance = 3) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixel(x, y), color, tolerance)) return true;
    return false;
}

}  // namespace KitTest

#define EXPECT_COLOR(actual, expected)                                                                            \
    EXPECT_TRUE(KitTest::near((actual), (expected)))                                                              \
        << "got " << qRed(actual) << "," << qGreen(actual) << "," << qBlue(actual) << " want " << qRed(expected)  \
        << "," << qGreen(expected) << "," << qBlue(expected)
