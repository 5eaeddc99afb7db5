#pragma once
// The one pool of compute threads the model kernels share. OpenBLAS runs single-threaded inside it
// (its own threads fight the pool's), and the kernels split their work into independent tasks:
// row blocks of a matrix product, attention heads.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ComputePool {
public:
    // Sized to the cores this process may run on.
    static ComputePool& shared();

    explicit ComputePool(int threadCount);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    // Threads taking part in a job, the caller's included.
    int threadCount() const;
    // Changes the number of threads (at least 1) for later jobs, for example to leave cores free.
    void setThreadCount(int threadCount);

    // Runs body(i) for every i in [0, count) across the pool and the calling thread, and returns
    // when all are done. The first exception a task throws is rethrown here once the others finish.
    // Jobs from several callers run one after another; a call made from inside a task runs inline.
    void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

    // The cores this process may run on (its affinity mask), at least 1.
    static int availableCores();

private:
    struct Job;
    void startWorkers(int workers);
    void stopWorkers();
    void workerLoop();
    static void runTasks(Job& job);

    std::mutex jobMutex_;    // one job at a time
    std::mutex stateMutex_;  // guards job_, stopping_ and the workers' sleep
    std::condition_variable wake_;
    std::vector<std::thread> workers_;
    std::shared_ptr<Job> job_;
    std::atomic<unsigned long> generation_{0};
    bool stopping_ = false;
};
