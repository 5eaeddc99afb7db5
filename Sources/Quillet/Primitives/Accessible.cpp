#include "Quillet/Primitives/Accessible.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QWidget>
#include <mutex>

namespace Kit {
namespace {

const char* const roleProperty = "quilletAccessibleRole";
const char* const shapeProperty = "quilletAccessibleShape";

class KitAccessible : public QAccessibleWidget {
public:
    KitAccessible(QWidget* w, QAccessible::Role role, AccessibleShape shape)
        : QAccessibleWidget(w, role), shape_(shape) {}

    int childCount() const override { return shape_ == AccessibleShape::normal ? QAccessibleWidget::childCount() : 0; }
    QAccessibleInterface* child(int index) const override {
        return shape_ == AccessibleShape::normal ? QAccessibleWidget::child(index) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return shape_ == AccessibleShape::normal ? QAccessibleWidget::indexOfChild(child) : -1;
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        if (shape_ == AccessibleShape::hidden) s.invisible = true;
        // A box that hands its focus to the editor inside (QWidget::hasFocus says true for both) is not
        // itself the focused element: assistive technologies would announce the box instead of the field.
        if (widget()->focusProxy()) s.focused = false;
        if (const QAbstractButton* b = button()) {
            s.pressed = b->isDown();
            // A page tab is the selected one; a check box or a choice of a set is checked.
            if (b->isCheckable() && role() == QAccessible::PageTab) {
                s.selectable = true;
                s.selected = b->isChecked();
            } else if (b->isCheckable()) {
                s.checkable = true;
                s.checked = b->isChecked();
            }
        }
        return s;
    }

    // A button's name is its text unless it was given one.
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && button() && widget()->accessibleName().isEmpty()) return button()->text();
        return QAccessibleWidget::text(t);
    }

    // A button is worked as a click, which leaves its checked state to the caller: a chosen choice clicked
    // stays chosen.
    QStringList actionNames() const override {
        QStringList names;
        if (button() && widget()->isEnabled())
            names << (button()->isCheckable() && role() != QAccessible::PageTab ? toggleAction() : pressAction());
        return names + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& name) override {
        if (button() && widget()->isEnabled() && (name == pressAction() || name == toggleAction())) button()->click();
        else QAccessibleWidget::doAction(name);
    }

private:
    QAbstractButton* button() const { return qobject_cast<QAbstractButton*>(widget()); }

    AccessibleShape shape_;
};

QAccessibleInterface* factory(const QString&, QObject* object) {
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget) return nullptr;
    const QVariant role = widget->property(roleProperty);
    if (!role.isValid()) return nullptr;
    return new KitAccessible(widget, static_cast<QAccessible::Role>(role.toInt()),
                             static_cast<AccessibleShape>(widget->property(shapeProperty).toInt()));
}

}  // namespace

void setAccessible(QWidget* widget, QAccessible::Role role, AccessibleShape shape) {
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(factory); });
    // Qt tells of a button's checked state changing; a page tab tells of its selected state instead.
    auto* button = qobject_cast<QAbstractButton*>(widget);
    if (button && role == QAccessible::PageTab && widget->property(roleProperty) != static_cast<int>(role))
        QObject::connect(button, &QAbstractButton::toggled, button, [button] {
            QAccessible::State changed;
            changed.selected = true;
            QAccessibleStateChangeEvent event(button, changed);
            QAccessible::updateAccessibility(&event);
        });
    widget->setProperty(roleProperty, static_cast<int>(role));
    widget->setProperty(shapeProperty, static_cast<int>(shape));
    // An interface made before (setAccessibleName makes one) would keep the old role: drop it, and the next
    // query builds one from the properties.
    if (QAccessibleInterface* cached = QAccessible::queryAccessibleInterface(widget))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
}

void setPlainToolTip(QWidget* widget, const QString& text) {
    widget->setToolTip(text.isEmpty() ? QString() : QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>"));
    // Assistive technologies read the tooltip as the description, markup and all: they get the text.
    widget->setAccessibleDescription(text);
}

}  // namespace Kit
