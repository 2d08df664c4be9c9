#include "update/fix_service_install.h"

#include <cstdio>

#include "platform/fs/atomic_file.h"
#include "platform/fs/read_file.h"
#include "platform/host/process.h"
#include "platform/result.h"
#include "platform/text_form.h"

namespace update {
namespace {

void printLine(const std::string& text) {
  const std::string line = platform::consoleLine(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void FixServiceInstall(const std::string& name, const std::string& unitDir) {
  const std::string path = unitDir + "/" + name + ".service";
  auto text = platform::readWholeFile(path);
  if (!text) {
    printLine(platform::errorText(text.error()));
    return;
  }

  // Replace the first line holding the marker; every other byte, the final
  // newline included, stays as it was.
  std::string unit = *text;
  const auto marker = unit.find("WorkingDirectory=temp");
  if (marker != std::string::npos) {
    const auto lineStart = unit.rfind('\n', marker);
    const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
    auto to = unit.find('\n', marker);
    if (to == std::string::npos) to = unit.size();
    unit.replace(from, to - from, "KillMode=process");
  }

  // Replaced atomically and only when something changed: a unit truncated by
  // a full disk or a crash half-way would no longer start the service.
  if (unit != *text) {
    if (auto err = platform::writeFileAtomic(path, unit); !err.ok())
      printLine(platform::errorText(err.error()));
  }
  platform::runCombined("systemctl", {"daemon-reload"});
}

}  // namespace update
