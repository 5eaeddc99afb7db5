#pragma once
// The logo drawn in code: a rounded brand-coloured tile with a speech bubble and a text-cursor bar, on a
// 200 × 200 design grid scaled to `size`. Same in light and dark; hidden from assistive technologies.

#include <QPainterPath>
#include <QWidget>
#include <vector>

class BrandMark : public QWidget {
    Q_OBJECT
public:
    explicit BrandMark(qreal size, QWidget* parent = nullptr);

    // The four shapes in drawing order (tile, bubble, tail, cursor bar) at `size`.
    static std::vector<QPainterPath> shapes(qreal size);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal size_;
};
