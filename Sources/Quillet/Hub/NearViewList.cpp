#include "Quillet/Hub/NearViewList.h"

#include <QEvent>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>

NearViewList::NearViewList(QWidget* parent) : QWidget(parent) {}

QScrollArea* NearViewList::scrollArea() const { return scrollArea_; }

void NearViewList::invalidateAll(QLayout* layout) {
    layout->invalidate();
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        item->invalidate();
        if (item->layout()) invalidateAll(item->layout());
    }
}

QRect NearViewList::nearView(int total) const {
    if (!scrollArea_) return QRect(0, 0, width(), std::max(total, height()));
    QWidget* viewport = scrollArea_->viewport();
    const QRect view(mapFrom(viewport, QPoint(0, 0)), viewport->size());
    return view.adjusted(0, -view.height(), 0, view.height());
}

void NearViewList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    sized_ = true;
    layOut();
    place();
}

void NearViewList::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    place();
}

void NearViewList::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    watchScrollArea();
    place();
}

void NearViewList::watchScrollArea() {
    if (scrollArea_) return;
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(up)) {
            scrollArea_ = area;
            break;
        }
    }
    if (!scrollArea_) return;
    connect(scrollArea_->verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { place(); });
    scrollArea_->viewport()->installEventFilter(this);
}

bool NearViewList::eventFilter(QObject* watched, QEvent* event) {
    if (scrollArea_ && watched == scrollArea_->viewport() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}
