/*
 * Lays out an info symbol beside a wrapping message that takes the remaining width, and keeps the
 * accessible name equal to the text shown.
 */
#include "Quillet/Primitives/Banner.h"

#include <QHBoxLayout>

#include "Quillet/Primitives/SymbolView.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

Banner::Banner(const QString& message, QWidget* parent) : SurfacePanel(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(8);
    // Aligned to the top, so the symbol stays by the first line when the message wraps.
    row->addWidget(new SymbolView("info.circle", 14, Theme::text, this), 0, Qt::AlignTop);
    message_ = new Text(message, Theme::sm(), Theme::text, this);
    message_->setWrap(true);
    row->addWidget(message_, 1);
    setAccessibleName(message);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void Banner::setMessage(const QString& message) {
    message_->setText(message);
    setAccessibleName(message);
}
