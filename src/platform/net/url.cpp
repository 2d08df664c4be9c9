/*
 * Cuts URL text into raw pieces, decodes percent escapes and masks credentials for display.
 * Splitting works from the left: the fragment goes first, then the scheme check decides whether an
 * authority is looked for, and what remains is path and query. Masking searches the whole text
 * itself instead of using the split pieces.
 */
#include "platform/net/url.h"

#include <cctype>

#include "platform/strings.h"

namespace platform {

std::optional<std::size_t> urlSchemeLength(std::string_view s) {
  // The cast matters: isalpha is undefined for a negative char, which a non-ASCII byte can be.
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ':') return i;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

UrlParts splitUrl(std::string_view url) {
  UrlParts p;
  std::string_view rest = url.substr(0, url.find('#'));
  if (const auto end = urlSchemeLength(rest)) {
    p.scheme = std::string(rest.substr(0, *end));
    rest.remove_prefix(*end + 1);
    if (rest.starts_with("//")) {
      p.hasAuthority = true;
      rest.remove_prefix(2);
      const auto authEnd = rest.find_first_of("/?");
      std::string_view authority = rest.substr(0, authEnd);
      rest = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
      if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        p.userInfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
      }
      p.hostPort = std::string(authority);
    }
  }
  const auto q = rest.find('?');
  p.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) p.query = std::string(rest.substr(q));
  return p;
}

std::optional<std::string> percentDecoded(std::string_view s, std::size_t* badAt) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" fails with badAt 0.
    const int hi = i + 2 < s.size() ? hexDigitValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (badAt != nullptr) *badAt = i;
      return std::nullopt;
    }
    out += static_cast<char>(hi * 16 + lo);
    // Decoded output is not scanned again, so "%2541" gives "%41", not "A".
    i += 2;
  }
  return out;
}

std::string redactedUrl(std::string_view url) {
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const auto slashes = url.find("//");
  if (slashes != std::string_view::npos && slashes < at)
    return std::string(url.substr(0, slashes + 2)) + "***" + std::string(url.substr(at));
  const auto colon = url.find(':');
  return colon == std::string_view::npos ? "***" : std::string(url.substr(0, colon + 1)) + "***";
}

}  // namespace platform
