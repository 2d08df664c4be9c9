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

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace platform {

struct Error {
  std::string message;
  std::string cause;  // empty when the message says it all

  Error() = default;
  explicit Error(std::string text) : message(std::move(text)) {}
  Error(std::string text, std::string why) : message(std::move(text)), cause(std::move(why)) {}
  friend bool operator==(const Error&, const Error&) = default;
};

// Success, or the Error that stopped the operation.
class [[nodiscard]] Status {
 public:
  Status() = default;                                // success
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  // Only when !ok().
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }
  const Error* operator->() const { return &*error_; }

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

  const Error& error() const { return std::get<Error>(v_); }
  Status status() const { return ok() ? Status{} : Status{error()}; }

 private:
  std::variant<T, Error> v_;
};

}  // namespace platform
