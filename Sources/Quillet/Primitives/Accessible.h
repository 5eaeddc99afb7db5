#pragma once
// What assistive technologies see of the kit's painted widgets. Plain buttons keep Qt's own button
// interface, which reads every checkable button as a check box; the other pieces name their role here, a
// button among them with its state in that role: a choice of a set (RadioButton) checked while chosen, a
// page tab (PageTab) selected while its page shows, and a click as its action.

#include <QAccessible>

class QWidget;

namespace Kit {

enum class AccessibleShape {
    normal,    // children are their own elements
    combined,  // one element: its name covers the children, which are not listed
    hidden,    // decoration: not presented at all
};

// Gives `widget` a role and a shape; its name is its accessibleName(). A widget with a focus proxy never
// reports itself focused: the proxy is the focused element.
void setAccessible(QWidget* widget, QAccessible::Role role, AccessibleShape shape = AccessibleShape::normal);

// Presents `widget` to assistive technologies as a child of `ancestor`, listed just after the child of
// `ancestor` that holds it, and not in the widget between them: for a piece that sits among a group's
// members on the screen and in the Tab order without being one of them (the mode badge between the
// sidebar's page tabs). `widget`, `ancestor` and every widget between them have a role given by
// setAccessible.
void presentUnder(QWidget* widget, QWidget* ancestor);

// Sets a tooltip that always shows `text` as it stands: Qt guesses rich text from the content, so text from
// outside is escaped and marked as rich text. Assistive technologies get `text` itself as the description.
void setPlainToolTip(QWidget* widget, const QString& text);

}  // namespace Kit
