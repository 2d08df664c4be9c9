#pragma once
// The parts of an http or https URL that the HTTP client needs, and the
// resolution of a redirect's Location against the URL that answered.
//
// Deliberately narrow: URLs come from the configuration and from the
// server, and whatever they hold is written into a request line and a Host
// header, so anything unusual is refused rather than interpreted.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

struct HttpUrl {
  std::string scheme;  // lower case; any scheme is parsed, the caller decides
  std::string host;    // lower case, without the brackets of an IPv6 literal
  std::string port;    // as written, else the scheme's default ("" if none)
  // Host and port as the Host header carries them: the host as written
  // (brackets kept), the port only when written and not the default.
  std::string hostField;
  std::string target;  // path and query, "/" at least; the fragment is dropped
  // User information, percent-decoded; only when the URL has some.
  std::optional<std::string> user;
  std::string password;
};

// A URL without "://" is read as "http://" followed by it, as command-line
// HTTP tools read "host/path". Refused: control characters and spaces
// anywhere, an empty or malformed host, a bad port.
Result<HttpUrl> parseHttpUrl(std::string_view url);

// `location` read relative to `base` (RFC 3986 section 5.2). Bytes a URL may
// not hold (spaces, controls, non-ASCII) are percent-encoded first, as
// servers write such Locations more often than they should.
Result<std::string> resolveHttpReference(const std::string& base, std::string_view location);

// "scheme://hostField" followed by the target: the absolute form a proxy
// gets.
std::string absoluteForm(const HttpUrl& url);

}  // namespace platform
