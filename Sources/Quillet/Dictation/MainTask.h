#pragma once
// A coroutine that runs on the main thread and suspends while work goes on elsewhere, so the finish of a
// recording and the pipeline read as one sequence of steps. Whatever resumes it must do so on the main
// thread (Later below makes sure of that).
//
//   MainTask run() { auto text = co_await Later<std::string>(...); ... }
//   MainTask t = run(); t.start();           // top level: runs until its first suspension
//   co_await run();                          // nested: the caller goes on when it ends, errors rethrown
//
// Destroying a MainTask destroys its coroutine wherever it is suspended (and the tasks it awaits).

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

class MainTask {
public:
    struct promise_type {
        std::coroutine_handle<> continuation;
        std::exception_ptr error;

        MainTask get_return_object() { return MainTask(Handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        auto final_suspend() noexcept {
            struct Final {
                bool await_ready() noexcept { return false; }
                std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
                    if (auto next = h.promise().continuation) return next;
                    return std::noop_coroutine();
                }
                void await_resume() noexcept {}
            };
            return Final{};
        }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { error = std::current_exception(); }
    };
    using Handle = std::coroutine_handle<promise_type>;

    MainTask(MainTask&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    MainTask& operator=(MainTask&& other) noexcept {
        if (this != &other) {
            if (h_) h_.destroy();
            h_ = std::exchange(other.h_, {});
        }
        return *this;
    }
    MainTask(const MainTask&) = delete;
    MainTask& operator=(const MainTask&) = delete;
    ~MainTask() {
        if (h_) h_.destroy();
    }

    // Runs a top-level task until it first suspends. An error it ends with is dropped.
    void start() { h_.resume(); }
    bool done() const { return !h_ || h_.done(); }

    bool await_ready() const noexcept { return done(); }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> caller) noexcept {
        h_.promise().continuation = caller;
        return h_;
    }
    void await_resume() const {
        if (h_ && h_.promise().error) std::rethrow_exception(h_.promise().error);
    }

private:
    explicit MainTask(Handle h) : h_(h) {}
    Handle h_;
};

// An awaitable for a result that arrives later on the main thread. `arrange` receives a function to call,
// once, with the value or the error; it must call it on the main thread (a queued call), never from
// inside `arrange` itself. When it never calls it (its owner went away), the coroutine stays suspended
// until its task is destroyed.
template <class T>
class Later {
public:
    struct Nothing {};
    using Value = std::conditional_t<std::is_void_v<T>, Nothing, T>;
    using Outcome = std::variant<std::monostate, Value, std::exception_ptr>;  // monostate: not yet
    using Deliver = std::function<void(Outcome)>;

    explicit Later(std::function<void(Deliver)> arrange) : arrange_(std::move(arrange)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        arrange_([h, out = out_](Outcome outcome) {
            *out = std::move(outcome);
            h.resume();
        });
    }
    T await_resume() {
        if (auto* error = std::get_if<std::exception_ptr>(out_.get())) std::rethrow_exception(*error);
        if constexpr (!std::is_void_v<T>) return std::move(std::get<Value>(*out_));
    }

private:
    std::function<void(Deliver)> arrange_;
    std::shared_ptr<Outcome> out_ = std::make_shared<Outcome>();
};
