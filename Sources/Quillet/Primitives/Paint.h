#pragma once
// Drawing helpers shared by the kit's painted widgets. Rounded rectangles stand in for continuous corners;
// a "w-point outline inside the edge" is a pen of width w on the shape inset by w/2.

#include <QColor>
#include <QPainterPath>
#include <QRectF>

class QPainter;
class QString;
class QWidget;

namespace Kit {

QPainterPath roundedRect(const QRectF& rect, qreal radius);
// A capsule: the radius is half the shorter side.
QPainterPath capsule(const QRectF& rect);

void fillRounded(QPainter& p, const QRectF& rect, qreal radius, const QColor& color);
void outlineInside(QPainter& p, const QRectF& rect, qreal radius, qreal width, const QColor& color);
// The keyboard-focus ring: 2 points of accent just outside `rect` (pass the widget's shape rectangle).
// The ring is drawn just inside `rect`, in accent unless a colour is given (on an accent fill, say), and only
// while the keyboard moves the focus in the widget's window (Kit::focusVisible, Focus.h).
void focusRing(QPainter& p, const QWidget* widget, const QRectF& rect, qreal radius, QColor color = {});

// A closed picker (a combo box, a menu button), drawn over the widget's whole rectangle as the one-line
// fields are: the rounded box, its outline (the accent ring while `focused`), `text` at the leading edge
// (elided at its end, a right-to-left text set from the right) and a chevron at the trailing edge, in the
// sm font. The box is 30 high; it adds `pickerChrome` to the text's width.
constexpr int pickerHeight = 30, pickerChrome = 32;
void pickerBox(QPainter& p, const QWidget* widget, const QString& text, bool focused);

}  // namespace Kit
