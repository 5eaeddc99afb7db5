/*
 * Keeps unit counts and weighted children behind a lock per object. The fraction is worked out on
 * demand by walking down the children, so nothing is pushed up to a parent.
 */
#include "Tarvik/Utilities/Progress.h"

#include <algorithm>

std::int64_t Progress::totalUnitCount() const {
    std::lock_guard guard(mutex_);
    return total_;
}

void Progress::setTotalUnitCount(std::int64_t units) {
    std::lock_guard guard(mutex_);
    total_ = units;
}

std::int64_t Progress::completedUnitCount() const {
    std::lock_guard guard(mutex_);
    return completed_;
}

void Progress::setCompletedUnitCount(std::int64_t units) {
    std::lock_guard guard(mutex_);
    completed_ = units;
}

void Progress::addChild(std::shared_ptr<Progress> child, std::int64_t pendingUnitCount) {
    // Only a direct self-reference is refused; callers must not form longer cycles, since
    // fractionCompleted recurses through the children.
    if (!child || child.get() == this) return;
    std::lock_guard guard(mutex_);
    children_.emplace_back(std::move(child), pendingUnitCount);
}

double Progress::fractionCompleted() const {
    std::int64_t total, completed;
    std::vector<std::pair<std::shared_ptr<Progress>, std::int64_t>> children;
    {
        std::lock_guard guard(mutex_);
        total = total_;
        completed = completed_;
        children = children_;
    }
    if (total <= 0) return 0;
    // Children are read outside this lock, so a child never waits on its parent.
    double done = static_cast<double>(completed);
    // A child contributes its fraction times its units: with a total of 10, 2 completed and a
    // half-done child worth 4, the result is (2 + 2) / 10 = 0.4.
    for (const auto& [child, units] : children) done += child->fractionCompleted() * static_cast<double>(units);
    return std::clamp(done / static_cast<double>(total), 0.0, 1.0);
}
