/*
 * Splits a URL given as text into the fields an HTTP request needs, and resolves a redirect's
 * Location against the URL that sent it. Parsing is strict and reports the first problem as an
 * Error, while a Location is first percent-encoded, so that a space or control character inside it
 * does not fail a later parse. Both paths take their pieces from splitUrl, and the query piece
 * still carries its "?", so it is appended as it stands. Nothing here restricts the scheme to http
 * or https; that is left to the caller. The functions share no state.
 */
#include "platform/net/http_url.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/net/url.h"
#include "platform/strings.h"

namespace platform {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
// char may hold.
std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isUrlControl(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// An unknown scheme gives "", so its port stays empty when none is written, and a written one
// always stays in hostField.
std::string_view defaultPort(std::string_view scheme) {
  if (scheme == "http") return "80";
  if (scheme == "https") return "443";
  return "";
}

bool validHostChar(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '%';
}

// Checks characters only, not the address's structure. "%" is not among them, so an address with a
// zone is refused.
bool validIpv6Char(unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; }

// Removes "." and ".." segments (RFC 3986 section 5.2.4).
std::string withoutDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  const bool absolute = path.starts_with('/');
  std::size_t pos = absolute ? 1 : 0;
  bool trailingSlash = false;
  // "<=" lets a path ending in "/" yield one last empty segment, which keeps that slash: "/a/"
  // gives "a" and "", joined again as "/a/".
  while (pos <= path.size()) {
    const auto slash = path.find('/', pos);
    const std::string_view seg =
        path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // Reset for each segment, so only a final "." or ".." leaves a slash behind: "/a/b/.." becomes
    // "/a/", but "/a/../c" becomes "/c".
    trailingSlash = false;
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so a path cannot climb above its root.
      if (!kept.empty()) kept.pop_back();
      trailingSlash = true;
    } else if (seg == ".") {
      trailingSlash = true;
    } else {
      kept.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  if (trailingSlash && !out.ends_with('/')) out += '/';
  return out;
}

// Leaves "%" alone, so what is already encoded is not encoded twice. Bytes are taken singly: a
// UTF-8 "é" becomes "%C3%A9".
std::string percentEncodedUnsafe(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUrlControl(c) || c >= 0x80) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// The pieces of an absolute URL (one with a scheme and an authority).
std::optional<UrlParts> absoluteParts(std::string_view url) {
  UrlParts p = splitUrl(url);
  if (!p.hasAuthority) return std::nullopt;
  return p;
}

std::string authorityOf(const UrlParts& p) {
  return p.userInfo ? *p.userInfo + "@" + p.hostPort : p.hostPort;
}

}  // namespace

Result<HttpUrl> parseHttpUrl(std::string_view text) {
  if (text.empty()) return Error("empty URL");
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return isUrlControl(static_cast<unsigned char>(c)); }))
    return Error("control character or space in the URL");
  // Declared outside the block because `text` becomes a view into it.
  std::string withScheme;
  if (text.find("://") == std::string_view::npos) {
    withScheme = "http://" + std::string(text);
    text = withScheme;
  }
  const auto pieces = absoluteParts(text);
  if (!pieces) return Error("malformed scheme");
  HttpUrl out;
  out.scheme = lowerCase(pieces->scheme);
  const std::string_view authority = pieces->hostPort;
  if (pieces->userInfo) {
    const std::string_view info = *pieces->userInfo;
    // Split at the first colon and before decoding, so a password may hold colons and a user name
    // may hold one written as "%3A".
    const auto colon = info.find(':');
    auto user = percentDecoded(info.substr(0, colon));
    if (!user) return Error("bad user information");
    out.user = std::move(*user);
    if (colon != std::string_view::npos) {
      auto password = percentDecoded(info.substr(colon + 1));
      if (!password) return Error("bad user information");
      out.password = std::move(*password);
    }
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Error("unclosed [ in the host");
    // For "[::1]:8080", `close` is 4: the host is the 3 characters after the bracket, and ":8080"
    // is left for the port.
    host = authority.substr(1, close - 1);
    if (host.empty() || !std::all_of(host.begin(), host.end(), [](char c) {
          return validIpv6Char(static_cast<unsigned char>(c));
        }))
      return Error("bad IPv6 address");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error("junk after the IPv6 address");
      port = after.substr(1);
    }
    out.hostField = "[" + lowerCase(host) + "]";
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return Error("no host");
    if (!std::all_of(host.begin(), host.end(),
                     [](char c) { return validHostChar(static_cast<unsigned char>(c)); }))
      return Error("bad host name");
    // Keeps the letter case as written, while `host` below is lowered for comparing.
    out.hostField = std::string(host);
  }
  out.host = lowerCase(host);
  // The order matters: std::stoul runs only on one to five digits, so it cannot throw. An empty
  // port, as in "host:", passes and takes the scheme's default.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535) ||
      (!port.empty() && std::stoul(std::string(port)) == 0))
    return Error("bad port");
  // Leading zeros say nothing: "080" is port 80.
  if (!port.empty()) {
    out.port = std::to_string(std::stoul(std::string(port)));
    if (out.port != defaultPort(out.scheme)) out.hostField += ":" + out.port;
  } else {
    out.port = std::string(defaultPort(out.scheme));
  }
  out.target = pieces->path.empty() ? "/" : pieces->path;
  out.target += pieces->query;
  return out;
}

// Leaves out user name and password, since hostField never contains them.
std::string absoluteForm(const HttpUrl& url) {
  return url.scheme + "://" + url.hostField + url.target;
}

Result<std::string> resolveHttpReference(const std::string& base, std::string_view location) {
  // Trimmed before encoding, or the surrounding blanks would become "%20" and part of the URL.
  const std::string ref = percentEncodedUnsafe(trim(location, kSpacesAndTabs));
  if (urlSchemeLength(ref)) {
    // Absolute already. Anything but a "scheme://" URL stays as it is for
    // the caller to refuse by its scheme.
    if (auto p = absoluteParts(ref))
      return p->scheme + "://" + authorityOf(*p) + withoutDotSegments(p->path) + p->query;
    return ref;
  }
  const auto b = absoluteParts(base);
  if (!b) return Error("bad redirect base");
  const std::string root = b->scheme + "://";
  std::string_view r = ref;
  r = r.substr(0, r.find('#'));
  if (r.starts_with("//")) return b->scheme + ":" + std::string(r);
  if (r.empty()) return root + authorityOf(*b) + b->path + b->query;
  if (r.starts_with('?')) return root + authorityOf(*b) + b->path + std::string(r);
  // The query is cut off first, so that slashes and dots inside it are not taken for path
  // segments.
  const auto q = r.find('?');
  const std::string_view path = r.substr(0, q);
  const std::string query = q == std::string_view::npos ? "" : std::string(r.substr(q));
  if (path.starts_with('/')) return root + authorityOf(*b) + withoutDotSegments(path) + query;
  // The base's path up to its last slash: with base path "/a/b", "../c" is joined as "/a/../c" and
  // ends as "/c".
  const std::string dir = b->path.empty() ? "/" : b->path.substr(0, b->path.rfind('/') + 1);
  return root + authorityOf(*b) + withoutDotSegments(dir + std::string(path)) + query;
}

}  // namespace platform
