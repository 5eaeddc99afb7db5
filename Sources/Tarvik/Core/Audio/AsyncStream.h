#pragma once
// A stream of values from a producer thread to a consumer, unbounded: the producer yields and
// finishes (normally or with an error), the consumer takes values one by one in order and may stop
// early. A termination handler runs once, when the stream ends for either reason, outside any lock.

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

template <class Element> class AsyncThrowingStream {
    struct State {
        std::mutex mutex;
        std::condition_variable_any changed;
        std::deque<Element> buffer;
        bool finished = false;       // no more values will come
        std::exception_ptr error;    // handed to the consumer after the last value
        bool terminated = false;     // the handler has been started
        std::function<void()> onTermination;

        void terminate(std::unique_lock<std::mutex>& lock) {
            if (terminated) return;
            terminated = true;
            auto handler = std::move(onTermination);
            lock.unlock();
            if (handler) handler();
            lock.lock();
        }
    };

public:
    class Continuation {
    public:
        // Dropped once the consumer has stopped.
        void yield(Element value) const {
            std::lock_guard lock(state_->mutex);
            if (state_->finished || state_->terminated) return;
            state_->buffer.push_back(std::move(value));
            state_->changed.notify_all();
        }
        // Ends the stream after the values already yielded; with an error, the consumer receives it
        // once it has taken them. Later calls do nothing.
        void finish(std::exception_ptr error = nullptr) const {
            std::unique_lock lock(state_->mutex);
            if (state_->finished) return;
            state_->finished = true;
            state_->error = std::move(error);
            state_->changed.notify_all();
            state_->terminate(lock);
        }
        // Runs when the stream ends; at once when it has already ended.
        void setOnTermination(std::function<void()> handler) const {
            std::unique_lock lock(state_->mutex);
            state_->onTermination = std::move(handler);
            if (state_->finished && !state_->terminated) state_->terminate(lock);
        }

    private:
        friend class AsyncThrowingStream;
        explicit Continuation(std::shared_ptr<State> state) : state_(std::move(state)) {}
        std::shared_ptr<State> state_;
    };

    static std::pair<AsyncThrowingStream, Continuation> makeStream() {
        auto state = std::make_shared<State>();
        return {AsyncThrowingStream(state), Continuation(state)};
    }

    AsyncThrowingStream(AsyncThrowingStream&&) noexcept = default;
    AsyncThrowingStream& operator=(AsyncThrowingStream&&) = delete;
    // Stops the stream and waits for the producer thread it was given.
    ~AsyncThrowingStream() {
        if (!state_) return;
        cancel();
        if (producer_.joinable()) producer_.join();
    }

    // The thread that produces the values: joined when the stream is destroyed.
    void adoptProducer(std::thread producer) { producer_ = std::move(producer); }

    // The next value, waiting for it; none once the stream has ended or `stop` is requested (which also
    // stops the stream). An error the producer finished with is thrown after the last value.
    std::optional<Element> next(std::stop_token stop = {}) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, stop, [&] { return !state_->buffer.empty() || state_->finished || state_->terminated; });
        if (stop.stop_requested()) {
            state_->buffer.clear();
            state_->terminate(lock);
            return std::nullopt;
        }
        return take();
    }

    // The next value if one is there now, without waiting; at the end as next().
    std::optional<Element> tryNext() {
        std::lock_guard lock(state_->mutex);
        return take();
    }

    // The consumer stops: nothing more is delivered and the termination handler runs.
    void cancel() {
        std::unique_lock lock(state_->mutex);
        state_->buffer.clear();
        state_->terminate(lock);
        state_->changed.notify_all();
    }

private:
    explicit AsyncThrowingStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Under the lock.
    std::optional<Element> take() {
        if (!state_->buffer.empty()) {
            Element value = std::move(state_->buffer.front());
            state_->buffer.pop_front();
            return value;
        }
        if (state_->error) std::rethrow_exception(std::exchange(state_->error, nullptr));
        return std::nullopt;
    }
    std::shared_ptr<State> state_;
    std::thread producer_;
};
