/*
 * Puts a symbol and a wrapping text in one row and keeps the widget's accessible name equal to
 * that text, which is why set() goes through setText().
 */
#include "Quillet/Hub/SymbolLabel.h"

#include <QHBoxLayout>

#include "Quillet/Primitives/SymbolView.h"
#include "Quillet/Primitives/Text.h"

SymbolLabel::SymbolLabel(const QString& symbol, const QString& text, const Theme::Color& color, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    symbol_ = new SymbolView(symbol, 14, color, this);
    // Keeps the symbol beside the first line when the text wraps onto several.
    row->addWidget(symbol_, 0, Qt::AlignTop);
    text_ = new Text(text, Theme::sm(), color, this);
    text_->setWrap(true);
    row->addWidget(text_, 1);
    setAccessibleName(text);
}

void SymbolLabel::set(const QString& symbol, const QString& text) {
    symbol_->setSymbol(symbol);
    setText(text);
}

void SymbolLabel::setText(const QString& text) {
    text_->setText(text);
    setAccessibleName(text);
}

QString SymbolLabel::text() const { return text_->text(); }
