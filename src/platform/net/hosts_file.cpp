#include "platform/net/hosts_file.h"

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <sstream>

#include "platform/strings.h"

namespace platform {

namespace {

// A hosts file is a few lines; anything larger than this is not one, and
// reading no further keeps a stray file from costing memory.
constexpr std::size_t kMaxHostsLine = 4096;
constexpr std::size_t kMaxHostsLines = 100000;

}  // namespace

std::vector<boost::asio::ip::address> hostsFileAddresses(const std::string& path,
                                                         std::string name) {
  std::vector<boost::asio::ip::address> found;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return found;
  std::ifstream in(path);
  std::string line;
  for (std::size_t count = 0; count < kMaxHostsLines && std::getline(in, line); ++count) {
    if (line.size() > kMaxHostsLine) continue;
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream words(line);
    std::string addressText;
    if (!(words >> addressText)) continue;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(addressText, ec);
    if (ec) continue;
    for (std::string alias; words >> alias;) {
      if (!alias.empty() && alias.back() == '.') alias.pop_back();
      if (!equalsIgnoreCase(alias, name)) continue;
      if (std::find(found.begin(), found.end(), address) == found.end()) found.push_back(address);
      break;
    }
  }
  return found;
}

}  // namespace platform
