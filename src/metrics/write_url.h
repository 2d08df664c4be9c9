#pragma once
// Where a write request goes, read from the configured metrics URL.
//
// The URL is read by the usual generic rules (scheme ":" ["//" authority]
// path ["?" query] ["#" fragment]) and then:
//  - http and https: "write" is joined to the path as one more element
//    (the path is then cleaned: an empty path or "/" gives "/write",
//    "/influx/" gives "/influx/write"), and the query is replaced by
//    "db=" and the database;
//  - unix: the path names a Unix-domain socket, and the request is plain
//    HTTP for "/write" with the same query and the host 127.0.0.1;
//  - user information before the host becomes basic authentication instead
//    of staying in the URL;
//  - any other scheme is refused.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace metrics {

struct WriteTarget {
  std::string url;                  // what the request names, without user information
  std::string unixSocket;           // the socket's path for "unix", empty otherwise
  std::optional<std::string> user;  // set when the URL carries user information
  std::string password;
  // Whether a request can be made although the URL was read: not with an
  // http(s) URL without a host or a unix URL without a path. An error then
  // rather than a failed read, as the URL parses and a request is what fails.
  platform::Status usable;
};

// Errors: the URL cannot be read ("parse \"...\": ..." with a password in it
// hidden), or its scheme is not one of the three ("unsupported scheme
// \"ftp\"").
platform::Result<WriteTarget> writeTarget(std::string_view url, std::string_view database);

// `text` between double quotes, with quotes, backslashes, control bytes and
// invalid UTF-8 escaped, so an error shows exactly what was read.
std::string quotedText(std::string_view text);

}  // namespace metrics
