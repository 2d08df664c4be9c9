#include "metro/collect.h"

namespace metro {

const std::vector<std::string>& validMetrics() {
  static const std::vector<std::string> names{"cpu", "disk", "diskio", "mem", "net", "swap"};
  return names;
}

// The modules are not read yet: a run has no points and no error.
Collected Get() { return {}; }

}  // namespace metro
