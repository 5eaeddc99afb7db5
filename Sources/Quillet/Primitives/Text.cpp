#include "Quillet/Primitives/Text.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

#include "Quillet/Primitives/Accessible.h"

QStringList Kit::wrapText(const QString& text, const QFont& font, qreal width, int maxLines) {
    const QFontMetricsF fm(font);
    QStringList out;
    const QStringList paragraphs = text.split(u'\n');
    for (int p = 0; p < paragraphs.size(); ++p) {
        QTextLayout layout(paragraphs[p], font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            if (maxLines > 0 && out.size() == maxLines - 1) {
                const bool more = line.textStart() + line.textLength() < paragraphs[p].size() || p + 1 < paragraphs.size();
                if (more) {
                    QString rest = paragraphs[p].mid(line.textStart());
                    for (int q = p + 1; q < paragraphs.size(); ++q) rest += u' ' + paragraphs[q];
                    out << fm.elidedText(rest.simplified(), Qt::ElideRight, width);
                    layout.endLayout();
                    return out;
                }
            }
            out << paragraphs[p].mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
    }
    return out;
}

Text::Text(const QString& text, const QFont& font, const Theme::Color& color, QWidget* parent)
    : QWidget(parent), text_(text), color_(color) {
    setFont(font);
    setAccessibleName(text);
    Kit::setAccessible(this, QAccessible::StaticText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void Text::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    setAccessibleName(text);
    changed();
}

void Text::setColor(const Theme::Color& color, double opacity) {
    color_ = color;
    opacity_ = opacity;
    update();
}

void Text::setWrap(bool wrap) {
    wrap_ = wrap;
    QSizePolicy policy(QSizePolicy::Preferred, wrap ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    policy.setHeightForWidth(wrap);
    setSizePolicy(policy);
    changed();
}

void Text::setMaxLines(int lines) {
    maxLines_ = lines;
    changed();
}

void Text::setAlignment(Qt::Alignment alignment) {
    alignment_ = alignment;
    update();
}

void Text::setTabularDigits(bool tabular) {
    tabular_ = tabular;
    changed();
}

void Text::setHeading(bool heading) { Kit::setAccessible(this, heading ? QAccessible::Heading : QAccessible::StaticText); }

void Text::changed() {
    updateGeometry();
    update();
}

void Text::changeEvent(QEvent* event) {
    if (event->type() == QEvent::FontChange) changed();
    QWidget::changeEvent(event);
}

qreal Text::tabularWidth(const QString& line) const {
    const QFontMetricsF fm(font());
    qreal digit = 0;
    for (QChar c = u'0'; c <= u'9'; c = QChar(c.unicode() + 1)) digit = std::max(digit, fm.horizontalAdvance(c));
    qreal width = 0;
    for (QChar c : line) width += c.isDigit() ? digit : fm.horizontalAdvance(c);
    return width;
}

qreal Text::naturalWidth() const {
    const QFontMetricsF fm(font());
    qreal width = 0;
    for (const QString& line : text_.split(u'\n'))
        width = std::max(width, tabular_ ? tabularWidth(line) : fm.horizontalAdvance(line));
    return width;
}

QStringList Text::lines(int width) const {
    const QFontMetricsF fm(font());
    QStringList out;
    if (!wrap_) {
        const QString line = QString(text_).replace(u'\n', u' ');
        out << (naturalWidth() <= width ? line : fm.elidedText(line, Qt::ElideRight, width));
        return out;
    }
    return Kit::wrapText(text_, font(), width, maxLines_);
}

QSize Text::sizeHint() const {
    const QFontMetricsF fm(font());
    const int natural = static_cast<int>(std::ceil(naturalWidth()));
    if (!wrap_) return {natural, static_cast<int>(std::ceil(fm.height()))};
    const int width = std::min(natural, 360);
    return {width, heightForWidth(width)};
}

QSize Text::minimumSizeHint() const {
    if (wrap_) return {0, QFontMetrics(font()).height()};
    return {0, sizeHint().height()};
}

int Text::heightForWidth(int width) const {
    const QFontMetricsF fm(font());
    const qsizetype count = std::max<qsizetype>(1, lines(width).size());
    return static_cast<int>(std::ceil(count * fm.lineSpacing() - fm.leading()));
}

void Text::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(color_(this, opacity_));
    const QFontMetricsF fm(font());
    const QStringList shown = lines(width());
    // Centred vertically when the layout makes the widget taller than its lines.
    const qreal used = shown.size() * fm.lineSpacing() - fm.leading();
    qreal y = std::max<qreal>(0, (height() - used) / 2);
    for (const QString& line : shown) {
        const qreal w = tabular_ ? tabularWidth(line) : fm.horizontalAdvance(line);
        qreal x = 0;
        if (alignment_ & Qt::AlignHCenter) x = (width() - w) / 2;
        else if (alignment_ & Qt::AlignRight) x = width() - w;
        if (tabular_) {
            qreal digit = 0;
            for (QChar c = u'0'; c <= u'9'; c = QChar(c.unicode() + 1)) digit = std::max(digit, fm.horizontalAdvance(c));
            for (QChar c : line) {
                const qreal advance = c.isDigit() ? digit : fm.horizontalAdvance(c);
                p.drawText(QPointF(x + (advance - fm.horizontalAdvance(c)) / 2, y + fm.ascent()), QString(c));
                x += advance;
            }
        } else {
            p.drawText(QPointF(x, y + fm.ascent()), line);
        }
        y += fm.lineSpacing();
    }
}
