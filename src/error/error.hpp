// ErrorChain and Result: the error value of every fallible operation.
//
// An ErrorChain is a message with an ordered list of causes, outermost first.
// The outer message is the text meant for the user; the causes are the
// technical reasons. Only a command's wrapper turns it into one text
// (error_text in lib/commands.hpp).
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vtr {

class ErrorChain {
public:
    ErrorChain() = default;
    explicit ErrorChain(std::string message) : message_(std::move(message)) {}

    const std::string& message() const { return message_; }
    // Causes from the outermost to the innermost.
    const std::vector<std::string>& causes() const { return causes_; }

    // Wraps this error: `outer` becomes the message, the old message the first cause.
    ErrorChain context(std::string outer) && {
        causes_.insert(causes_.begin(), std::move(message_));
        message_ = std::move(outer);
        return std::move(*this);
    }
    ErrorChain context(std::string outer) const& {
        ErrorChain copy = *this;
        return std::move(copy).context(std::move(outer));
    }
    // Adds an innermost cause.
    ErrorChain caused_by(std::string cause) && {
        causes_.push_back(std::move(cause));
        return std::move(*this);
    }

    // The message followed by ": " and each cause in turn.
    std::string text() const {
        std::string out = message_;
        for (const auto& c : causes_) {
            out += ": ";
            out += c;
        }
        return out;
    }

    bool operator==(const ErrorChain&) const = default;

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// A value or an ErrorChain.
template <typename T>
class [[nodiscard]] Result {
public:
    // An empty error; exists for plumbing that needs a default (futures).
    Result() : v_(std::in_place_index<1>) {}
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(ErrorChain error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    ErrorChain& error() & { return std::get<1>(v_); }
    const ErrorChain& error() const& { return std::get<1>(v_); }
    ErrorChain&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, ErrorChain> v_;
};

struct Unit {
    bool operator==(const Unit&) const = default;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Unit) {}
    Result(ErrorChain error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    ErrorChain& error() & { return error_; }
    const ErrorChain& error() const& { return error_; }
    ErrorChain&& error() && { return std::move(error_); }

private:
    ErrorChain error_;
    bool failed_ = false;
};

inline Result<void> success() { return {}; }

}  // namespace vtr
