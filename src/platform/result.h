// Failures are values: an operation answers its value or an Error with a message and its causes.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ruze::platform {

struct Error {
    std::string message;              // e.g. "writing /home/op/.local/share/dorv-ruze/dorv-ruze.json"
    std::vector<std::string> causes;  // e.g. {"Permission denied"}

    // The message followed by each cause, separated by ": ".
    std::string full() const {
        std::string s = message;
        for (const auto& c : causes) {
            s += ": ";
            s += c;
        }
        return s;
    }
};

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

// For operations without a value: an empty optional-like status.
class Status {
public:
    Status() = default;
    Status(Error error) : failed_(true), error_(std::move(error)) {}
    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return error_; }

private:
    bool failed_ = false;
    Error error_;
};

}  // namespace ruze::platform
