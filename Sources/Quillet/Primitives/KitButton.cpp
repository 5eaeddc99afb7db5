/*
 * Adds keyboard clicking, hover tracking and repainting to QAbstractButton. The pointer handlers
 * record the hover state before asking for a repaint, so a subclass's painting sees the new value,
 * and each then passes its event on to the base class.
 */
#include "Quillet/Primitives/KitButton.h"

#include <QKeyEvent>

KitButton::KitButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::TabFocus);
    connect(this, &QAbstractButton::toggled, this, qOverload<>(&QWidget::update));
}

bool Kit::clickOnReturn(QAbstractButton* button, QKeyEvent* event) {
    if ((event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) || event->modifiers() != Qt::NoModifier)
        return false;
    // A disabled button does not click, yet the key still counts as used and goes no further.
    if (button->isEnabled()) button->animateClick();
    event->accept();
    return true;
}

void KitButton::keyPressEvent(QKeyEvent* event) {
    if (!Kit::clickOnReturn(this, event)) QAbstractButton::keyPressEvent(event);
}

void KitButton::enterEvent(QEnterEvent* event) {
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void KitButton::leaveEvent(QEvent* event) {
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}
