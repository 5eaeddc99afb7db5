#pragma once
// A row of narrow bars that follows the microphone level: one 3-wide capsule per level (0 to 1) with 2
// between them, each max(height × level, 3) tall, so silence still shows dots. Width follows the count
// (12 levels: 58; 18 levels: 88). Decoration: hidden from assistive technologies.

#include <QWidget>
#include <vector>

#include "Quillet/Theme/Theme.h"

class LevelMeter : public QWidget {
    Q_OBJECT
public:
    LevelMeter(std::vector<double> levels, const Theme::Color& color, double height, QWidget* parent = nullptr);

    const std::vector<double>& levels() const { return levels_; }
    void setLevels(std::vector<double> levels);

    // The bars as painted, in widget coordinates.
    std::vector<QRectF> bars() const;
    static int widthFor(size_t count) { return count == 0 ? 0 : static_cast<int>(count * 5 - 2); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::vector<double> levels_;
    Theme::Color color_;
    double height_;
};
