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
  text += ": ";
  text += std::strerror(saved);
  return Error(std::move(text));
}

}  // namespace platform
