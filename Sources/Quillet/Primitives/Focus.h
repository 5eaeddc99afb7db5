#pragma once
// Keyboard focus in the kit's windows: when the focus ring shows, and where Tab goes.
//
//   if (hasFocus()) Kit::focusRing(p, this, rect(), 7);       // draws only while focusVisible(this)
//   bool MyView::focusNextPrevChild(bool next) { return Kit::moveFocus(this, next) || QWidget::focusNextPrevChild(next); }
//
// The ring follows the keyboard: it shows once Tab, Backtab or a shortcut has moved the focus in a window,
// and goes at the next click in it. A window that just opened, or a click on a control, draws no ring.
//
// Tab walks the controls in the order their layouts place them, top to bottom and leading to trailing,
// whatever order they were made in: a part that appears later (a search field, a cloud section, a form's
// fields) is still reached where it shows. A stop is a visible, enabled widget that takes Tab focus; its
// own children are its business (a combo box's, a list that walks its rows itself), and of an exclusive
// group of radio buttons only the checked one is a stop (the arrow keys move within the group). The same
// holds for a set of choices (setChoice): one stop, the chosen one (the first while none is), and the
// arrow keys move the focus among them without choosing, Space or Return choosing (a choice may start
// work, as Private's download does).

#include <vector>

class QAbstractButton;
class QKeyEvent;
class QWidget;

namespace Kit {

// True while the focus ring should be drawn in `widget`'s window.
bool focusVisible(const QWidget* widget);

// The Tab stops inside `root`, in layout order.
std::vector<QWidget*> tabStops(QWidget* root);

// Makes a checkable button one choice of the set its parent's choices make (the cards of one row).
void setChoice(QAbstractButton* button);
// An arrow key on a choice: moves the focus to the next (Right, Down) or previous (Left, Up) choice of its
// set, round from the last to the first. True when `event` was one and is used.
bool arrowAmongChoices(QAbstractButton* button, QKeyEvent* event);

// Moves the focus to the stop after (or before) the one holding it, wrapping round inside `root`, and scrolls
// it into view in the scroll areas around it. False when `root` has no stop.
bool moveFocus(QWidget* root, bool next);

}  // namespace Kit
