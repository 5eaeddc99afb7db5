/*
 * Posted jobs wait in a queue until a thread takes the front one, notes its stop source in its own
 * slot and runs it without the lock. The mutex guards the queue, the slots and the closing flag.
 * On destruction the threads leave only once the queue is empty.
 */
#include "Base/WorkerPool.h"

#include <memory>

#include <pthread.h>

// The slots exist before the first thread starts and are not resized, since each thread indexes
// its own.
WorkerPool::WorkerPool(std::size_t threads) : running_(threads, std::stop_source(std::nostopstate)) {
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i)
        threads_.emplace_back([this, i] {
            pthread_setname_np(pthread_self(), "worker");
            run(i);
        });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        for (auto& entry : queue_) entry.stop.request_stop();
        for (auto& stop : running_)
            if (stop.stop_possible()) stop.request_stop();
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool pool(sharedThreadCount);
    return pool;
}

void WorkerPool::post(Job job, std::stop_source stop) {
    {
        std::lock_guard lock(mutex_);
        // A job posted during closing is still queued, but finds its stop already requested.
        if (closing_) stop.request_stop();
        queue_.push_back(Entry{std::move(job), std::move(stop)});
    }
    wake_.notify_one();
}

void WorkerPool::join(std::thread thread) {
    // std::function wants a copyable job; the thread is shared by the one copy that runs.
    auto owned = std::make_shared<std::thread>(std::move(thread));
    post([owned](std::stop_token) {
        if (owned->joinable()) owned->join();
    });
}

void WorkerPool::run(std::size_t self) {
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return !queue_.empty() || closing_; });
            if (queue_.empty()) return;
            entry = std::move(queue_.front());
            queue_.pop_front();
            // The copy shares the job's stop state. Filling the slot under the same lock as the
            // pop means the destructor finds the job either queued or running.
            running_[self] = entry.stop;
        }
        entry.job(entry.stop.get_token());
        std::lock_guard lock(mutex_);
        running_[self] = std::stop_source(std::nostopstate);
    }
}
