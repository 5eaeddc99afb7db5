/*
 * Builds and paints a checkable row with a symbol and a title. The checked state alone records
 * whether the row is active, and painting picks the fill, the content colour and the font weight
 * from it, with hover counting only while unchecked.
 */
#include "Quillet/Primitives/SidebarItem.h"

#include <QPainter>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Symbol.h"
#include "Quillet/Theme/Theme.h"

namespace {
constexpr int padding = 10, symbolFrame = 18, spacing = 8;
}

SidebarItem::SidebarItem(const QString& symbol, const QString& title, bool active, QWidget* parent)
    : KitButton(parent), symbol_(symbol) {
    Kit::setAccessible(this, QAccessible::PageTab);
    setText(title);
    setCheckable(true);
    setChecked(active);
    // A click takes the focus too, so Tab goes on from the entry just chosen, not from the one before.
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize SidebarItem::sizeHint() const {
    // Measured in Medium, the weight a checked row is painted in, so the title still fits once the
    // row is chosen.
    const QFontMetrics fm(Theme::font(13, QFont::Medium));
    return {padding + symbolFrame + spacing + fm.horizontalAdvance(text()) + padding, 32};
}

void SidebarItem::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QRectF r = rect();
    if (isChecked()) Kit::fillRounded(p, r, 7, Theme::selected(this));
    else if (hovered()) Kit::fillRounded(p, r, 7, Theme::selected(this, 0.5));
    const QColor content = isChecked() ? Theme::onSelected(this) : Theme::textMuted(this);
    // The symbol is 15 wide in a column of 18 that starts at 10; in a row 32 high its top is (32 -
    // 15) / 2 = 8.5. The title then starts at 10 + 18 + 8 = 36.
    Kit::drawSymbol(p, symbol_, QRectF(padding + 1, (height() - 15) / 2.0, 15, 15), content);
    p.setFont(Theme::font(13, isChecked() ? QFont::Medium : QFont::Normal));
    p.setPen(content);
    p.drawText(QRectF(padding + symbolFrame + spacing, 0, width() - padding * 2 - symbolFrame - spacing, height()),
               Qt::AlignLeft | Qt::AlignVCenter, text());
    if (hasFocus()) Kit::focusRing(p, this, r, 7);
}
