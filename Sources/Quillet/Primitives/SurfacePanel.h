#pragma once
// A quiet box that groups what is laid out in it: the surface colour in a rounded rectangle, nothing else.
// The banner and the stat tiles are built on it, and so is any page's own grouped box.
//
//   auto* box = new SurfacePanel(this);          // corners of 10
//   auto* column = new QVBoxLayout(box);
//   column->setContentsMargins(12, 12, 12, 12);

#include <QWidget>

class SurfacePanel : public QWidget {
    Q_OBJECT
public:
    explicit SurfacePanel(QWidget* parent = nullptr, qreal radius = 10);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    qreal radius_;
};
