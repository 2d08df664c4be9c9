#pragma once
// Errors are values. An operation that can fail returns
//  - Result<T>: a value or an Error, or
//  - Status: nothing or an Error.
// Both read the same way: ok() is true on success, error() is the Error
// otherwise. A Result also tests true when it holds a value; a Status does
// not convert to bool at all, as "if (status)" reads like success to some and
// like failure to others. Both are [[nodiscard]]: a result that really does not
// matter is dropped with a (void) cast and a comment saying why. Library
// exceptions are turned into Errors at the edge of the platform layer.
//
//   platform::Status save(const std::string& path) {
//     if (auto st = platform::writeFileAtomic(path, text()); !st.ok()) {
//       return platform::Error("cannot save settings", st.error().message);
//     }
//     return {};
//   }
//
// An Error's message is the text shown to people and pinned by tests. Its
// cause, when there is one, is the lower-level reason a fixed message would
// otherwise hide (the errno text of a failed write, say); it is kept for
// debug logs and tests and never added to the message by the types here.
//
// Asking a success for its error (error(), or -> on a Status) is a fault of
// the caller, not of the input: both types throw std::logic_error then, the
// same way in every build, rather than read an empty slot.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

struct Error {
  std::string message;
  std::string cause;  // empty when the message says it all
  // The server refused the credentials the call carried (HTTP 401): not a
  // failure to report like the others, as the caller acts on it differently.
  bool unauthorized = false;

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(std::string text, std::string why) : message(std::move(text)), cause(std::move(why)) {}
  friend bool operator==(const Error&, const Error&) = default;
};

namespace detail {
[[noreturn]] inline void throwNoError() { throw std::logic_error("error() asked of a success"); }
}  // namespace detail

// Success, or the Error that stopped the operation.
class [[nodiscard]] Status {
 public:
  Status() = default;                                // success
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  // Only when !ok(); throws std::logic_error on success.
  const Error& error() const& {
    if (!error_) detail::throwNoError();
    return *error_;
  }
  Error&& error() && {
    if (!error_) detail::throwNoError();
    return std::move(*error_);
  }
  const Error* operator->() const { return &error(); }

  friend bool operator==(const Status&, const Status&) = default;

 private:
  std::optional<Error> error_;
};

// The error of a failed system call: the message says what was being done to
// which path ("open /x"), the cause is the system's own text. Reads errno, so
// call it right after the failure.
Error syscallError(std::string_view what, std::string_view path);

// The message and, after ": ", the cause when there is one: for a person
// reading a console line or an error wrapped in another's cause, who needs
// the reason along with the fixed text.
std::string errorText(const Error& e);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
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

  // Only when !ok(); throws std::logic_error on success.
  const Error& error() const {
    const Error* e = std::get_if<Error>(&v_);
    if (e == nullptr) detail::throwNoError();
    return *e;
  }
  Status status() const { return ok() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform
