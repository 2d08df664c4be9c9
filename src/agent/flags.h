#pragma once
// The command line: one optional command word ("install" when none), or
// "update" followed by the path of the executable to replace.

#include <optional>
#include <string>
#include <vector>

namespace agent {

// The nine command words, in the order the usage text lists them.
const std::vector<std::string>& flagsValidateSet();
bool flagsValid(const std::string& mode);
std::string usageText();

// What reading the command line decided: either a mode (and the path for
// "update"), or an exit with what to print first.
struct FlagsDecision {
  std::string mode;
  std::string path;
  std::optional<int> exitCode;
  std::string stdoutText;
  std::string stderrText;
};

// Pure: `args` are the arguments after the program name, `program` the path
// as invoked (shown in the option parser's usage line).
FlagsDecision decideFlags(const std::vector<std::string>& args, const std::string& program);

// Reads argv, prints and ends the process on a bad command line and on
// "help"; otherwise returns (mode, path).
std::pair<std::string, std::string> flagsParse(int argc, char** argv);

}  // namespace agent
