/*
 * Checks how background::run() carries work to a worker thread and brings its outcome back to the
 * owner's thread. A test passes an owner, a work callable and a `done` callable, then turns the Qt
 * event loop, through which `done` is delivered. Values and errors both arrive as a Result, whose
 * get() returns or throws. Where order matters, a shared_future or an atomic flag holds the work
 * or the test, so that deleting or cancelling falls at a chosen point. Flags set by the work are
 * atomic; those set by `done` are plain, since it runs on the test's thread.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Quillet/Background/Background.h"

using namespace std::chrono_literals;

namespace {

class BackgroundTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps a reference to argc and uses argv for as long as it lives, so
        // these must outlast this call.
        static int argc = 1;
        static char name[] = "BackgroundTests";
        static char* argv[] = {name, nullptr};
        // Qt allows one application object per process, so an existing one is reused, and the new
        // one is left alive for the tests that follow.
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    // Runs the event loop until `until` holds, at most two seconds.
    template <class Until>
    static bool pumpUntil(Until until) {
        // 200 passes of 10 ms make up the two seconds; a condition that already holds returns
        // without turning the loop.
        for (int i = 0; i < 200 && !until(); ++i) {
            QEventLoop loop;
            QTimer::singleShot(10ms, &loop, &QEventLoop::quit);
            loop.exec();
        }
        // Asks once more, so that what the last pass delivered still counts.
        return until();
    }

    // Runs the loop for the whole time, for tests that expect nothing to arrive and so have no
    // condition to wait for.
    static void pump(std::chrono::milliseconds time) {
        QEventLoop loop;
        QTimer::singleShot(time, &loop, &QEventLoop::quit);
        loop.exec();
    }
};

}  // namespace

TEST_F(BackgroundTest, WorkRunsOnAWorkerAndItsResultComesBackOnTheOwnersThread) {
    QObject owner;
    const auto mainThread = std::this_thread::get_id();
    std::thread::id workedOn, doneOn;
    std::optional<std::string> got;
    background::run(
        &owner,
        [&] {
            workedOn = std::this_thread::get_id();
            return std::string("transcript");
        },
        [&](background::Result<std::string> result) {
            doneOn = std::this_thread::get_id();
            got = result.get();
        });
    EXPECT_FALSE(got) << "never delivered from inside run()";
    ASSERT_TRUE(pumpUntil([&] { return got.has_value(); }));
    EXPECT_EQ(*got, "transcript");
    EXPECT_NE(workedOn, mainThread);
    EXPECT_EQ(doneOn, mainThread);
}

TEST_F(BackgroundTest, WhatTheWorkThrowsIsRethrownByGet) {
    QObject owner;
    std::string message;
    bool voidDone = false;
    // The explicit int is needed: a body that only throws would deduce void, which does not match
    // Result<int>.
    background::run(
        &owner, []() -> int { throw std::runtime_error("no network"); },
        [&](background::Result<int> result) {
            try {
                result.get();
            } catch (const std::runtime_error& e) {
                message = e.what();
            }
        });
    background::run(&owner, [] {}, [&](background::Result<void> result) {
        EXPECT_FALSE(result.failed());
        voidDone = true;
    });
    // The two jobs may end in either order, so the wait covers both.
    ASSERT_TRUE(pumpUntil([&] { return !message.empty() && voidDone; }));
    EXPECT_EQ(message, "no network");
}

// The owner goes while the work still runs: `done` is never called, and what it holds is released with
// the owner, on the owner's thread.
TEST_F(BackgroundTest, AResultForAnOwnerThatIsGoneIsDropped) {
    auto* owner = new QObject;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> workEnded{false};
    auto held = std::make_shared<int>(1);
    // Observes the int without owning it, so it expires once the last shared_ptr, the one inside
    // `done`, is destroyed.
    std::weak_ptr<int> watch = held;
    bool called = false;
    background::run(
        owner,
        [released, &workEnded] {
            released.wait();
            workEnded = true;
            return 7;
        },
        [held = std::move(held), &called](background::Result<int>) { called = true; });
    // The work cannot get past its wait before release is set below, so the owner is certain to go
    // first.
    delete owner;
    EXPECT_TRUE(watch.expired());
    release.set_value();
    ASSERT_TRUE(pumpUntil([&] { return workEnded.load(); }));
    // workEnded is set before the work returns, so a wrongly delivered result could still be on
    // its way.
    pump(50ms);
    EXPECT_FALSE(called);
}

// The result is already posted when the owner goes: the posted call is discarded with it.
TEST_F(BackgroundTest, AResultPostedBeforeTheOwnerWentIsDroppedToo) {
    auto* owner = new QObject;
    std::atomic<bool> workEnded{false};
    bool called = false;
    background::run(
        owner, [&] { workEnded = true; }, [&](background::Result<void>) { called = true; });
    while (!workEnded) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the worker posts right after the work ends
    // The loop has not turned since run(), so `done` cannot have been called yet.
    delete owner;
    pump(50ms);
    EXPECT_FALSE(called);
}

TEST_F(BackgroundTest, CancelStopsTheWorkThroughItsToken) {
    QObject owner;
    std::atomic<bool> started{false};
    bool cancelled = false;
    background::Job job = background::run(
        &owner,
        [&](std::stop_token stop) {
            started = true;
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            // Ends the work with a CancellationError, which get() rethrows in `done`.
            throwIfCancelled(stop);
        },
        [&](background::Result<void> result) {
            try {
                result.get();
            } catch (const CancellationError&) {
                cancelled = true;
            }
        });
    while (!started) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(job.cancelled());
    job.cancel();
    EXPECT_TRUE(job.cancelled());
    ASSERT_TRUE(pumpUntil([&] { return cancelled; }));
}

// Work that ignores its token and finishes anyway: once cancel() has returned, `done` sees no value.
TEST_F(BackgroundTest, ACancelledJobNeverDeliversAValue) {
    QObject owner;
    std::atomic<bool> workEnded{false};
    // Empty means `done` has not run, which a plain bool could not tell from a delivered value.
    std::optional<bool> gotCancellation;
    background::Job job = background::run(
        &owner,
        [&] {
            workEnded = true;
            return 42;
        },
        [&](background::Result<int> result) {
            try {
                result.get();
                gotCancellation = false;
            } catch (const CancellationError&) {
                gotCancellation = true;
            }
        });
    while (!workEnded) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the value is on its way to this thread
    job.cancel();
    ASSERT_TRUE(pumpUntil([&] { return gotCancellation.has_value(); }));
    EXPECT_TRUE(*gotCancellation);
}

// `done` may destroy its owner (a window closing itself when its job ends).
TEST_F(BackgroundTest, DoneMayDestroyItsOwner) {
    auto* owner = new QObject;
    bool ownerGone = false;
    QObject::connect(owner, &QObject::destroyed, [&] { ownerGone = true; });
    background::run(owner, [] { return 1; }, [owner](background::Result<int>) { delete owner; });
    ASSERT_TRUE(pumpUntil([&] { return ownerGone; }));
    pump(20ms);  // the delivery's own deferred deletion went with the owner
}

// More jobs than worker threads: every one runs and comes back.
TEST_F(BackgroundTest, JobsBeyondTheWorkerCountWaitTheirTurn) {
    QObject owner;
    // Three jobs per shared thread: with 4 threads that would be 12, leaving 8 queued behind the
    // blocked ones.
    constexpr int count = 3 * int(WorkerPool::sharedThreadCount);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    int done = 0;
    for (int i = 0; i < count; ++i)
        background::run(
            &owner,
            [released, i] {
                released.wait();
                return i;
            },
            [&](background::Result<int> result) { done += result.get() >= 0; });
    // Set only after the last job is submitted, so no early job can free its thread while the
    // queue is still filling.
    release.set_value();
    ASSERT_TRUE(pumpUntil([&] { return done == count; }));
}
