/*
 * Keeps stop flags in a map by run id and counts usable processors. Each flag method holds the
 * mutex for its whole body, so a lookup and the change based on it are one step.
 */
#include "PellarCore/Concurrency/Concurrency.h"

#include <sched.h>
#include <unistd.h>

void EarlyStopActor::set(bool value, const UUID& id) {
    std::lock_guard guard(mutex_);
    // Creates the entry if the id has none, unlike setIfPresent.
    shouldStop_[id] = value;
}

bool EarlyStopActor::setIfPresent(bool value, const UUID& id) {
    std::lock_guard guard(mutex_);
    auto it = shouldStop_.find(id);
    if (it == shouldStop_.end()) return false;
    it->second = value;
    return true;
}

bool EarlyStopActor::get(const UUID& id) const {
    std::lock_guard guard(mutex_);
    auto it = shouldStop_.find(id);
    return it != shouldStop_.end() && it->second;
}

std::optional<bool> EarlyStopActor::remove(const UUID& id) {
    std::lock_guard guard(mutex_);
    auto it = shouldStop_.find(id);
    if (it == shouldStop_.end()) return std::nullopt;
    const bool value = it->second;
    shouldStop_.erase(it);
    return value;
}

int ConcurrencyUtilities::activeProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask respects limits: a process pinned to 2 of 8 processors gets 2.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 on failure; the result is at least 1.
    return online > 0 ? static_cast<int>(online) : 1;
}
