#pragma once
// The plain line logger of command-line work: each entry is one line on
// standard error prefixed with the local date and time,
// "2024/05/17 14:03:09 text", with the registered secrets masked
// (platform/log_secrets.h). Safe from any thread: a line is one write.

#include <ctime>
#include <string>

namespace platform {

void logLine(const std::string& text);

// "YYYY/MM/DD HH:MM:SS " for `when` in local time.
std::string lineLogPrefix(std::time_t when);

}  // namespace platform
