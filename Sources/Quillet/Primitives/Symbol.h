#pragma once
// The interface's symbols, drawn in code so that every machine renders the same picture (no icon theme).
// Names follow the symbol names the views use: "house", "trash", "checkmark.circle.fill", ...

#include <QColor>
#include <QRectF>
#include <QString>
#include <QStringList>

class QPainter;

namespace Kit {

// Draws the symbol `name` centred in `box` (it fills the largest square inside it) in `color`.
// Lines are at least `minLine` pixels wide (more for a bold look at small sizes). Returns false, drawing
// nothing, for an unknown name.
bool drawSymbol(QPainter& p, const QString& name, const QRectF& box, const QColor& color, qreal minLine = 1.3);
// Every name drawSymbol knows.
QStringList symbolNames();

}  // namespace Kit
