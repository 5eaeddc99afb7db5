#pragma once
// One symbol (see Symbol.h) as a widget, in a theme colour; decoration, hidden from assistive technologies.

#include <QWidget>

#include "Quillet/Theme/Theme.h"

class SymbolView : public QWidget {
    Q_OBJECT
public:
    // `side`: the symbol's square in pixels.
    SymbolView(const QString& symbol, int side, const Theme::Color& color = Theme::text, QWidget* parent = nullptr);

    void setSymbol(const QString& symbol);
    const QString& symbol() const { return symbol_; }
    void setColor(const Theme::Color& color);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString symbol_;
    Theme::Color color_;
};
