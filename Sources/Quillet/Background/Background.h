#pragma once
// The one way the application runs work off its main thread and comes back: `work` runs on one of the
// shared worker threads, and `done` then runs on the owner's thread with what it returned or threw,
// through a queued call. When the owner is destroyed first, `done` is dropped (destroyed with the owner,
// never called), so a late result cannot touch a closed window or a replaced controller.
//
//     background::Job job = background::run(this,
//         [audio](std::stop_token stop) { return transcribe(audio, stop); },   // worker thread
//         [this](background::Result<Transcript> result) {                      // this object's thread
//             try {
//                 show(result.get());
//             } catch (const CancellationError&) {
//                 // cancelled: nothing to say
//             } catch (const APIError& e) {
//                 showError(e.what());
//             }
//         });
//     ...
//     job.cancel();  // asks `work` to stop through its token; `done` then gets a CancellationError
//
// `work` takes a std::stop_token or nothing, and returns a value or void. Call `run` on the owner's
// thread (it gives the owner a small child object that carries `done`). Once `cancel()` has returned on
// that thread, `done` never sees a value: a cancelled job ends in CancellationError, whatever `work`
// did. Dropping the Job handle does not cancel.

#include <QObject>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "Base/WorkerPool.h"
#include "Base/Cancellation.h"

namespace background {

// What the work returned, or the exception it threw; get() gives the one or rethrows the other.
template <class T>
class Result {
public:
    explicit Result(T value) : value_(std::move(value)) {}
    explicit Result(std::exception_ptr error) : error_(std::move(error)) {}

    T get() {
        if (!value_) std::rethrow_exception(error_);
        return std::move(*value_);
    }
    bool failed() const { return bool(error_); }
    const std::exception_ptr& error() const { return error_; }

private:
    std::optional<T> value_;
    std::exception_ptr error_;
};

template <>
class Result<void> {
public:
    Result() = default;
    explicit Result(std::exception_ptr error) : error_(std::move(error)) {}

    void get() {
        if (error_) std::rethrow_exception(error_);
    }
    bool failed() const { return bool(error_); }
    const std::exception_ptr& error() const { return error_; }

private:
    std::exception_ptr error_;
};

// The caller's handle on one job.
class Job {
public:
    Job() = default;
    explicit Job(std::stop_source stop) : stop_(std::move(stop)) {}

    // Asks the work to stop through its token. Safe to call at any time, from any thread, more than once.
    void cancel() { stop_.request_stop(); }
    bool cancelled() const { return stop_.stop_requested(); }

private:
    std::stop_source stop_{std::nostopstate};
};

namespace detail {

// The worker reaches the delivery through this link, which the delivery clears when it is destroyed;
// the lock makes "still there, so post to it" one step.
struct Link {
    std::mutex mutex;
    QObject* target = nullptr;
};

template <class T, class Done>
class Delivery final : public QObject {
public:
    Delivery(QObject* owner, Done done, std::stop_source stop)
        : QObject(owner), done_(std::move(done)), stop_(std::move(stop)), link_(std::make_shared<Link>()) {
        link_->target = this;
    }
    ~Delivery() override {
        std::lock_guard lock(link_->mutex);
        link_->target = nullptr;
    }

    const std::shared_ptr<Link>& link() const { return link_; }

    // On the owner's thread.
    void deliver(Result<T> result) {
        Done done = std::move(done_);
        const bool cancelled = stop_.stop_requested();
        deleteLater();  // before `done`, which may destroy the owner and this with it
        if (cancelled) {
            done(Result<T>(std::make_exception_ptr(CancellationError())));
        } else {
            done(std::move(result));
        }
    }

private:
    Done done_;
    std::stop_source stop_;
    std::shared_ptr<Link> link_;
};

template <class Work>
auto call(Work& work, const std::stop_token& stop) {
    if constexpr (std::is_invocable_v<Work&, std::stop_token>)
        return work(stop);
    else
        return work();
}

template <class Work>
using ResultOf = decltype(call(std::declval<Work&>(), std::declval<const std::stop_token&>()));

}  // namespace detail

template <class Work, class Done>
Job run(QObject* owner, Work work, Done done) {
    using T = detail::ResultOf<Work>;
    using Delivery = detail::Delivery<T, Done>;
    Q_ASSERT(owner);
    std::stop_source stop;
    auto* delivery = new Delivery(owner, std::move(done), stop);
    std::shared_ptr<detail::Link> link = delivery->link();
    // std::function needs a copyable job; the work is shared by the one copy that runs.
    auto shared = std::make_shared<Work>(std::move(work));
    WorkerPool::shared().post(
        [shared, link](std::stop_token token) mutable {
            std::optional<Result<T>> result;
            try {
                if constexpr (std::is_void_v<T>) {
                    detail::call(*shared, token);
                    result.emplace();
                } else {
                    result.emplace(detail::call(*shared, token));
                }
            } catch (...) {
                result.emplace(std::current_exception());
            }
            shared.reset();  // what the work holds is released here, not with the delivery
            std::lock_guard lock(link->mutex);
            if (!link->target) return;  // the owner is gone
            auto* target = static_cast<Delivery*>(link->target);
            // A posted call to an object destroyed before it runs is discarded by Qt.
            QMetaObject::invokeMethod(
                target, [target, result = std::move(*result)]() mutable { target->deliver(std::move(result)); },
                Qt::QueuedConnection);
        },
        stop);
    return Job(stop);
}

}  // namespace background
