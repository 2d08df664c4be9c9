#include "platform/service/line_logger.h"

#include <unistd.h>

#include "platform/fd.h"
#include "platform/local_time.h"
#include "platform/log_secrets.h"

namespace platform {

std::string lineLogPrefix(std::time_t when) { return localTimeText(when, "%Y/%m/%d %H:%M:%S "); }

void logLine(const std::string& text) {
  std::string line = lineLogPrefix(std::time(nullptr)) + maskSecrets(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line keeps lines from several threads whole. A log line
  // that cannot be written has nowhere else to go.
  (void)writeAll(STDERR_FILENO, line, "standard error");
}

}  // namespace platform
