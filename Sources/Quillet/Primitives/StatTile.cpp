/*
 * Stacks a value over its caption on a surface panel and gives assistive technologies the two as
 * one name.
 */
#include "Quillet/Primitives/StatTile.h"

#include <QVBoxLayout>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

StatTile::StatTile(const QString& value, const QString& label, QWidget* parent) : SurfacePanel(parent, 14) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(2);
    value_ = new Text(value, Theme::xl(), Theme::text, this);
    value_->setTabularDigits(true);
    label_ = new Text(label, Theme::xs(), Theme::textMuted, this);
    column->addWidget(value_);
    column->addWidget(label_);
    Kit::setAccessible(this, QAccessible::StaticText, Kit::AccessibleShape::combined);
    setAccessibleName(value + u' ' + label);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void StatTile::setValue(const QString& value) {
    value_->setText(value);
    // The accessible name holds a copy of the value, so it has to be rebuilt with it; the caption
    // is read back from label_, its only store here.
    setAccessibleName(value + u' ' + label_->text());
}
