#pragma once
// A multi-line plain-text editor in the painted input box: background and a one-pixel input outline, the
// accent ring of the one-line fields while it has the focus. Each paragraph reads in its own direction;
// the lines stand at the side the text's direction gives (its first strong character: Hebrew or Arabic to
// the right), one side for the whole text, as a plain-text editor has.
//
//   auto* area = new TextArea(10, 8, Theme::base());   // corner radius, inner margin, font
//   area->setFixedHeight(140);
//   area->setPasteLimit(4000);                          // what a paste or drop may bring, in characters
//   connect(area->editor(), &QPlainTextEdit::textChanged, this, [this, area] { draft = area->editor()->toPlainText(); });

#include <QWidget>

class QPlainTextEdit;

class TextArea : public QWidget {
    Q_OBJECT
public:
    TextArea(int radius, int margin, const QFont& font, QWidget* parent = nullptr);

    // The editor inside, for its text, signals, accessible name, placeholder and focus.
    QPlainTextEdit* editor() const { return editor_; }

    // A paste or drop takes only what keeps the text within `characters` (user-perceived characters),
    // cut at a character's end, and pastedCut() says so; typing is not limited. 0: no limit.
    void setPasteLimit(int characters);
    int pasteLimit() const { return pasteLimit_; }

signals:
    // A paste or drop was cut to the limit (or refused, with the text already at it).
    void pasteCut();

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Editor;
    int radius_;
    int pasteLimit_ = 0;
    QPlainTextEdit* editor_;
};
