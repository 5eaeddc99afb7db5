#include "Quillet/Primitives/AppField.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDropEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

// The painted box around the editor: background, outline, focus.
class AppField::Box : public QWidget {
public:
    explicit Box(AppField* field) : QWidget(field), field_(field) { setFixedHeight(30); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QRectF r = rect();
        Kit::fillRounded(p, r, 7, Theme::bg(this));
        const bool error = field_->error_.has_value() || field_->refusal_.has_value();
        const bool focused = field_->edit_->hasFocus();
        const QColor outline = error ? Theme::danger(this) : focused ? Theme::accent(this) : Theme::borderInput(this);
        Kit::outlineInside(p, r, 7, focused ? 2 : 1, outline);
    }

private:
    AppField* field_;
};

// The editor inside. With a maximum, every way text comes in (keys, the paste keys, the middle button's
// selection, the context menu's Paste, a drop, an input method) is measured before it goes in; what would
// not fit is refused whole, before the line edit takes (and cuts, and records for undo) any of it.
class AppField::Editor : public QLineEdit {
public:
    Editor(AppField* field, const QString& text, QWidget* parent) : QLineEdit(text, parent), field_(field) {}

    int maxCharacters = 0;  // 0: no maximum

protected:
    void keyPressEvent(QKeyEvent* event) override {
        if (maxCharacters > 0 && !isReadOnly()) {
            QString incoming;
            if (event == QKeySequence::Paste) {
                // As the line edit itself reads it: Ctrl+Shift+Insert pastes the selection on X11.
                const bool selection = event->key() == Qt::Key_Insert &&
                                       event->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier) &&
                                       QGuiApplication::clipboard()->supportsSelection();
                incoming = QGuiApplication::clipboard()->text(selection ? QClipboard::Selection : QClipboard::Clipboard);
            } else if (!event->text().isEmpty() && event->text().at(0).isPrint()) {
                incoming = event->text();
            }
            if (!fits(incoming, true)) return refused(event);
        }
        QLineEdit::keyPressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (maxCharacters > 0 && !isReadOnly() && event->button() == Qt::MiddleButton &&
            QGuiApplication::clipboard()->supportsSelection() &&
            !fits(QGuiApplication::clipboard()->text(QClipboard::Selection), false))
            return refused(event);
        QLineEdit::mouseReleaseEvent(event);
    }
    void dropEvent(QDropEvent* event) override {
        if (maxCharacters > 0 && event->mimeData() && !fits(event->mimeData()->text(), event->source() == this)) {
            event->ignore();
            field_->refuse();
            return;
        }
        QLineEdit::dropEvent(event);
    }
    void inputMethodEvent(QInputMethodEvent* event) override {
        if (maxCharacters > 0 && !fits(event->commitString(), true)) {
            // The composition goes on; only its committed text is refused.
            QInputMethodEvent kept(event->preeditString(), event->attributes());
            QLineEdit::inputMethodEvent(&kept);
            field_->refuse();
            return;
        }
        QLineEdit::inputMethodEvent(event);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        QMenu* menu = createStandardContextMenu();
        if (!menu) return;
        menu->setAttribute(Qt::WA_DeleteOnClose);
        if (maxCharacters > 0) {
            // Known by its text, as the line edit words it (in the user's language), before its key.
            const QString paste = QCoreApplication::translate("QLineEdit", "&Paste");
            for (QAction* action : menu->actions()) {
                if (action->text().section(u'\t', 0, 0) != paste) continue;
                disconnect(action, &QAction::triggered, nullptr, nullptr);
                connect(action, &QAction::triggered, this, [this] {
                    if (isReadOnly()) return;
                    const QString text = QGuiApplication::clipboard()->text();
                    if (fits(text, true)) insert(text);
                    else field_->refuse();
                });
            }
        }
        menu->popup(event->globalPos());
    }

private:
    void refused(QEvent* event) {
        event->accept();
        field_->refuse();
    }

    // Whether the text with `incoming` put in (in place of the selection when `replacing`) stays within
    // the maximum. Counted in user-perceived characters, and only as far as the maximum.
    bool fits(const QString& incoming, bool replacing) const {
        if (incoming.isEmpty()) return true;
        const QString current = text();
        const qsizetype kept = current.size() - (replacing ? selectedText().size() : 0);
        // A character takes at least one UTF-16 unit: a text no longer than that in units fits.
        if (kept + incoming.size() <= maxCharacters) return true;
        QString result = current;
        if (replacing && hasSelectedText()) result.remove(selectionStart(), selectedText().size());
        result += incoming;  // the place does not change the count, but for a join at its edges
        QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, result);
        int count = 0;
        while (characters.toNextBoundary() != -1)
            if (++count > maxCharacters) return false;
        return true;
    }

    AppField* field_;
};

AppField::AppField(const QString& placeholder, const QString& text, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    box_ = new Box(this);
    auto* inside = new QHBoxLayout(box_);
    inside->setContentsMargins(8, 0, 8, 0);
    editor_ = new Editor(this, text, box_);
    edit_ = editor_;
    edit_->setFrame(false);
    edit_->setPlaceholderText(placeholder);
    edit_->setFont(Theme::sm());
    edit_->setAccessibleName(placeholder);
    QPalette transparent;
    transparent.setColor(QPalette::Base, Qt::transparent);
    edit_->setPalette(transparent);
    edit_->installEventFilter(this);
    inside->addWidget(edit_);
    column->addWidget(box_);
    errorText_ = new Text(QString(), Theme::xs(), Theme::danger, this);
    errorText_->setWrap(true);
    errorText_->hide();
    column->addWidget(errorText_);
    limitText_ = new Text(QString(), Theme::xs(), Theme::textMuted, this);
    limitText_->setWrap(true);
    limitText_->hide();
    column->addWidget(limitText_);
    setFocusProxy(edit_);
    // The field with its error line, announced through the editor inside (named by the placeholder).
    Kit::setAccessible(this, QAccessible::Grouping);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(edit_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (refusal_) {
            refusal_.reset();
            showError();
        }
        emit textEdited(text);
    });
}

QString AppField::text() const { return edit_->text(); }

void AppField::setText(const QString& text) {
    if (edit_->text() != text) edit_->setText(text);
    if (refusal_) {
        refusal_.reset();
        showError();
    }
}

void AppField::setMaxCharacters(int characters, const QString& message) {
    editor_->maxCharacters = characters;
    maxMessage_ = message;
}

void AppField::refuse() {
    refusal_ = maxMessage_;
    showError();
}

void AppField::setLimit(int characters, const QString& message) {
    edit_->setMaxLength(characters);
    limitText_->setText(message);
    // Checked on every change of the text, typed or set: a paste is cut (or a key refused) only at the limit.
    disconnect(edit_, &QLineEdit::textChanged, this, nullptr);
    connect(edit_, &QLineEdit::textChanged, this, [this](const QString& text) {
        const bool at = text.size() >= edit_->maxLength();
        if (at == limitText_->isVisibleTo(this)) return;
        limitText_->setVisible(at);
        edit_->setAccessibleDescription(at ? limitText_->text() : error_.value_or(QString()));
        updateGeometry();
    });
}

bool AppField::atLimit() const { return limitText_->isVisibleTo(this); }

void AppField::setError(std::optional<QString> error) {
    error_ = std::move(error);
    showError();
}

void AppField::showError() {
    // A refused edit is the newest thing to say; the caller's error shows again after the next edit.
    const std::optional<QString>& shown = refusal_ ? refusal_ : error_;
    errorText_->setText(shown.value_or(QString()));
    errorText_->setVisible(shown.has_value());
    edit_->setAccessibleDescription(shown.value_or(QString()));
    box_->update();
    updateGeometry();
}

bool AppField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) box_->update();
    return QWidget::eventFilter(watched, event);
}
