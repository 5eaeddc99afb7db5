#include "Quillet/Primitives/Sheet.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QVBoxLayout>

#include "Quillet/Primitives/Accessible.h"
#include "Quillet/Primitives/Focus.h"
#include "Quillet/Primitives/Paint.h"
#include "Quillet/Primitives/Text.h"
#include "Quillet/Theme/Theme.h"

namespace {

constexpr int cornerRadius = 12;

}  // namespace

// Dims the window a sheet belongs to while the sheet shows, so the page does not show through around it.
class Sheet::Dimmer : public QWidget {
public:
    explicit Dimmer(QWidget* window) : QWidget(window) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        Kit::setAccessible(this, QAccessible::Graphic, Kit::AccessibleShape::hidden);
        window->installEventFilter(this);
        setGeometry(window->rect());
        raise();
        show();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), Theme::bar(this, Theme::isDark(this) ? 0.55 : 0.3));
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
        return false;
    }
};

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
    // Rounded corners with no compositor's help: the window is shaped to its rounded rectangle.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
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
        if (!opener_) opener_ = parentWidget()->window()->focusWidget();
        // The application's own commands (its actions with an application-wide shortcut, such as Quit) work
        // from the sheet as from its window, which the sheet blocks.
        for (QAction* action : parentWidget()->window()->actions())
            if (action->shortcutContext() == Qt::ApplicationShortcut && !actions().contains(action)) addAction(action);
    }
    const bool closing = !visible && isVisible();
    if (visible && parentWidget() && !dimmer_) dimmer_ = new Dimmer(parentWidget()->window());
    if (!visible && dimmer_) {
        dimmer_->hide();
        dimmer_->deleteLater();
    }
    QDialog::setVisible(visible);
    // A sheet asking one question shows which button Return presses, pointer or not. Set once shown: a
    // window being shown starts without the mark.
    if (visible && ringAtOnce_) setAttribute(Qt::WA_KeyboardFocusChange);
    if (closing && opener_ && opener_->isVisible() && opener_->isEnabled()) {
        // Set now even while the window waits for the window manager to give it the activation back:
        // it takes the focus where it was set.
        opener_->setFocus(Qt::OtherFocusReason);
    }
}

void Sheet::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), Theme::border(this));  // what the shape's stepped corners leave of the edge
    Kit::fillRounded(p, rect(), cornerRadius, Theme::bg(this));
    // No frame of the window manager's: a hairline keeps it apart from the window behind.
    Kit::outlineInside(p, rect(), cornerRadius, 1, Theme::borderInput(this));
}

void Sheet::changeEvent(QEvent* event) {
    QDialog::changeEvent(event);
    if (event->type() != QEvent::ActivationChange || isActiveWindow() || !isVisible()) return;
    // A click on the dimmed window behind makes the window manager activate it, and the keyboard would go
    // to a window that takes no input while the sheet shows: the sheet takes the activation back, once
    // the activation has moved (a window of the program's own elsewhere, a menu, keeps it).
    QTimer::singleShot(0, this, [this] {
        if (!isVisible() || isActiveWindow()) return;
        const QWidget* active = QApplication::activeWindow();
        for (QWidget* behind = parentWidget() ? parentWidget()->window() : nullptr; active && behind;
             behind = behind->parentWidget() ? behind->parentWidget()->window() : nullptr) {
            if (behind != active) continue;
            raise();
            activateWindow();
            return;
        }
    });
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
    // Cancel is the default and takes the focus, its ring showing from the start; the action, however
    // strong its colour, is outlined so it does not look like the default.
    action_->setButtonStyle({.variant = variant, .outlined = true});
    cancel_->setDefault(true);
    cancel_->setFocus();
    ringAtOnce_ = true;
    connect(cancel_, &QAbstractButton::clicked, this, &QDialog::reject);
    connect(action_, &QAbstractButton::clicked, this, &QDialog::accept);
    fit();
}
