/*
 * Turns a list of levels into a row of vertically centred capsules. setLevels() stores the values
 * and resizes the widget to suit their count, and each paint computes the bars afresh from what is
 * stored.
 */
#include "Quillet/Primitives/LevelMeter.h"

#include <QPainter>
#include <algorithm>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Paint.h"

LevelMeter::LevelMeter(std::vector<double> levels, const Theme::Color& color, double height, QWidget* parent)
    : QWidget(parent), color_(color), height_(height) {
    Kit::setAccessible(this, QAccessible::Graphic, Kit::AccessibleShape::hidden);
    setLevels(std::move(levels));
}

void LevelMeter::setLevels(std::vector<double> levels) {
    levels_ = std::move(levels);
    // Must come after the assignment above, because sizeHint() counts the stored levels.
    setFixedSize(sizeHint());
    update();
}

QSize LevelMeter::sizeHint() const { return {widthFor(levels_.size()), static_cast<int>(std::ceil(height_))}; }

std::vector<QRectF> LevelMeter::bars() const {
    std::vector<QRectF> out;
    // The widget's height is rounded up, so a height_ of 20.5 in a 21-high widget starts 0.25
    // down.
    const qreal top = (height() - height_) / 2;
    for (size_t i = 0; i < levels_.size(); ++i) {
        const qreal level = std::clamp(levels_[i], 0.0, 1.0);
        // With height_ 20, level 0.5 gives a bar 10 tall, 5 below the top; level 0.1 gives 2,
        // raised to 3. Out-of-range levels are clamped first.
        const qreal h = std::max(height_ * level, 3.0);
        out.emplace_back(i * 5.0, top + (height_ - h) / 2, 3.0, h);
    }
    return out;
}

void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_(this));
    for (const QRectF& bar : bars()) p.drawPath(Kit::capsule(bar));
}
