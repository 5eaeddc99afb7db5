#include "Quillet/Primitives/SelectCard.h"

#include <QPainter>
#include <cmath>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Focus.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Symbol.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {
constexpr int padding = 12;
constexpr int check = 15;  // the check mark beside the 13-point title
QFont titleFont() { return Theme::font(13, QFont::DemiBold); }
int titleRow() { return std::max(check, QFontMetrics(titleFont()).height()); }
// The title's lines at the card's `width`: whole, wrapped where the card is narrow (never cut short).
QStringList titleLines(const QString& title, int width) {
    const QStringList lines = Kit::wrapText(title, titleFont(), std::max(1, width - 2 * padding - check - 8));
    return lines.isEmpty() ? QStringList{QString()} : lines;
}
// The height the title takes: its first line beside the check mark, then the rest.
int titleHeight(const QString& title, int width) {
    return titleRow() + int(titleLines(title, width).size() - 1) * QFontMetrics(titleFont()).lineSpacing();
}
}  // namespace

SelectCard::SelectCard(const QString& title, const QString& detail, bool selected, QWidget* parent)
    : KitButton(parent), title_(title), detail_(detail) {
    Kit::setAccessible(this, QAccessible::RadioButton);
    setCheckable(true);
    setChecked(selected);
    // The cards of one parent are one set: one Tab stop, the arrow keys within.
    Kit::setChoice(this);
    setText(title);
    setAccessibleName(title);
    setAccessibleDescription(detail);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void SelectCard::setDetail(const QString& detail) {
    detail_ = detail;
    setAccessibleDescription(detail);
    updateGeometry();
    update();
}

int SelectCard::heightForWidth(int width) const {
    const QFontMetricsF fm(Theme::sm());
    const qsizetype lines = std::max<qsizetype>(1, Kit::wrapText(detail_, Theme::sm(), width - 2 * padding).size());
    return padding + titleHeight(title_, width) + 4 + static_cast<int>(std::ceil(lines * fm.lineSpacing() - fm.leading())) +
           padding;
}

QSize SelectCard::sizeHint() const {
    const int title = QFontMetrics(titleFont()).horizontalAdvance(title_) + 8 + check;
    const int detail = std::min(QFontMetrics(Theme::sm()).horizontalAdvance(detail_), 240);
    const int width = std::max(title, detail) + 2 * padding;
    return {width, heightForWidth(width)};
}

QSize SelectCard::minimumSizeHint() const { return {2 * padding + check + 40, heightForWidth(2 * padding + check + 40)}; }

void SelectCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (!isEnabled()) p.setOpacity(0.4);
    const QRectF r = rect();
    Kit::fillRounded(p, r, 10, Theme::bg(this));
    if (isChecked()) Kit::outlineInside(p, r, 10, 2, Theme::accent(this));
    else Kit::outlineInside(p, r, 10, 1, Theme::border(this));
    // The focus ring is in the text colour, a gap inside the outline: an accent ring there would read as a
    // second selected card.
    if (hasFocus()) Kit::focusRing(p, this, r.adjusted(3, 3, -3, -3), 7, Theme::text(this));

    const int row = titleRow();
    p.setPen(Theme::text(this));
    p.setFont(titleFont());
    const qreal inner = width() - 2 * padding;
    // The first line is centred on the check mark's row, the others follow under it.
    const int spacing = QFontMetrics(titleFont()).lineSpacing();
    const QStringList title = titleLines(title_, width());
    for (qsizetype i = 0; i < title.size(); ++i) {
        const QRectF box = i == 0 ? QRectF(padding, padding, inner - check - 8, row)
                                  : QRectF(padding, padding + row + (i - 1) * spacing, inner - check - 8, spacing);
        p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, title[i]);
    }
    if (isChecked())
        Kit::drawSymbol(p, "checkmark.circle.fill", QRectF(width() - padding - check, padding + (row - check) / 2.0, check, check),
                        Theme::text(this));

    p.setFont(Theme::sm());
    p.setPen(Theme::textMuted(this));
    const QFontMetricsF fm(Theme::sm());
    qreal y = padding + titleHeight(title_, width()) + 4;
    for (const QString& line : Kit::wrapText(detail_, Theme::sm(), inner)) {
        p.drawText(QPointF(padding, y + fm.ascent()), line);
        y += fm.lineSpacing();
    }
}

void SelectCard::keyPressEvent(QKeyEvent* event) {
    if (!Kit::arrowAmongChoices(this, event)) KitButton::keyPressEvent(event);
}
