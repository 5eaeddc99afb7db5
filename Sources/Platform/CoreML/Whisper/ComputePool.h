#pragma once
// The one pool of compute threads the model kernels share. OpenBLAS runs single-threaded inside it
// (its own threads fight the pool's), and the kernels split their work into independent tasks:
// row blocks of a matrix product, attention heads.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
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
    void startWorkers(int workers);
    void stopWorkers();
    void workerLoop(std::uint32_t seen);
    // Waits for generation_ to move on from `seen`: spinning first, then asleep.
    std::uint32_t awaitChange(std::uint32_t seen);
    void runTasks();

    std::mutex jobMutex_;  // one job at a time
    std::vector<std::thread> workers_;
    // The job in hand. generation_ is even while a job is open to the workers and odd while the next
    // one is being set up; a worker counts itself into active_ before it touches the job and checks
    // the generation again, and the caller sets up a job only once no worker is left in the last one.
    // (On cache lines of their own: the idle threads poll generation_ while others count.)
    alignas(64) std::atomic<std::uint32_t> generation_{0};
    std::atomic<bool> stopping_{false};
    const std::function<void(std::size_t)>* body_ = nullptr;
    std::size_t count_ = 0;
    alignas(64) std::atomic<int> active_{0};
    std::atomic<int> sleepers_{0};
    alignas(64) std::atomic<std::size_t> next_{0};
    alignas(64) std::atomic<std::size_t> finished_{0};
    std::mutex errorMutex_;
    std::exception_ptr error_;
};
