#include "Quillet/Primitives/Accessible.h"

#include <QAbstractButton>
#include <QAccessibleWidget>
#include <QWidget>
#include <algorithm>
#include <mutex>
#include <vector>

namespace Kit {
namespace {

const char* const roleProperty = "quilletAccessibleRole";
const char* const shapeProperty = "quilletAccessibleShape";
// presentUnder's marks: on the widget, the ancestor it is listed under; on that ancestor, that it lists some
// of its descendants; on each widget between them, that one of its children is listed elsewhere.
const char* const presentedUnderProperty = "quilletAccessibleUnder";
const char* const presentsProperty = "quilletAccessiblePresents";
const char* const lendsProperty = "quilletAccessibleLends";

QObject* presentedUnder(const QObject* object) {
    return object ? object->property(presentedUnderProperty).value<QObject*>() : nullptr;
}

class KitAccessible : public QAccessibleWidget {
public:
    KitAccessible(QWidget* w, QAccessible::Role role, AccessibleShape shape)
        : QAccessibleWidget(w, role), shape_(shape) {}

    int childCount() const override {
        if (shape_ != AccessibleShape::normal) return 0;
        return rearranged() ? int(listed().size()) : QAccessibleWidget::childCount();
    }
    QAccessibleInterface* child(int index) const override {
        if (shape_ != AccessibleShape::normal) return nullptr;
        if (!rearranged()) return QAccessibleWidget::child(index);
        const std::vector<QAccessibleInterface*> all = listed();
        return index >= 0 && std::size_t(index) < all.size() ? all[std::size_t(index)] : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (shape_ != AccessibleShape::normal) return -1;
        if (!rearranged()) return QAccessibleWidget::indexOfChild(child);
        const std::vector<QAccessibleInterface*> all = listed();
        const auto at = std::find(all.begin(), all.end(), child);
        return at == all.end() ? -1 : int(at - all.begin());
    }
    QAccessibleInterface* parent() const override {
        if (QObject* under = presentedUnder(widget())) return QAccessible::queryAccessibleInterface(under);
        return QAccessibleWidget::parent();
    }
    // A widget listed here lies over a sibling of its own: the one asked about is the one on top.
    QAccessibleInterface* childAt(int x, int y) const override {
        if (shape_ != AccessibleShape::normal || !rearranged()) return QAccessibleWidget::childAt(x, y);
        const std::vector<QAccessibleInterface*> all = listed();
        for (auto at = all.rbegin(); at != all.rend(); ++at)
            if ((*at)->isValid() && (*at)->rect().contains(x, y)) return *at;
        return nullptr;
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

    // Only a widget that presentUnder marked lists other children than its widget children.
    bool rearranged() const {
        return widget()->property(presentsProperty).isValid() || widget()->property(lendsProperty).toBool();
    }
    // The widget children, less those listed elsewhere, each followed by those of its descendants listed here.
    std::vector<QAccessibleInterface*> listed() const {
        const bool presents = widget()->property(presentsProperty).toBool();
        std::vector<QAccessibleInterface*> out;
        for (int i = 0, n = QAccessibleWidget::childCount(); i < n; ++i) {
            QAccessibleInterface* child = QAccessibleWidget::child(i);
            if (!child) continue;
            QObject* object = child->object();
            if (presentedUnder(object)) continue;
            out.push_back(child);
            if (!presents || !object->isWidgetType()) continue;
            for (QWidget* each : object->findChildren<QWidget*>())
                if (presentedUnder(each) == widget())
                    if (QAccessibleInterface* lifted = QAccessible::queryAccessibleInterface(each)) out.push_back(lifted);
        }
        return out;
    }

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

void presentUnder(QWidget* widget, QWidget* ancestor) {
    Q_ASSERT(ancestor->isAncestorOf(widget) && widget->parentWidget() != ancestor);
    widget->setProperty(presentedUnderProperty, QVariant::fromValue<QObject*>(ancestor));
    ancestor->setProperty(presentsProperty, true);
    for (QWidget* between = widget->parentWidget(); between != ancestor; between = between->parentWidget())
        between->setProperty(lendsProperty, true);
}

void setPlainToolTip(QWidget* widget, const QString& text) {
    widget->setToolTip(text.isEmpty() ? QString() : QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>"));
    // Assistive technologies read the tooltip as the description, markup and all: they get the text.
    widget->setAccessibleDescription(text);
}

}  // namespace Kit
