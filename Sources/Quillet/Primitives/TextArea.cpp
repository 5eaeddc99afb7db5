#include "Quillet/Primitives/TextArea.h"

#include <QEvent>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QVBoxLayout>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Theme/Theme.h"
#include "Base/UnicodeText.h"

namespace {

icu::UnicodeString utf16(const QString& s) {
    return icu::UnicodeString(false, reinterpret_cast<const UChar*>(s.utf16()), int32_t(s.size()));
}

// How many UTF-16 units the first `characters` user-perceived characters of `text` take (all of it when it
// has fewer), counted as the program's text rules count characters.
qsizetype graphemePrefix(const QString& text, qsizetype characters) {
    qsizetype n = 0, end = 0;
    text::forEachGrapheme(utf16(text), [&](int32_t, int32_t to) {
        if (n++ < characters) end = to;
    });
    return end;
}

}  // namespace

class TextArea::Editor : public QPlainTextEdit {
public:
    explicit Editor(TextArea* area) : QPlainTextEdit(area), area_(area) {}

protected:
    void insertFromMimeData(const QMimeData* source) override {
        const int limit = area_->pasteLimit_;
        if (limit <= 0 || !source->hasText()) {
            QPlainTextEdit::insertFromMimeData(source);
            return;
        }
        const QString incoming = source->text();
        // What stays is the text less the selection the paste replaces.
        const qsizetype kept = qsizetype(text::graphemeCountU16(utf16(toPlainText())) - text::graphemeCountU16(utf16(textCursor().selectedText())));
        const qsizetype room = std::max<qsizetype>(0, limit - kept);
        const qsizetype take = graphemePrefix(incoming, room);
        if (take >= incoming.size()) {
            QPlainTextEdit::insertFromMimeData(source);
            return;
        }
        if (take > 0) textCursor().insertText(incoming.left(take));
        ensureCursorVisible();
        emit area_->pasteCut();
    }

private:
    TextArea* area_;
};

TextArea::TextArea(int radius, int margin, const QFont& font, QWidget* parent) : QWidget(parent), radius_(radius) {
    auto* inset = new QVBoxLayout(this);
    inset->setContentsMargins(margin, margin, margin, margin);
    editor_ = new Editor(this);
    editor_->setFrameShape(QFrame::NoFrame);
    editor_->setFont(font);
    // The box paints the background; the editor only its text.
    editor_->setAutoFillBackground(false);
    editor_->viewport()->setAutoFillBackground(false);
    QPalette palette = editor_->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    editor_->setPalette(palette);
    // Each paragraph takes the direction of its first strong character. A plain-text editor aligns every
    // line as the document's option says, to the letter and whatever the line's direction (a leading
    // alignment, or one in the paragraph's format, is left): the side follows the text's direction.
    QTextOption option = editor_->document()->defaultTextOption();
    option.setTextDirection(Qt::LayoutDirectionAuto);
    option.setAlignment(Qt::AlignLeft);
    editor_->document()->setDefaultTextOption(option);
    connect(editor_->document(), &QTextDocument::contentsChanged, this, [document = editor_->document()] {
        QTextOption option = document->defaultTextOption();
        const Qt::Alignment side = document->toPlainText().isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft;
        if (option.alignment() == side) return;
        option.setAlignment(side);
        document->setDefaultTextOption(option);
    });
    editor_->installEventFilter(this);
    inset->addWidget(editor_);
    setFocusProxy(editor_);
    Kit::setAccessible(this, QAccessible::Grouping);
}

void TextArea::setPasteLimit(int characters) { pasteLimit_ = characters; }

bool TextArea::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) update();
    return QWidget::eventFilter(watched, event);
}

void TextArea::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    Kit::fillRounded(p, rect(), radius_, Theme::bg(this));
    // As the one-line fields (AppField): the accent, two pixels wide, while the editor has the focus.
    const bool focused = editor_->hasFocus();
    Kit::outlineInside(p, rect(), radius_, focused ? 2 : 1, focused ? Theme::accent(this) : Theme::borderInput(this));
}
