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
// group of radio buttons only the checked one is a stop (the arrow keys move within the group).

#include <vector>

class QWidget;

namespace Kit {

// True while the focus ring should be drawn in `widget`'s window.
bool focusVisible(const QWidget* widget);

// The Tab stops inside `root`, in layout order.
std::vector<QWidget*> tabStops(QWidget* root);

// Moves the focus to the stop after (or before) the one holding it, wrapping round inside `root`, and scrolls
// it into view in the scroll areas around it. False when `root` has no stop.
bool moveFocus(QWidget* root, bool next);

}  // namespace Kit
