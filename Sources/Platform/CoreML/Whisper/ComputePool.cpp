#include "Platform/CoreML/Whisper/ComputePool.h"

#include <cblas.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLET_CPU_RELAX() _mm_pause()
#else
#define QUILLET_CPU_RELAX() ((void)0)
#endif

namespace {
// A decoder step makes a few dozen short jobs, a few microseconds apart; waking a sleeping thread
// for each costs more than the work (tens of microseconds in a virtual machine), so idle threads
// spin this long before they sleep.
constexpr auto spinTime = std::chrono::microseconds(250);
thread_local bool insidePoolTask = false;
}  // namespace

ComputePool& ComputePool::shared() {
    static ComputePool pool(availableCores());
    return pool;
}

int ComputePool::availableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

ComputePool::ComputePool(int threadCount) {
    openblas_set_num_threads(1);
    startWorkers(std::max(1, threadCount) - 1);
}

ComputePool::~ComputePool() { stopWorkers(); }

int ComputePool::threadCount() const { return static_cast<int>(workers_.size()) + 1; }

void ComputePool::setThreadCount(int threadCount) {
    std::lock_guard job(jobMutex_);
    stopWorkers();
    startWorkers(std::max(1, threadCount) - 1);
}

void ComputePool::startWorkers(int workers) {
    stopping_.store(false);
    // The generation as of now, not as of when a thread first runs: a stop requested before then
    // must still count as a change for it.
    const std::uint32_t seen = generation_.load();
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this, seen] { workerLoop(seen); });
}

void ComputePool::stopWorkers() {
    stopping_.store(true);
    generation_.fetch_add(2);
    generation_.notify_all();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
}

void ComputePool::runTasks() {
    std::size_t completed = 0;
    for (;;) {
        const std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= count_) break;
        try {
            (*body_)(i);
        } catch (...) {
            std::lock_guard lock(errorMutex_);
            if (!error_) error_ = std::current_exception();
        }
        ++completed;
    }
    if (completed) finished_.fetch_add(completed, std::memory_order_acq_rel);
}

std::uint32_t ComputePool::awaitChange(std::uint32_t seen) {
    const auto spinUntil = std::chrono::steady_clock::now() + spinTime;
    for (unsigned round = 1;; ++round) {
        const std::uint32_t now = generation_.load(std::memory_order_acquire);
        if (now != seen) return now;
        if (round % 64 == 0 && std::chrono::steady_clock::now() > spinUntil) break;
        QUILLET_CPU_RELAX();
    }
    // Counted as asleep before the last look, so that a caller who moves the generation after it
    // also sees the sleeper and wakes it.
    sleepers_.fetch_add(1);
    std::uint32_t now;
    while ((now = generation_.load()) == seen) generation_.wait(seen);
    sleepers_.fetch_sub(1);
    return now;
}

void ComputePool::workerLoop(std::uint32_t seen) {
    insidePoolTask = true;
    for (;;) {
        seen = awaitChange(seen);
        if (stopping_.load()) return;
        if (seen & 1) continue;  // the next job is being set up
        active_.fetch_add(1);
        if (generation_.load() == seen) runTasks();
        active_.fetch_sub(1, std::memory_order_release);
    }
}

void ComputePool::parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    if (count == 1 || insidePoolTask || workers_.empty()) {
        // Runs inline: nothing to share, or a nested call that must not wait on its own pool.
        for (std::size_t i = 0; i < count; ++i) body(i);
        return;
    }
    std::lock_guard jobLock(jobMutex_);
    // Closes the last job to late workers, then waits for any still inside it (they find no task
    // left and leave at once) before the job's fields change.
    const std::uint32_t open = generation_.load(std::memory_order_relaxed);
    generation_.store(open + 1);
    while (active_.load() != 0) QUILLET_CPU_RELAX();
    body_ = &body;
    count_ = count;
    next_.store(0, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    error_ = nullptr;
    generation_.store(open + 2);
    if (sleepers_.load() > 0) generation_.notify_all();

    insidePoolTask = true;
    runTasks();
    insidePoolTask = false;
    // The remaining tasks are running on workers; they are short, so wait by spinning.
    while (finished_.load(std::memory_order_acquire) < count) QUILLET_CPU_RELAX();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}
