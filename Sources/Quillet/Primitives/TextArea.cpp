#include "Quillet/Primitives/TextArea.h"

#include <QPainter>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Theme/Theme.h"

TextArea::TextArea(int radius, int margin, const QFont& font, QWidget* parent) : QWidget(parent), radius_(radius) {
    auto* inset = new QVBoxLayout(this);
    inset->setContentsMargins(margin, margin, margin, margin);
    editor_ = new QPlainTextEdit(this);
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setFont(font);
    // The box paints the background; the editor only its text.
    editor_->setAutoFillBackground(false);
    editor_->viewport()->setAutoFillBackground(false);
    QPalette palette = editor_->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    editor_->setPalette(palette);
    inset->addWidget(editor_);
    setFocusProxy(editor_);
    Kit::setAccessible(this, QAccessible::Grouping);
}

void TextArea::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    Kit::fillRounded(p, rect(), radius_, Theme::bg(this));
    Kit::outlineInside(p, rect(), radius_, 1, Theme::borderInput(this));
}
