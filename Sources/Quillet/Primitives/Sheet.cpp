#include "Quillet/Primitives/Sheet.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "Quillet/Primitives/Focus.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

Sheet::Sheet(const QString& title, int width, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(24, 24, 24, 24);
    column_->setSpacing(16);
    title_ = new Text(title, Theme::lg(), Theme::text, this);
    title_->setHeading(true);
    column_->addWidget(title_);
    buttons_ = new QHBoxLayout;
    buttons_->setSpacing(8);
    buttons_->addStretch(1);
    column_->addLayout(buttons_);
    setFixedWidth(width);
    fit();
}

void Sheet::addContent(QWidget* content) {
    content->setParent(this);
    column_->insertWidget(column_->count() - 1, content);
    fit();
}

AppButton* Sheet::addButton(const QString& label, AppButtonStyle::Variant variant) {
    auto* button = new AppButton(label, variant, this);
    button->setAutoDefault(false);
    buttons_->addWidget(button, 0, Qt::AlignVCenter);
    return button;
}

void Sheet::fit() {
    // The width is fixed; the height is what the content needs at it (a field shown or hidden, an error
    // line come or gone).
    column_->activate();
    const int height = column_->hasHeightForWidth() ? column_->totalHeightForWidth(width())
                                                    : column_->totalSizeHint().height();
    setFixedSize(width(), std::max(height, column_->totalMinimumSize().height()));
}

void Sheet::setVisible(bool visible) {
    // Centred on the window it belongs to (a dialog would centre on its parent widget, which may be a page
    // taller than the window), and kept on that window's screen.
    if (visible && parentWidget()) {
        const QRect over = parentWidget()->window()->geometry();
        QRect frame(QPoint(), size());
        frame.moveCenter(over.center());
        if (QScreen* screen = parentWidget()->window()->screen()) {
            const QRect room = screen->availableGeometry();
            frame.moveLeft(std::clamp(frame.left(), room.left(), std::max(room.left(), room.right() - frame.width() + 1)));
            frame.moveTop(std::clamp(frame.top(), room.top(), std::max(room.top(), room.bottom() - frame.height() + 1)));
        }
        move(frame.topLeft());
    }
    QDialog::setVisible(visible);
}

void Sheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), Theme::bg(this));
    // No frame of the window manager's: a hairline keeps it apart from the window behind.
    Kit::outlineInside(p, rect(), 0, 1, Theme::borderInput(this));
}

bool Sheet::focusNextPrevChild(bool next) { return Kit::moveFocus(this, next) || QDialog::focusNextPrevChild(next); }

ConfirmSheet::ConfirmSheet(const QString& title, const QString& message, const QString& action,
                           AppButtonStyle::Variant variant, QWidget* parent)
    : Sheet(title, 400, parent) {
    message_ = new Text(message, Theme::sm(), Theme::textMuted);
    message_->setWrap(true);
    addContent(message_);
    cancel_ = addButton(tr("Cancel"), AppButtonStyle::Variant::secondary);
    action_ = addButton(action, variant);
    cancel_->setDefault(true);
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(action_, &QAbstractButton::clicked, this, &QDialog::accept);
    fit();
}
