#include "platform/result.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

Error syscallError(std::string_view what, std::string_view path) {
  const int saved = errno;
  std::string text(what);
  text += ' ';
  text += path;
  return Error(std::move(text), std::strerror(saved));
}

std::string errorText(const Error& e) {
  return e.cause.empty() ? e.message : e.message + ": " + e.cause;
}

}  // namespace platform
