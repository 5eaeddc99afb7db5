#pragma once
// A serial work queue on one thread of its own: jobs run one after another, in the order they were
// queued. The thread carries the queue's name (as seen in a debugger or `top -H`).
// Destroying the queue runs the jobs still queued and waits for them, unless the last owner lets go
// from inside a job, in which case the thread finishes the queue on its own and a shared worker joins it.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <pthread.h>

#include "Base/WorkerPool.h"

class SerialQueue {
public:
    explicit SerialQueue(std::string name) : state_(std::make_shared<State>()) {
        thread_ = std::thread([state = state_, name = std::move(name)] {
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            for (;;) {
                std::function<void()> job;
                {
                    std::unique_lock lock(state->mutex);
                    state->wake.wait(lock, [&] { return !state->jobs.empty() || state->closing; });
                    if (state->jobs.empty()) return;
                    job = std::move(state->jobs.front());
                    state->jobs.pop_front();
                }
                job();
            }
        });
    }

    ~SerialQueue() {
        {
            std::lock_guard lock(state_->mutex);
            state_->closing = true;
        }
        state_->wake.notify_all();
        if (thread_.get_id() == std::this_thread::get_id())
            WorkerPool::shared().join(std::move(thread_));
        else
            thread_.join();
    }

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void async(std::function<void()> job) {
        {
            std::lock_guard lock(state_->mutex);
            state_->jobs.push_back(std::move(job));
        }
        state_->wake.notify_one();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> jobs;
        bool closing = false;
    };
    std::shared_ptr<State> state_;
    std::thread thread_;
};
