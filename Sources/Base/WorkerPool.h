#pragma once
// A small fixed set of worker threads for work that must not run on the caller's thread (network,
// keyring, the engine, waiting for a file). Jobs run in the order they were posted, each with a stop
// token of its own. The application reaches it through Quillet/Background, which brings results back
// to the main thread; libraries below the application post to it directly.
//
// The shared pool lives until the process exits: then every job still queued or running is asked to
// stop, the queue is run out and every thread is joined. No thread is ever detached.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

class WorkerPool {
public:
    using Job = std::function<void(std::stop_token)>;

    static constexpr std::size_t sharedThreadCount = 4;

    explicit WorkerPool(std::size_t threads);
    // Asks every job to stop, runs out the queue and joins the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    static WorkerPool& shared();

    // Queues `job`; it runs on one of the threads with `stop`'s token. A job catches its own exceptions:
    // one that escapes ends the program, as on any thread.
    void post(Job job, std::stop_source stop = {});

    // Joins `thread` on a worker. For an object that owns a thread and is destroyed on that very thread,
    // which cannot join itself.
    void join(std::thread thread);

private:
    struct Entry {
        Job job;
        std::stop_source stop;
    };
    void run(std::size_t self);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    std::vector<std::stop_source> running_;  // one per thread, of the job it runs now
    bool closing_ = false;
    std::vector<std::thread> threads_;
};
