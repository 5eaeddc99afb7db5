/*
 * Manages a single layout item, which it owns: it caps the item's width, centres it and passes
 * size questions on to it.
 */
#include "Quillet/Primitives/CentredLayout.h"

#include <algorithm>
#include <utility>

CentredLayout::CentredLayout(QWidget* parent, int maxWidth) : QLayout(parent), maxWidth_(maxWidth) {
    setContentsMargins(0, 0, 0, 0);
}

CentredLayout::~CentredLayout() { delete item_; }

void CentredLayout::addItem(QLayoutItem* item) {
    // A second item replaces the first, which is deleted.
    delete item_;
    item_ = item;
}

QLayoutItem* CentredLayout::takeAt(int index) {
    if (index != 0) return nullptr;
    // Ownership passes to the caller, so the destructor no longer deletes the item.
    return std::exchange(item_, nullptr);
}

QSize CentredLayout::sizeHint() const { return item_ ? item_->sizeHint() : QSize(); }

QSize CentredLayout::minimumSize() const {
    if (!item_) return {};
    const QSize least = item_->minimumSize();
    return item_->hasHeightForWidth() ? QSize(least.width(), 0) : least;
}

// Needs an item; hasHeightForWidth() is false without one.
int CentredLayout::heightForWidth(int width) const { return item_->heightForWidth(std::min(width, maxWidth_)); }

void CentredLayout::setGeometry(const QRect& rect) {
    QLayout::setGeometry(rect);
    if (!item_) return;
    const int width = std::min(rect.width(), maxWidth_);
    // With a maximum of 760 in a width of 1000, the item starts 120 from the left.
    item_->setGeometry(QRect(rect.x() + (rect.width() - width) / 2, rect.y(), width, rect.height()));
}
