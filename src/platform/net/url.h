#pragma once
// The one reader of URLs. It splits text by the generic syntax
//
//   [scheme ":"] ["//" authority] path ["?" query] ["#" fragment]
//
// and leaves each user (the HTTP client, the WebSocket client, the metrics
// write URL) to decide what it accepts of the pieces, since each refuses
// different things with its own words. Also the one way a URL with
// credentials in it is shown in an error.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct UrlParts {
  std::string scheme;  // as written, without its ":"; empty when there is none
  // Set when "//" follows the scheme. Without a scheme there is no
  // authority: "//x/y" is all path.
  bool hasAuthority = false;
  // Before the authority's last "@", raw; unset when it has none. The last
  // "@": a password may hold a raw one.
  std::optional<std::string> userInfo;
  std::string hostPort;  // the authority after the user information, raw
  std::string path;      // raw
  std::string query;     // with its "?", or empty
};

// Any text splits; the fragment is dropped. A scheme is a letter, then
// letters, digits, "+", "-" or ".", then ":".
UrlParts splitUrl(std::string_view url);

// The length of the scheme at the start of `url` (before its ":"), if any.
std::optional<std::size_t> urlSchemeLength(std::string_view url);

// `s` with its %XX escapes decoded; nothing when an escape is not "%" and
// two hex digits, with `badAt` (when given) set to where it starts.
std::optional<std::string> percentDecoded(std::string_view s, std::size_t* badAt = nullptr);

// The URL as an error or a log line may show it: everything between "//"
// and the last "@" becomes "***" (user name and password both: a password
// holding a raw "/", "?", "#" or "@" ends the user information early for a
// reader, so no narrower rule can tell where it stops). A URL with an "@"
// but no "//" before it shows only its scheme.
std::string redactedUrl(std::string_view url);

}  // namespace platform
