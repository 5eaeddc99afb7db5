/*
 * Fills the widget's whole rectangle with the theme's surface colour, rounding the corners by the
 * radius given at construction.
 */
#include "Quillet/Primitives/SurfacePanel.h"

#include <QPainter>

#include "Quillet/Primitives/Paint.h"
#include "Quillet/Theme/Theme.h"

SurfacePanel::SurfacePanel(QWidget* parent, qreal radius) : QWidget(parent), radius_(radius) {}

void SurfacePanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    Kit::fillRounded(p, rect(), radius_, Theme::surface(this));
}
