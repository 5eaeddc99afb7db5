#pragma once
// The small indeterminate progress indicator: twelve spokes, the brightest one turning. It turns only
// while shown on a screen; a render draws it at rest, so pictures are the same every time.

#include <QBasicTimer>
#include <QWidget>

#include "Quillet/Theme/Theme.h"

class Spinner : public QWidget {
    Q_OBJECT
public:
    // `color`: the spokes; the default suits the dark pill.
    explicit Spinner(int side = 16, const Theme::Color& color = Theme::onBar, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    Theme::Color color_;
    QBasicTimer timer_;
    int step_ = 0;
};
