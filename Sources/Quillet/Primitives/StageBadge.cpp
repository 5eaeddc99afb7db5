/*
 * Paints a stage name in capitals, centred on a pill, and sizes the widget to that text.
 */
#include "Quillet/Primitives/StageBadge.h"

#include <QPainter>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Theme/Theme.h"

namespace {
// Shared by sizeHint() and paintEvent(): the letter spacing widens the text, so measuring with
// another font would give a wrong width.
QFont badgeFont() {
    QFont f = Theme::font(9, QFont::Bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    return f;
}
}  // namespace

StageBadge::StageBadge(std::optional<QString> stage, const QString& version, const QString& fullName, QWidget* parent)
    : QWidget(parent) {
    Kit::setAccessible(this, QAccessible::StaticText);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (!stage) {
        // The early return leaves shown_ empty and sets neither tooltip nor accessible name.
        setVisible(false);
        return;
    }
    shown_ = stage->toUpper();
    Kit::setPlainToolTip(this, fullName + tr(". Still in testing; tell the person who sent it to you if something goes wrong."));
    setAccessibleName(*stage + tr(" version ") + version);
}

QSize StageBadge::sizeHint() const {
    const QFontMetrics fm(badgeFont());
    // Leaves about 6 pixels on each side of the centred text and 2 above and below.
    return {fm.horizontalAdvance(shown_) + 12, fm.height() + 4};
}

void StageBadge::paintEvent(QPaintEvent*) {
    QPainter p(this);
    Kit::fillRounded(p, rect(), height() / 2.0, Theme::selected(this));
    p.setFont(badgeFont());
    p.setPen(Theme::onSelected(this));
    p.drawText(rect(), Qt::AlignCenter, shown_);
}
