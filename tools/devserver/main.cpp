// tarvelo-devserver: the local management API on loopback.
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/dev_server.h"

namespace {

constexpr const char* kUsage =
    "usage: tarvelo-devserver [--token-file PATH] [--listen 127.0.0.1:PORT] [--version TEXT]\n"
    "                         [--update-url URL] [--serve-exe PATH] [--health 200|500|401]\n"
    "  The token agents must send in X-Tarvelo-Token is the first line of --token-file or\n"
    "  else the environment variable TARVELO_DEVSERVER_TOKEN; never a command-line\n"
    "  argument, which every local user can read.\n"
    "  --listen      loopback address and port to serve on (default 127.0.0.1:0, any free port)\n"
    "  --token-file  a file whose first line is the token\n"
    "  --version     the version answered by GET /rmm/update (default v1.6.1)\n"
    "  --update-url  the download URL answered by GET /rmm/update (default: the served\n"
    "                executable's, when there is one)\n"
    "  --serve-exe   an executable to offer: served at /dev/download/, its SHA-256 in the\n"
    "                \"sha256\" of GET /rmm/update\n"
    "  --health      what GET /rmm/health answers at first (default 200; PUT /dev/health\n"
    "                changes it while running)\n";

int usageError(const std::string& message) {
  std::cerr << "tarvelo-devserver: " << message << "\n" << kUsage;
  return 2;
}

// "127.0.0.1:8080", "[::1]:0".
bool parseListen(std::string_view text, devserver::Options& options) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (host.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return false;
  options.host = std::string(host);
  options.port = static_cast<uint16_t>(value);
  return true;
}

constexpr const char* kTokenVariable = "TARVELO_DEVSERVER_TOKEN";

// The first line of `path`, without its line end; nullopt when unreadable.
std::optional<std::string> firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  devserver::Options options;
  std::optional<std::string> tokenFile;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return usageError("missing value or unknown option: " + std::string(arg));
    const std::string value = argv[++i];
    if (arg == "--listen") {
      if (!parseListen(value, options)) return usageError("bad --listen value: " + value);
    } else if (arg == "--token") {
      // Whoever holds the token runs commands as root on a connected agent,
      // and /proc shows every process's command line to every user.
      return usageError(
          "--token is not accepted (the command line is readable by every local "
          "user): set " +
          std::string(kTokenVariable) + " or use --token-file");
    } else if (arg == "--token-file") {
      tokenFile = value;
    } else if (arg == "--version") {
      options.version = value;
    } else if (arg == "--update-url") {
      options.updateUrl = value;
    } else if (arg == "--serve-exe") {
      options.serveExe = value;
    } else if (arg == "--health") {
      int status = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), status);
      if (ec != std::errc() || end != value.data() + value.size() ||
          !devserver::validHealthStatus(status))
        return usageError("bad --health value: " + value);
      options.healthStatus = status;
    } else {
      return usageError("unknown option: " + std::string(arg));
    }
  }
  if (tokenFile) {
    auto token = firstLine(*tokenFile);
    if (!token) return usageError("cannot read the token file " + *tokenFile);
    options.token = std::move(*token);
  } else if (const char* fromEnv = std::getenv(kTokenVariable); fromEnv != nullptr) {
    options.token = fromEnv;
  }
  if (options.token.empty())
    return usageError("no token: set " + std::string(kTokenVariable) + " or use --token-file");
  return devserver::serveUntilSignal(options);
}
