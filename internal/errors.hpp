#pragma once
// The error value: a message and, where a layer added context, the cause below it.

#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tamrix {

/// The system's reason for errno `err` as messages carry it: in lower case ("no such file or
/// directory") and the same in every locale.
inline std::string errnoReason(int err) {
  const char* text = strerrordesc_np(err);
  std::string s = text ? text : "unknown error " + std::to_string(err);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

/// An error, or none. Functions return it by value; an empty Error means success.
class [[nodiscard]] Error {
 public:
  /// No error.
  Error() = default;
  /// A root error with its whole message.
  explicit Error(std::string message) : set_(true), message_(std::move(message)) {}

  /// "prefix: " followed by the cause's message, keeping the cause attached.
  static Error Wrap(std::string_view prefix, Error cause) {
    Error e(std::string(prefix) + ": " + cause.message_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  /// True when this holds an error.
  explicit operator bool() const { return set_; }
  /// The whole message (empty when there is no error).
  const std::string& message() const { return message_; }
  /// The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }

 private:
  bool set_ = false;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

/// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }
  Error take_error() { return std::move(error_); }

  // Reaching for the value of an error is a bug in the caller: it stops the program with the
  // error's message rather than read a value that is not there.
  T& value() & { return checked(); }
  const T& value() const& { return checked(); }
  T&& value() && { return std::move(checked()); }
  T* operator->() { return &checked(); }
  const T* operator->() const { return &checked(); }
  T& operator*() & { return checked(); }
  const T& operator*() const& { return checked(); }

 private:
  T& checked() {
    if (!value_) noValue();
    return *value_;
  }
  const T& checked() const {
    if (!value_) noValue();
    return *value_;
  }
  [[noreturn]] void noValue() const {
    std::fprintf(stderr, "tamrix: internal error: value of a failed result taken (error: %s)\n",
                 error_.message().c_str());
    std::abort();
  }

  std::optional<T> value_;
  Error error_;
};

}  // namespace tamrix
