#pragma once
// The card row of the history, dictionary and snippet lists: an optional icon, an optional leading text
// (a time), a title over an optional detail, and action buttons at the trailing edge that show while the
// pointer is over the row, while the keyboard focus is on the row or one of its buttons, or while
// `showActions` is set. Hidden, the buttons are only transparent: Tab and Backtab still reach them, and the
// one that takes the focus shows the strip.
//
//   auto* row = new ListRow({.title = entry.word, .detail = tr("Always spelled this way")});
//   row->addAction(new IconButton("pencil", tr("Edit %1").arg(entry.word)));
//
// The title takes at most three lines (danger-coloured when `failed`); the row is at least 44 high. The
// texts always leave room for the strip, shown or not, so it never covers them and the lines do not
// change as the pointer passes. A row whose title reads right to left (Hebrew, Arabic) is its mirror: the
// texts run from the right edge, the strip stands at the left.
//
// Assistive technologies read the row as one list item named by its title, its detail as the description,
// with its buttons as its children (the texts themselves are not listed again); a row whose texts are long
// (a snippet's) is named by `spoken` instead, with no description.

#include <QIcon>
#include <QWidget>
#include <optional>

class QGraphicsOpacityEffect;
class QHBoxLayout;
class Text;

class ListRow : public QWidget {
    Q_OBJECT
public:
    struct Content {
        QString title;
        std::optional<QString> detail;
        std::optional<QString> leading;
        QIcon icon;  // null for none
        bool failed = false;
        bool showActions = false;
        // What assistive technologies read the row as, where that is not its title (a long text's start);
        // the detail is then not read besides.
        std::optional<QString> spoken;
    };

    explicit ListRow(Content content, QWidget* parent = nullptr);

    const Content& content() const { return content_; }
    void setContent(Content content);

    // Appends a button (or any widget) to the action strip; the row takes it over.
    void addAction(QWidget* action);
    // The strip is showing (hover, focus inside the row, or showActions).
    bool actionsShown() const;
    // The width the strip takes at the trailing edge, with its gap to the texts (0 without actions).
    int actionsRoom() const;
    bool hovered() const { return hovered_; }
    // The title's text piece (lists that measure rows need its width and font).
    Text* titleText() const { return title_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void sync();
    void placeStrip();

    Content content_;
    bool hovered_ = false;
    bool focusWithin_ = false;
    QWidget* iconView_;
    Text* leading_;
    Text* title_;
    Text* detail_;
    QWidget* strip_;
    QHBoxLayout* stripRow_;
    QGraphicsOpacityEffect* fade_;
};
