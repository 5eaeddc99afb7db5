#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "Base/WorkerPool.h"
#include "Base/SerialQueue.h"

using namespace std::chrono_literals;

// Destroying a pool asks the running and the queued jobs to stop, runs the queue out and joins.
TEST(WorkerPool, DestroyingItStopsRunningJobsAndRunsOutTheQueue) {
    std::atomic<int> running{0};
    std::atomic<int> stoppedJobs{0};
    {
        WorkerPool pool(2);
        for (int i = 0; i < 5; ++i)
            pool.post([&](std::stop_token stop) {
                ++running;
                while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
                ++stoppedJobs;
            });
        while (running < 2) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(stoppedJobs, 5);
}

TEST(WorkerPool, EachJobGetsTheTokenOfItsOwnStopSource) {
    WorkerPool pool(1);
    std::stop_source first, second;
    std::promise<bool> a, b;
    second.request_stop();
    pool.post([&](std::stop_token stop) { a.set_value(stop.stop_requested()); }, first);
    pool.post([&](std::stop_token stop) { b.set_value(stop.stop_requested()); }, second);
    EXPECT_FALSE(a.get_future().get());
    EXPECT_TRUE(b.get_future().get());
}

// A serial queue whose last owner lets go inside one of its jobs finishes the jobs still queued.
TEST(WorkerPool, SerialQueueDroppedFromItsOwnJobFinishesItsQueue) {
    auto queue = std::make_shared<SerialQueue>("test");
    std::promise<void> last;
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    SerialQueue* raw = queue.get();
    raw->async([started, owner = queue]() mutable {
        started.wait();
        owner.reset();  // the last owner, inside the queue's own thread
    });
    raw->async([&] { last.set_value(); });
    queue.reset();
    go.set_value();
    EXPECT_EQ(last.get_future().wait_for(5s), std::future_status::ready);
}
