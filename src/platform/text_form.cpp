#include "platform/text_form.h"

#include <charconv>

namespace platform {

std::string toText(double v) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

std::string toText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  return out + "]";
}

namespace detail {

std::string formatWith(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char verb = format[i + 1];
      if (verb == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (verb == 'v' || verb == 's' || verb == 'd') {
        out += next < values.size() ? values[next] : "%!" + std::string(1, verb) + "(MISSING)";
        ++next;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace detail

std::string maskToken(std::string_view token) {
  if (token.size() > 8) return "****" + std::string(token.substr(token.size() - 4));
  return "****";
}

}  // namespace platform
