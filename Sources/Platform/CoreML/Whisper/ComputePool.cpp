#include "Platform/CoreML/Whisper/ComputePool.h"

#include <cblas.h>
#include <sched.h>

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUILLET_CPU_RELAX() _mm_pause()
#else
#define QUILLET_CPU_RELAX() ((void)0)
#endif

namespace {
// A decoder step makes a few dozen short jobs; waking a sleeping thread for each costs more than the
// work, so threads spin this many rounds (some tens of microseconds) before they sleep.
constexpr int spinRounds = 1500;
thread_local bool insidePoolTask = false;
}  // namespace

struct ComputePool::Job {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::mutex errorMutex;
    std::exception_ptr error;
};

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
    {
        std::lock_guard lock(stateMutex_);
        stopping_ = false;
    }
    for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { workerLoop(); });
}

void ComputePool::stopWorkers() {
    {
        std::lock_guard lock(stateMutex_);
        stopping_ = true;
    }
    generation_.fetch_add(1, std::memory_order_release);
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
}

void ComputePool::runTasks(Job& job) {
    std::size_t completed = 0;
    for (;;) {
        std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count) break;
        try {
            (*job.body)(i);
        } catch (...) {
            std::lock_guard lock(job.errorMutex);
            if (!job.error) job.error = std::current_exception();
        }
        ++completed;
    }
    if (completed) job.finished.fetch_add(completed, std::memory_order_acq_rel);
}

void ComputePool::workerLoop() {
    insidePoolTask = true;
    unsigned long seen = generation_.load(std::memory_order_acquire);
    for (;;) {
        for (int round = 0; round < spinRounds && generation_.load(std::memory_order_acquire) == seen; ++round)
            QUILLET_CPU_RELAX();
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(stateMutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_.load(std::memory_order_acquire) != seen; });
            if (stopping_) return;
            seen = generation_.load(std::memory_order_acquire);
            job = job_;
        }
        if (job) runTasks(*job);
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
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    {
        std::lock_guard lock(stateMutex_);
        job_ = job;
        generation_.fetch_add(1, std::memory_order_release);
    }
    wake_.notify_all();

    insidePoolTask = true;
    runTasks(*job);
    insidePoolTask = false;
    // The remaining tasks are running on workers; they are short, so wait by spinning.
    while (job->finished.load(std::memory_order_acquire) < count) QUILLET_CPU_RELAX();
    {
        std::lock_guard lock(stateMutex_);
        if (job_ == job) job_.reset();
    }
    if (job->error) std::rethrow_exception(job->error);
}
