#pragma once
// A value or the error that stopped it (C++20 has no std::expected).

#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

template <class T> class Outcome {
public:
    static Outcome success(T value) { return Outcome(std::move(value)); }
    static Outcome failure(std::exception_ptr error) { return Outcome(std::move(error)); }

    bool isSuccess() const { return state_.index() == 0; }
    // The value; rethrows the error of a failure.
    const T& value() const {
        if (!isSuccess()) std::rethrow_exception(std::get<1>(state_));
        return std::get<0>(state_);
    }
    // The error of a failure, null for a success.
    std::exception_ptr error() const { return isSuccess() ? nullptr : std::get<1>(state_); }

private:
    explicit Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    explicit Outcome(std::exception_ptr error) : state_(std::in_place_index<1>, std::move(error)) {}
    std::variant<T, std::exception_ptr> state_;
};

// Each success as its value and each failure as none, in the same order.
template <class T> std::vector<std::optional<T>> toOptionalArrays(const std::vector<Outcome<T>>& outcomes) {
    std::vector<std::optional<T>> out;
    out.reserve(outcomes.size());
    for (const auto& o : outcomes) out.push_back(o.isSuccess() ? std::optional<T>(o.value()) : std::nullopt);
    return out;
}
