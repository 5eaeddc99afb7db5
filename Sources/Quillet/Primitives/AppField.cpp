#include "Quillet/Primitives/AppField.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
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
        const bool error = field_->error_.has_value();
        const bool focused = field_->edit_->hasFocus();
        const QColor outline = error ? Theme::danger(this) : focused ? Theme::accent(this) : Theme::borderInput(this);
        Kit::outlineInside(p, r, 7, focused ? 2 : 1, outline);
    }

private:
    AppField* field_;
};

AppField::AppField(const QString& placeholder, const QString& text, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    box_ = new Box(this);
    auto* inside = new QHBoxLayout(box_);
    inside->setContentsMargins(8, 0, 8, 0);
    edit_ = new QLineEdit(text, box_);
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
    connect(edit_, &QLineEdit::textEdited, this, &AppField::textEdited);
}

QString AppField::text() const { return edit_->text(); }

void AppField::setText(const QString& text) {
    if (edit_->text() != text) edit_->setText(text);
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
    errorText_->setText(error_.value_or(QString()));
    errorText_->setVisible(error_.has_value());
    edit_->setAccessibleDescription(error_.value_or(QString()));
    box_->update();
    updateGeometry();
}

bool AppField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) box_->update();
    return QWidget::eventFilter(watched, event);
}
