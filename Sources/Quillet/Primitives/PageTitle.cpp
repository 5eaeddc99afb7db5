/*
 * Stacks a heading text over a wrapping, muted subtitle in a column without margins, so the
 * parent's layout alone decides the space around it.
 */
#include "Quillet/Primitives/PageTitle.h"

#include <QVBoxLayout>

#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

PageTitle::PageTitle(const QString& title, const QString& subtitle, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    title_ = new Text(title, Theme::xl(), Theme::text, this);
    title_->setHeading(true);
    subtitle_ = new Text(subtitle, Theme::sm(), Theme::textMuted, this);
    subtitle_->setWrap(true);  // a narrow window wraps it rather than cutting the sentence
    column->addWidget(title_);
    column->addWidget(subtitle_);
    // Fixed vertically, so spare height on the page goes elsewhere instead of spreading the two
    // texts apart.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}
