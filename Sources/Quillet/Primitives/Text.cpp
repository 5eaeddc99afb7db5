#include "Quillet/Primitives/Text.h"

#include <QEvent>
#include <QPainter>
#include <QTextLayout>
#include <cmath>

#include "Quillet/Primitives/Accessible.h"

qsizetype Kit::shownLength(const QString& text, qreal width, int lines) {
    // No character that takes room is narrower than 2 px at the kit's sizes.
    constexpr qreal narrowest = 2;
    const qreal budget = std::ceil(std::max<qreal>(width, 1) / narrowest) * std::max(lines, 1);
    if (budget >= qreal(text.size())) return text.size();
    qsizetype length = qsizetype(budget);
    if (text[length - 1].isHighSurrogate()) --length;  // never half a character
    return length;
}

QString Kit::isolated(const QString& text) {
    for (char32_t c : text.toUcs4()) {
        const QChar::Direction d = QChar::direction(c);
        if (d == QChar::DirR || d == QChar::DirAL || d == QChar::DirRLE || d == QChar::DirRLO || d == QChar::DirRLI)
            return QChar(0x2068) + text + QChar(0x2069);
    }
    return text;
}

QString Kit::quoted(const QString& text) {
    const QChar opening(0x201C), closing(0x201D);
    return text.isRightToLeft() ? closing + text + opening : opening + text + closing;
}

namespace {

// `line` ending in "…" within `width`: cut when the two don't fit together.
QString withEllipsis(const QString& line, const QFontMetricsF& fm, qreal width) {
    const QString ended = line + QChar(0x2026);
    return fm.horizontalAdvance(ended) <= width ? ended : fm.elidedText(ended, Qt::ElideRight, width);
}

}  // namespace

QStringList Kit::wrapText(const QString& text, const QFont& font, qreal width, int maxLines) {
    const QFontMetricsF fm(font);
    QStringList out;
    // With a line limit only the part that can be shown is laid out: a long text costs no more than a
    // short one. The spare line covers lines that break early at a word.
    const qsizetype shown = maxLines > 0 ? shownLength(text, width, maxLines + 1) : text.size();
    const QStringList paragraphs = text.left(shown).split(u'\n');
    const bool cut = shown < text.size();
    for (int p = 0; p < paragraphs.size(); ++p) {
        const QString& paragraph = paragraphs[p];
        const bool lastParagraph = p + 1 == paragraphs.size();
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            const bool paragraphGoesOn = line.textStart() + line.textLength() < paragraph.size();
            if (maxLines > 0 && out.size() == maxLines - 1 && (paragraphGoesOn || !lastParagraph || cut)) {
                // The last line shows: the rest of its own paragraph, cut with "…", or, when this
                // paragraph ends here but more text follows, the line itself with "…" after it.
                if (paragraphGoesOn) {
                    const QString rest = paragraph.mid(line.textStart()).simplified();
                    const QString elided = fm.elidedText(rest, Qt::ElideRight, width);
                    out << (elided.endsWith(QChar(0x2026)) ? elided : withEllipsis(elided, fm, width));
                } else {
                    out << withEllipsis(paragraph.mid(line.textStart(), line.textLength()).trimmed(), fm, width);
                }
                layout.endLayout();
                return out;
            }
            out << paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
    }
    // Text too thin to fill the lines (marks that take no room) was cut all the same.
    if (cut && !out.empty()) out.back() = withEllipsis(out.back(), fm, width);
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
    // A wrapping text's hint is never wider than `wrappedHintWidth`, so a long line is measured only
    // that far.
    for (const QString& line : text_.split(u'\n')) {
        const QString measured = wrap_ ? line.left(Kit::shownLength(line, wrappedHintWidth, 1)) : line;
        width = std::max(width, tabular_ ? tabularWidth(measured) : fm.horizontalAdvance(measured));
    }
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
    const int width = std::min(natural, wrappedHintWidth);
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
        // Left and right are the leading and trailing edges: a right-to-left line (Hebrew, Arabic) starts
        // at the right, unless the alignment is absolute. It is set right to left too, or its punctuation
        // and the "…" of an elided end would stand at the wrong end.
        const bool rightToLeft = line.isRightToLeft();
        p.setLayoutDirection(rightToLeft ? Qt::RightToLeft : Qt::LeftToRight);
        const bool flipped = !(alignment_ & Qt::AlignAbsolute) && rightToLeft;
        qreal x = 0;
        if (alignment_ & Qt::AlignHCenter) x = (width() - w) / 2;
        else if (bool(alignment_ & Qt::AlignRight) != flipped) x = width() - w;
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
