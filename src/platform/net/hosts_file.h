#pragma once
// The static table of host names (/etc/hosts), read as the C library reads
// it: one address per line followed by its names, '#' to the end of a line
// a comment, names compared without regard to case.

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

namespace platform {

// Every address the file at `path` gives `name` (a trailing dot ignored), in
// the file's order, each once. None when the file is missing or unreadable.
std::vector<boost::asio::ip::address> hostsFileAddresses(const std::string& path, std::string name);

}  // namespace platform
