#include "testkit/proc_watch.h"

#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

namespace testkit {

namespace fs = std::filesystem;

namespace {

int entries(const fs::path& dir, bool& ok) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  if (ec) ok = false;
  return n;
}

}  // namespace

std::optional<ProcCounts> procCounts(pid_t pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  ProcCounts c;
  bool ok = true;
  c.threads = entries(proc / "task", ok);
  c.fds = entries(proc / "fd", ok);
  std::ifstream status(proc / "status");
  std::string line;
  bool zombie = false;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) c.rssKiB = std::stol(line.substr(6));
    if (line.starts_with("State:") && line.find('Z') != std::string::npos) zombie = true;
  }
  if (!ok || zombie || c.threads == 0) return std::nullopt;
  return c;
}

std::optional<ProcCounts> settledCounts(pid_t pid, std::chrono::milliseconds limit, int samples,
                                        std::chrono::milliseconds gap) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::optional<ProcCounts> last;
  int same = 0;
  while (std::chrono::steady_clock::now() < end) {
    const auto now = procCounts(pid);
    if (!now) return std::nullopt;
    if (last && now->threads == last->threads && now->fds == last->fds) {
      if (++same + 1 >= samples) return now;
    } else {
      same = 0;
    }
    last = now;
    std::this_thread::sleep_for(gap);
  }
  return std::nullopt;
}

std::string describe(const ProcCounts& c) {
  return std::to_string(c.threads) + " threads, " + std::to_string(c.fds) + " descriptors, " +
         std::to_string(c.rssKiB / 1024) + " MiB resident";
}

bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string field, comm, state;
  stat >> field >> comm >> state;
  return !stat || state == "Z";
}

}  // namespace testkit
