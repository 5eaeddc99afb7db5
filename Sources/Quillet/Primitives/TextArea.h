#pragma once
// A multi-line plain-text editor in the painted input box: background and a one-pixel input outline.
//
//   auto* area = new TextArea(10, 8, Theme::base());   // corner radius, inner margin, font
//   area->setFixedHeight(140);
//   connect(area->editor(), &QPlainTextEdit::textChanged, this, [this, area] { draft = area->editor()->toPlainText(); });

#include <QWidget>

class QPlainTextEdit;

class TextArea : public QWidget {
public:
    TextArea(int radius, int margin, const QFont& font, QWidget* parent = nullptr);

    // The editor inside, for its text, signals, accessible name and focus.
    QPlainTextEdit* editor() const { return editor_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    int radius_;
    QPlainTextEdit* editor_;
};
