/*
 * Shows one named symbol in a fixed square. The setters only store a value and request a repaint;
 * each paint resolves the colour against this widget and draws the symbol afresh, so no rendered
 * picture is kept.
 */
#include "Quillet/Primitives/SymbolView.h"

#include <QPainter>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Symbol.h"

SymbolView::SymbolView(const QString& symbol, int side, const Theme::Color& color, QWidget* parent)
    : QWidget(parent), symbol_(symbol), color_(color) {
    setFixedSize(side, side);
    Kit::setAccessible(this, QAccessible::Graphic, Kit::AccessibleShape::hidden);
}

void SymbolView::setSymbol(const QString& symbol) {
    symbol_ = symbol;
    update();
}

void SymbolView::setColor(const Theme::Color& color) {
    color_ = color;
    update();
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    Kit::drawSymbol(p, symbol_, rect(), color_(this));
}
