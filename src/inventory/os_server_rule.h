#pragma once
// The last word on whether the host is a server, applied once a collection
// has run all its steps.

#include <string_view>

namespace inventory {

// A version naming neither "workstation" nor "desktop" (any letter case)
// makes the host a server.
bool versionIsServer(std::string_view osVersion);

// When versionIsServer(osVersion): sets `isServer` to true. Otherwise leaves
// it as the os-release scan decided.
void applyServerRule(std::string_view osVersion, bool& isServer);

}  // namespace inventory
