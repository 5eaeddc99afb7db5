#pragma once
// A run of plain text painted in a theme colour: the kit's label. Text from outside (transcripts, app names,
// errors) is never read as rich text here.
//
//   auto* title = new Text(tr("Dictionary"), Theme::xl());
//   auto* detail = new Text(message, Theme::sm(), Theme::textMuted);
//   detail->setWrap(true);   // as many lines as the width needs; heightForWidth follows
//
// Without wrapping the text is one line, elided at the end when the widget is narrower than it. Each line
// is set in its own direction: a right-to-left line (Hebrew, Arabic) starts at the right, its final full
// stop at its left.
// With a line limit the last line is elided. Assistive technologies read it as static text (or a heading).

#include <QWidget>

#include "Quillet/Theme/Theme.h"

class QTextLayout;

namespace Kit {
// `text` broken into lines at word boundaries (and at '\n') to fit `width` in `font`. With `maxLines` > 0,
// when more text follows the last kept line, that line ends in "…": the rest of its paragraph elided, or
// the line with "…" after it when its paragraph ends there. Only the part `shownLength` gives is laid out.
QStringList wrapText(const QString& text, const QFont& font, qreal width, int maxLines = 0);
// How many of `text`'s UTF-16 units `lines` lines of `width` can show at most (a bound, not a
// measurement: no character that takes room is narrower than 2 px); never cuts a surrogate pair.
qsizetype shownLength(const QString& text, qreal width, int lines);
// `text` from outside (a name, a quote) as a part of a sentence of ours, keeping its direction to itself:
// with right-to-left letters in it, it is set in Unicode's first-strong isolate (U+2068 ... U+2069), so it
// neither turns the sentence round nor takes the punctuation after it; any other text is returned as it is.
QString isolated(const QString& text);
// `text` from outside in quotation marks, as a line of its own (a row's title, which Text sets in the
// text's own direction): the opening mark shows at the line's left and the closing one at its right either
// way, as around our own words. A right-to-left line starts at the right, so it takes them the other way round.
QString quoted(const QString& text);
}  // namespace Kit

class Text : public QWidget {
    Q_OBJECT
public:
    explicit Text(const QString& text = {}, const QFont& font = Theme::sm(), const Theme::Color& color = Theme::text,
                  QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);

    const Theme::Color& color() const { return color_; }
    // `opacity` tints the token (0 to 1).
    void setColor(const Theme::Color& color, double opacity = 1.0);

    void setWrap(bool wrap);
    // At most this many lines (0: no limit); only with wrapping.
    void setMaxLines(int lines);
    // Horizontal alignment of each line (Qt::AlignLeft, AlignHCenter, AlignRight). Left and right follow
    // each line's direction (a right-to-left line's left is the right edge) unless Qt::AlignAbsolute is set.
    void setAlignment(Qt::Alignment alignment);
    // Every digit drawn in a cell as wide as the widest digit, so changing numbers keep their width.
    void setTabularDigits(bool tabular);
    // Presented as a heading to assistive technologies.
    void setHeading(bool heading);

    // The lines as painted at `width` (after wrapping, the limit and elision).
    QStringList lines(int width) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return wrap_; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    static constexpr int wrappedHintWidth = 360;
    qreal naturalWidth() const;
    qreal tabularWidth(const QString& line) const;
    void changed();

    QString text_;
    Theme::Color color_;
    double opacity_ = 1.0;
    bool wrap_ = false;
    int maxLines_ = 0;
    Qt::Alignment alignment_ = Qt::AlignLeft;
    bool tabular_ = false;
};
