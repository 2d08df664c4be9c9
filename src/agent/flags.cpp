/*
 * Turns the command line into a mode and a path, or into a text to print and an exit code.
 * decideFlags makes the whole choice without side effects; flagsParse feeds it argv, prints what
 * it filled in and ends the process when a code is set. Option errors give code 2, a bad command
 * 1, a request for help 0. One word list serves both the check of the mode and the first usage
 * line.
 */
#include "agent/flags.h"

#include <cstdio>
#include <cstdlib>

#include "agent/process_end.h"
#include "platform/text_form.h"

namespace agent {

const std::vector<std::string>& flagsValidateSet() {
  static const std::vector<std::string> kWords = {"standalone", "install", "uninstall",
                                                  "start",      "stop",    "restart",
                                                  "status",     "version", "update"};
  return kWords;
}

bool flagsValid(const std::string& mode) {
  for (const auto& w : flagsValidateSet()) {
    if (w == mode) return true;
  }
  return false;
}

std::string usageText() {
  std::string words;
  for (const auto& w : flagsValidateSet()) {
    if (!words.empty()) words += " | ";
    words += w;
  }
  // The first line follows the word list by itself; the descriptions below are fixed text, so a
  // new word needs its own line here.
  return "valid commands: " + words +
         "\n\tinstall (default): install and run the program as service"
         "\n\tuninstall: stop and uninstall the program as service"
         "\n\tstandalone: run program in front mode"
         "\n\tstart: start the service associated"
         "\n\tstop: stop the service associated"
         "\n\trestart: restart the service associated"
         "\n\tstatus: print the service status"
         "\n\tversion: print the version"
         "\n\tupdate: update the binary (use for expert only)";
}

FlagsDecision decideFlags(const std::vector<std::string>& args, const std::string& program) {
  FlagsDecision d;
  const std::string usageLine = "Usage of " + program + ":\n";

  // No option is defined: any leading "-x" is either a request for help or
  // an error. Parsing stops at the first plain argument and eats one "--".
  size_t first = 0;
  for (; first < args.size(); ++first) {
    const std::string& s = args[first];
    // A lone "-" counts as a plain argument, so it ends up as an unknown command with code 1.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {
        ++first;
        break;
      }
    }
    std::string name = s.substr(dashes);
    // Catches "---x", "-=x" and "--=x", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      d.stderrText = "bad flag syntax: " + s + "\n" + usageLine;
      d.exitCode = 2;
      return d;
    }
    // Drops a value: "--help=1" is read as "help".
    name = name.substr(0, name.find('='));
    if (name == "h" || name == "help") {
      d.stderrText = usageLine;
      d.exitCode = 0;
      return d;
    }
    d.stderrText = "flag provided but not defined: -" + name + "\n" + usageLine;
    d.exitCode = 2;
    return d;
  }
  // After "--", `first` is already past it, so "-- stop" gives "stop" and "--" alone gives an
  // empty list.
  const std::vector<std::string> positional(args.begin() + static_cast<long>(first), args.end());
  const std::string usage = usageText();

  if (positional.empty()) {
    d.mode = "install";
  } else if (positional.size() == 1) {
    d.mode = positional[0];
  } else if (positional.size() == 2 && positional[0] == "update") {
    d.mode = "update";
    d.path = positional[1];
  } else {
    d.stdoutText = platform::consoleLine("only (1) one argument needed, you provide:", positional) +
                   "\n" + usage + "\n";
    d.exitCode = 1;
    return d;
  }

  // "help" is not in the word list, so it must be tested before flagsValid, which would reject it
  // with code 1.
  if (d.mode == "help") {
    d.stdoutText = usage + "\n";
    d.exitCode = 0;
  } else if (!flagsValid(d.mode)) {
    d.stdoutText = platform::consoleLine("unknow command :", d.mode) + "\n" + usage + "\n";
    d.exitCode = 1;
  }
  return d;
}

std::pair<std::string, std::string> flagsParse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  FlagsDecision d = decideFlags(args, argc > 0 ? argv[0] : "");
  std::fputs(d.stderrText.c_str(), stderr);
  std::fputs(d.stdoutText.c_str(), stdout);
  // Tests that a code is present, not its value: help carries 0 and must end the process too.
  if (d.exitCode) {
    endProcess(*d.exitCode);
  }
  return {d.mode, d.path};
}

}  // namespace agent
