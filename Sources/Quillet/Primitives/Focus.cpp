#include "Quillet/Primitives/Focus.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QScrollArea>

#include <algorithm>
#include <mutex>

namespace Kit {
namespace {

// Qt marks a window when Tab, Backtab or a shortcut moves its focus (Qt::WA_KeyboardFocusChange) but never
// clears the mark; a click does here.
class ClickWatcher : public QObject {
public:
    // Owned by the application, so it goes with it.
    explicit ClickWatcher(QObject* app) : QObject(app) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MouseButtonPress && watched->isWidgetType()) {
            QWidget* window = static_cast<QWidget*>(watched)->window();
            if (window->testAttribute(Qt::WA_KeyboardFocusChange)) {
                window->setAttribute(Qt::WA_KeyboardFocusChange, false);
                // The focused control (or the piece that paints its ring) drops the ring now.
                if (QWidget* focus = window->focusWidget()) {
                    focus->update();
                    if (focus->parentWidget()) focus->parentWidget()->update();
                }
            }
        }
        return false;
    }
};

void watchClicks() {
    static std::once_flag installed;
    std::call_once(installed, [] {
        if (qApp) qApp->installEventFilter(new ClickWatcher(qApp));
    });
}

const char* const choiceProperty = "quilletChoice";

bool isChoice(const QObject* object) { return object->property(choiceProperty).toBool(); }

// The choices of `button`'s set that show and can be chosen, in the order they show (rows top to bottom,
// each leading to trailing).
QList<QAbstractButton*> choicesBeside(const QAbstractButton* button) {
    QList<QAbstractButton*> set;
    if (!button->parentWidget()) return set;
    for (QAbstractButton* b : button->parentWidget()->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
        if (isChoice(b) && b->isVisible() && b->isEnabled()) set << b;
    std::stable_sort(set.begin(), set.end(), [](const QAbstractButton* a, const QAbstractButton* b) {
        return a->y() != b->y() ? a->y() < b->y() : a->isRightToLeft() ? a->x() > b->x() : a->x() < b->x();
    });
    return set;
}

// Only the checked button of an exclusive group takes Tab (the first one while none is checked).
bool radioStop(const QAbstractButton* button) {
    QList<QAbstractButton*> group;
    if (isChoice(button)) {
        group = choicesBeside(button);
    } else if (QButtonGroup* g = button->group()) {
        if (!g->exclusive()) return true;
        group = g->buttons();
    } else if (button->autoExclusive() && button->isCheckable() && button->parentWidget()) {
        for (QAbstractButton* b : button->parentWidget()->findChildren<QAbstractButton*>(Qt::FindDirectChildrenOnly))
            if (b->autoExclusive() && b->isCheckable()) group << b;
    } else {
        return true;
    }
    group.removeIf([](const QAbstractButton* b) { return !b->isVisible() || !b->isEnabled(); });
    const auto checked = std::find_if(group.begin(), group.end(), [](const QAbstractButton* b) { return b->isChecked(); });
    return button == (checked != group.end() ? *checked : group.value(0));
}

bool isStop(const QWidget* w) {
    if (w->focusProxy() || !(w->focusPolicy() & Qt::TabFocus)) return false;
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) return radioStop(button);
    return true;
}

void collect(QWidget* w, QWidget* root, std::vector<QWidget*>& out);

void collectLayout(QLayout* layout, QWidget* root, std::vector<QWidget*>& out, std::vector<QWidget*>& seen) {
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QWidget* w = item->widget()) {
            seen.push_back(w);
            collect(w, root, out);
        } else if (QLayout* inner = item->layout()) {
            collectLayout(inner, root, out, seen);
        }
    }
}

void collect(QWidget* w, QWidget* root, std::vector<QWidget*>& out) {
    if (w != root && (w->isWindow() || !w->isVisible() || !w->isEnabled())) return;
    if (w != root && isStop(w)) {
        out.push_back(w);
        return;
    }
    // The layout's widgets in their order, then whatever the widget places by hand (in the order it was
    // made), such as a scroll area's viewport or a row's action strip.
    std::vector<QWidget*> seen;
    if (QLayout* layout = w->layout()) collectLayout(layout, root, out, seen);
    for (QObject* child : w->children()) {
        auto* cw = qobject_cast<QWidget*>(child);
        if (cw && std::find(seen.begin(), seen.end(), cw) == seen.end()) collect(cw, root, out);
    }
}

}  // namespace

void setChoice(QAbstractButton* button) { button->setProperty(choiceProperty, true); }

bool arrowAmongChoices(QAbstractButton* button, QKeyEvent* event) {
    if (!isChoice(button) || (event->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    const int key = event->key();
    const bool leading = button->isRightToLeft();
    int step = 0;
    if (key == Qt::Key_Down || key == (leading ? Qt::Key_Left : Qt::Key_Right)) step = 1;
    else if (key == Qt::Key_Up || key == (leading ? Qt::Key_Right : Qt::Key_Left)) step = -1;
    if (step == 0) return false;
    event->accept();
    const QList<QAbstractButton*> set = choicesBeside(button);
    const qsizetype at = set.indexOf(button);
    if (at < 0 || set.size() < 2) return true;
    set[(at + step + set.size()) % set.size()]->setFocus(Qt::TabFocusReason);
    return true;
}

bool focusVisible(const QWidget* widget) {
    watchClicks();
    return widget && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

std::vector<QWidget*> tabStops(QWidget* root) {
    std::vector<QWidget*> out;
    if (root) collect(root, root, out);
    return out;
}

bool moveFocus(QWidget* root, bool next) {
    const std::vector<QWidget*> stops = tabStops(root);
    if (stops.empty()) return false;
    QWidget* focus = QApplication::focusWidget();
    const auto at = std::find_if(stops.begin(), stops.end(),
                                 [focus](QWidget* s) { return focus && (s == focus || s->isAncestorOf(focus)); });
    const auto n = qsizetype(stops.size());
    qsizetype index = at == stops.end() ? (next ? 0 : n - 1) : (at - stops.begin() + (next ? 1 : n - 1)) % n;
    QWidget* target = stops[std::size_t(index)];
    target->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    // The stop may hand the focus on (a list to its first row): show what took it.
    QWidget* shown = QApplication::focusWidget() ? QApplication::focusWidget() : target;
    for (QWidget* w = shown->parentWidget(); w && w != root; w = w->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(w)) area->ensureWidgetVisible(shown, 0, 8);
    return true;
}

}  // namespace Kit
