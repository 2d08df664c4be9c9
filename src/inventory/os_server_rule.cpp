#include "inventory/os_server_rule.h"

#include "inventory/os_text.h"

namespace inventory {

bool versionIsServer(std::string_view osVersion) {
  return !containsLower(osVersion, "workstation") && !containsLower(osVersion, "desktop");
}

void applyServerRule(std::string_view osVersion, bool& isServer) {
  if (versionIsServer(osVersion)) isServer = true;
}

}  // namespace inventory
