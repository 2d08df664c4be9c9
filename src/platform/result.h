#pragma once
// Errors are values: an operation returns a Result<T> (a value or an Error) or
// a Status (nothing or an Error). Library exceptions are turned into Errors at
// the edge of the platform layer.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

struct Error {
  std::string message;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  const std::string& text() const { return message; }
  friend bool operator==(const Error&, const Error&) = default;
};

// An error or nothing; an empty Status means success.
using Status = std::optional<Error>;

// The error of a failed system call, with what was being done to which path
// and the system's own text. Reads errno, so call it right after the failure.
Error syscallError(std::string_view what, std::string_view path);

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<Error>(v_); }
  Status status() const { return ok() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform
