/*
 * Moves the keyboard focus through a list whose rows are brought in when needed, and places rows
 * again as the visible part changes. Focus moves get a row from bringInRow() and its focusable
 * widgets from stopsOf(). With oneStop_ the list is a single Tab stop and the arrows, Home and End
 * change rows; without it Tab walks the stops of each row in turn. The first show looks for the
 * enclosing scroll area, whose scrolling and resizing then call place().
 */
#include "Quillet/Hub/NearViewList.h"

#include <QApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QScrollArea>
#include <QScrollBar>

NearViewList::NearViewList(QWidget* parent) : QWidget(parent) {
    // Watched on the application, because the focus lands on widgets inside rows, which the list's
    // own focusInEvent() does not hear of. Focus going elsewhere leaves lastRow_ alone, so it can
    // lead back in.
    watchFocus_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
        if (QWidget* row = now ? rowHolding(now) : nullptr) lastRow_ = row;
    });
}

// Before the rows go (QWidget's destructor deletes them, moving the focus), when rowHolding is no more.
NearViewList::~NearViewList() { disconnect(watchFocus_); }

QScrollArea* NearViewList::scrollArea() const { return scrollArea_; }

// Goes down through nested layouts, since invalidating the outer one leaves sizes cached further
// in. A widget's own inner layout is not entered.
void NearViewList::invalidateAll(QLayout* layout) {
    layout->invalidate();
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        item->invalidate();
        if (item->layout()) invalidateAll(item->layout());
    }
}

// The visible part in the list's coordinates, with one viewport height added above and below. With
// a viewport 600 high whose top is at 1000 in the list, it spans 400 to 2200. The top can be
// negative. With no scroll area the whole list counts as near.
QRect NearViewList::nearView(int total) const {
    if (!scrollArea_) return QRect(0, 0, width(), std::max(total, height()));
    QWidget* viewport = scrollArea_->viewport();
    const QRect view(mapFrom(viewport, QPoint(0, 0)), viewport->size());
    return view.adjusted(0, -view.height(), 0, view.height());
}

// Skips places that give no row, but stops with false at a row that has nothing to focus. Going up
// it takes the row's last stop, going down the first.
bool NearViewList::focusRowFrom(int place, int step, Qt::FocusReason reason) {
    for (int i = place; i >= 0 && i < places(); i += step) {
        QWidget* row = bringInRow(i);
        if (!row) continue;
        const std::vector<QWidget*> here = stopsOf(row);
        if (here.empty()) return false;
        (step < 0 ? here.back() : here.front())->setFocus(reason);
        return true;
    }
    return false;
}

void NearViewList::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    // Into the row where the keyboard left the list, from either side.
    if (oneStop_ && lastRow_ && placeOf(lastRow_) >= 0 && focusRowFrom(placeOf(lastRow_), 1, event->reason())) return;
    if (oneStop_ && focusRowFrom(0, 1, event->reason())) return;
    // Shift+Tab enters from the end: with 5 places it tries 4 down to 0 and takes the last stop.
    const bool back = event->reason() == Qt::BacktabFocusReason;
    const int n = places();
    for (int i = back ? n - 1 : 0; i >= 0 && i < n; i += back ? -1 : 1) {
        QWidget* row = bringInRow(i);
        if (!row) continue;
        const std::vector<QWidget*> here = stopsOf(row);
        if (!here.empty()) (back ? here.back() : here.front())->setFocus(back ? Qt::BacktabFocusReason : Qt::TabFocusReason);
        return;
    }
}

void NearViewList::keyPressEvent(QKeyEvent* event) {
    QWidget* focus = QApplication::focusWidget();
    QWidget* row = focus ? rowHolding(focus) : nullptr;
    const int index = row ? placeOf(row) : -1;
    // Arrows on the numeric keypad carry KeypadModifier, so it is let through; any other modifier
    // leaves the key to QWidget.
    if (!oneStop_ || index < 0 || event->modifiers() & ~Qt::KeypadModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    const Qt::FocusReason reason = Qt::TabFocusReason;  // the keyboard moved it: the ring shows
    switch (event->key()) {
        case Qt::Key_Down: focusRowFrom(index + 1, 1, reason); break;
        case Qt::Key_Up: focusRowFrom(index - 1, -1, reason); break;
        case Qt::Key_Home: focusRowFrom(0, 1, reason); break;
        case Qt::Key_End: focusRowFrom(places() - 1, -1, reason); break;
        default: QWidget::keyPressEvent(event); return;
    }
    // At the first or last row the key does nothing more (the page does not scroll instead).
    event->accept();
}

bool NearViewList::focusNextPrevChild(bool next) {
    QWidget* focus = QApplication::focusWidget();
    QWidget* row = focus ? rowHolding(focus) : nullptr;
    const int index = row ? placeOf(row) : -1;
    if (index < 0) return QWidget::focusNextPrevChild(next);
    // Out of the list, past the page's other stops: the row is where Tab comes back in.
    if (oneStop_) return QWidget::focusNextPrevChild(next);
    const Qt::FocusReason reason = next ? Qt::TabFocusReason : Qt::BacktabFocusReason;
    const std::vector<QWidget*> here = stopsOf(row);
    // Equals the number of stops when the focus is in the row but on none of them; both checks
    // below then fail and the walk goes on to the neighbouring row.
    const auto at = std::find(here.begin(), here.end(), focus) - here.begin();
    if (next && at + 1 < qsizetype(here.size())) {
        here[std::size_t(at + 1)]->setFocus(reason);
        return true;
    }
    if (!next && at > 0 && at < qsizetype(here.size())) {
        here[std::size_t(at - 1)]->setFocus(reason);
        return true;
    }
    for (int i = index + (next ? 1 : -1); i >= 0 && i < places(); i += next ? 1 : -1) {
        QWidget* other = bringInRow(i);
        if (!other) continue;
        const std::vector<QWidget*> there = stopsOf(other);
        if (there.empty()) break;
        (next ? there.front() : there.back())->setFocus(reason);
        return true;
    }
    // Past the first or last row: the page's owner decides where Tab goes (the main window walks its
    // controls in the order they show).
    return QWidget::focusNextPrevChild(next);
}

void NearViewList::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    sized_ = true;
    layOut();
    place();
}

// A move within the page shifts which part of the list is in view, with no scrolling or resizing
// to tell of it.
void NearViewList::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    place();
}

void NearViewList::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Before place(), so that nearView() can already measure by the viewport.
    watchScrollArea();
    place();
}

void NearViewList::watchScrollArea() {
    // Connects once, however often the list is shown. If no area was found, the next show looks
    // again.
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
    // A taller viewport shows more rows even when the list keeps its own size. The event is only
    // observed, and still reaches the viewport.
    if (scrollArea_ && watched == scrollArea_->viewport() && event->type() == QEvent::Resize) place();
    return QWidget::eventFilter(watched, event);
}
