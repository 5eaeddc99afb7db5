#pragma once

#include <exception>
#include <functional>
#include <string>

// The text of what the operation throws; empty when it does not throw.
inline std::string failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}
