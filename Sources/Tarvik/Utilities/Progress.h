#pragma once
// How much of a piece of work is done, in units, with child progresses that each count for a share of
// the parent's units. Safe to read and update from several threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class Progress {
public:
    explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}

    std::int64_t totalUnitCount() const;
    void setTotalUnitCount(std::int64_t units);
    std::int64_t completedUnitCount() const;
    void setCompletedUnitCount(std::int64_t units);
    // The child's fraction counts for `pendingUnitCount` of this progress's units.
    void addChild(std::shared_ptr<Progress> child, std::int64_t pendingUnitCount);

    // (completed + each child's fraction × its units) / total, within 0 ... 1; 0 while the total is 0.
    double fractionCompleted() const;
    bool isFinished() const { return fractionCompleted() >= 1.0; }

private:
    mutable std::mutex mutex_;
    std::int64_t total_;
    std::int64_t completed_ = 0;
    std::vector<std::pair<std::shared_ptr<Progress>, std::int64_t>> children_;
};
