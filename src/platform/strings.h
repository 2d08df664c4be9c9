#pragma once
// Small text helpers shared by the parsers of headers, environment values and
// command output. Prefix and suffix tests use std::string_view's
// starts_with/ends_with directly.

#include <algorithm>
#include <string_view>

namespace platform {

// ASCII letters compared without regard to case; other bytes as they are.
// Header names, scheme names and "urn:uuid:" prefixes are ASCII by rule, so
// the locale never takes part.
inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  constexpr auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

// The value of one hexadecimal digit, either case; -1 for any other byte.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Spaces, tabs and line ends: what program output and files put around a value.
inline constexpr std::string_view kBlanks = " \t\r\n";
// Spaces and tabs only: the optional white space around an HTTP field value
// or a list item.
inline constexpr std::string_view kSpacesAndTabs = " \t";

// `s` without the leading characters that are in `chars`.
inline std::string_view trimStart(std::string_view s, std::string_view chars = kBlanks) {
  const auto first = s.find_first_not_of(chars);
  return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

// `s` without the trailing characters that are in `chars`.
inline std::string_view trimEnd(std::string_view s, std::string_view chars = kBlanks) {
  const auto last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

// `s` without the characters of `chars` at either end; empty when it holds
// nothing else.
inline std::string_view trim(std::string_view s, std::string_view chars = kBlanks) {
  return trimEnd(trimStart(s, chars), chars);
}

}  // namespace platform
