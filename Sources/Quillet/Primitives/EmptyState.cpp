/*
 * Stacks a symbol, a title and a wrapping explanation in a centred column, and gives the whole one
 * spoken name made of both texts. The texts are set at construction; the name is not renewed if
 * one is changed through its accessor.
 */
#include "Quillet/Primitives/EmptyState.h"

#include <QVBoxLayout>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/SymbolView.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

EmptyState::EmptyState(const QString& symbol, const QString& title, const QString& detail, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 48, 0, 48);
    column->setSpacing(8);
    column->addWidget(new SymbolView(symbol, 30, Theme::textMuted, this), 0, Qt::AlignHCenter);
    title_ = new Text(title, Theme::lg(), Theme::text, this);
    detail_ = new Text(detail, Theme::sm(), Theme::textMuted, this);
    detail_->setWrap(true);
    for (Text* t : {title_, detail_}) t->setAlignment(Qt::AlignHCenter);
    column->addWidget(title_, 0, Qt::AlignHCenter);
    // Added without an alignment, unlike the title, so it gets the column's full width to wrap in.
    column->addWidget(detail_);
    Kit::setAccessible(this, QAccessible::StaticText, Kit::AccessibleShape::combined);
    setAccessibleName(title + QStringLiteral(". ") + detail);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}
