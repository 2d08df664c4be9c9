#include "metrics/write_url.h"

#include <cctype>
#include <vector>

#include "platform/net/url.h"
#include "platform/strings.h"

namespace metrics {
namespace {

using platform::Error;

bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The length of the valid UTF-8 sequence at the start of `s`, 0 if none.
std::size_t utf8Length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  const unsigned lead = b(0);
  if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    const unsigned lo = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    const unsigned hi = lead == 0xED ? 0x9F : 0xBF;  // no surrogates
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    const unsigned lo = lead == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = lead == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Whether the parser took all that redactedUrl() hides as user information
// (no "@" at all, or the last one before the authority ends): then a quote
// in its error is a piece of the host or the path, never of the password.
bool userInfoSeenWhole(std::string_view url) {
  const auto at = url.rfind('@');
  if (at == std::string_view::npos) return true;
  const auto slashes = url.find("//");
  if (slashes == std::string_view::npos || slashes > at) return false;
  return url.find_first_of("/?#", slashes + 2) > at;
}

// A parse error's detail with its quoted part left out ("invalid port after
// host"): for a URL with user information the quote may be a piece of the
// password, cut off where the parser thought the host began.
std::string withoutQuote(const std::string& detail) {
  const auto open = detail.find('"');
  const auto close = detail.rfind('"');
  if (open == std::string::npos || close == open) return detail;
  std::string out = detail.substr(0, open);
  if (out.ends_with(' ')) out.pop_back();
  return out + detail.substr(close + 1);
}

// Percent-escapes decoded; a "%" without two hex digits is an error naming it.
platform::Result<std::string> unescape(std::string_view s) {
  std::size_t at = 0;
  auto out = platform::percentDecoded(s, &at);
  if (!out) return Error("invalid URL escape " + quotedText(s.substr(at, 3)));
  return std::move(*out);
}

bool validPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort[0] != ':') return false;
  for (char c : colonPort.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// What a host may hold besides letters, digits and percent-escapes.
bool validHostChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80 || isAlnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"%").find(c) != std::string_view::npos;
}

bool validUserinfoChar(char c) {
  if (static_cast<unsigned char>(c) >= 0x80) return false;
  if (isAlnum(c)) return true;
  return std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
}

struct ParsedUrl {
  std::string scheme;  // lower case
  std::string host;    // as written, port included
  std::optional<std::string> user;
  std::string password;
  std::string path;  // decoded
};

platform::Result<ParsedUrl> parseUrl(std::string_view raw) {
  ParsedUrl u;
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return Error("invalid control character in URL");
  }
  if (raw.starts_with(':')) return Error("missing protocol scheme");
  const platform::UrlParts parts = platform::splitUrl(raw);
  u.scheme = parts.scheme;
  for (char& ch : u.scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const std::string_view rest = parts.path;

  if (!parts.hasAuthority && !rest.starts_with('/')) {
    // "scheme:rest": nothing in it names a host or a path.
    if (!u.scheme.empty()) return u;
    const auto colon = rest.find(':');
    if (colon != std::string_view::npos && colon < std::min(rest.find('/'), rest.size()))
      return Error("first path segment in URL cannot contain colon");
  }

  if (parts.hasAuthority) {
    std::string_view authority = parts.hostPort;
    if (parts.userInfo) {
      const std::string_view info = *parts.userInfo;
      for (char c : info)
        if (!validUserinfoChar(c)) return Error("invalid userinfo");
      // A bad escape here is not quoted: it would be a piece of the password.
      const Error badEscape("invalid URL escape in user information");
      const auto colon = info.find(':');
      auto user = platform::percentDecoded(info.substr(0, std::min(colon, info.size())));
      if (!user) return badEscape;
      u.user = std::move(*user);
      if (colon != std::string_view::npos) {
        auto password = platform::percentDecoded(info.substr(colon + 1));
        if (!password) return badEscape;
        u.password = std::move(*password);
      }
    }
    std::string_view colonPort;
    if (authority.starts_with('[')) {
      const auto close = authority.rfind(']');
      if (close == std::string_view::npos) return Error("missing ']' in host");
      colonPort = authority.substr(close + 1);
    } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      colonPort = authority.substr(colon);
    }
    if (!validPort(colonPort))
      return Error("invalid port " + quotedText(colonPort) + " after host");
    for (std::size_t i = 0; i < authority.size(); ++i) {
      const char c = authority[i];
      if (!validHostChar(c))
        return Error("invalid character " + quotedText(std::string_view(&c, 1)) + " in host name");
      if (c == '%' &&
          (i + 2 >= authority.size() || !isHex(authority[i + 1]) || !isHex(authority[i + 2])))
        return Error("invalid URL escape " + quotedText(authority.substr(i, 3)));
    }
    u.host = std::string(authority);
  }

  auto path = unescape(rest);
  if (!path) return path.error();
  u.path = std::move(*path);
  return u;
}

// The shortest path naming the same place: no empty or "." elements, ".."
// taking out the element before it.
std::string cleanPath(std::string_view p) {
  const bool rooted = p.starts_with('/');
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i <= p.size()) {
    const auto slash = std::min(p.find('/', i), p.size());
    const std::string_view element = p.substr(i, slash - i);
    i = slash + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!kept.empty() && kept.back() != "..")
        kept.pop_back();
      else if (!rooted)
        kept.push_back(element);
      continue;
    }
    kept.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out.empty() ? "." : out;
}

// A decoded path made fit for a request line again: "?" and every byte that
// is neither unreserved nor a sub-delimiter are escaped, "/" stays.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : p) {
    if (isAlnum(c) || std::string_view("-_.~$&+,/:;=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string quotedText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      if (const std::size_t n = utf8Length(text.substr(i)); n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (b < 0x20 || b >= 0x7f) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

platform::Result<WriteTarget> writeTarget(std::string_view url, std::string_view database) {
  auto parsed = parseUrl(url);
  if (!parsed) {
    const std::string& detail = parsed.error().message;
    return Error("parse " + quotedText(platform::redactedUrl(url)) + ": " +
                 (userInfoSeenWhole(url) ? detail : withoutQuote(detail)));
  }
  const ParsedUrl& u = *parsed;

  WriteTarget t;
  t.user = u.user;
  t.password = u.password;
  const std::string query = "?db=" + std::string(database);
  if (u.scheme == "unix") {
    t.url = "http://127.0.0.1/write" + query;
    t.unixSocket = u.path;
    if (t.unixSocket.empty()) t.usable = Error("no socket path in the URL");
  } else if (u.scheme == "http" || u.scheme == "https") {
    const std::string joined = cleanPath(u.path.empty() ? "write" : u.path + "/write");
    t.url = u.scheme + "://" + u.host + (joined.starts_with('/') ? "" : "/") + escapePath(joined) +
            query;
    if (u.host.empty()) t.usable = Error("no host in the URL");
  } else {
    return Error("unsupported scheme " + quotedText(u.scheme));
  }
  return t;
}

}  // namespace metrics
