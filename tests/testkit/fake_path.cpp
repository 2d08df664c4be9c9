/*
 * Points the process's PATH at a temp directory of generated shell scripts and puts the old value
 * back on destruction. Scripts go in bin; their logs and canned output sit one level up, outside
 * the search path.
 */
#include "testkit/fake_path.h"

#include <cstdlib>
#include <filesystem>

namespace testkit {

namespace fs = std::filesystem;

FakePath::FakePath(bool keepSystemPath) {
  const char* old = std::getenv("PATH");
  hadPath_ = old != nullptr;
  oldPath_ = old ? old : "";
  fs::create_directories(dir_ / "bin");
  std::string path = (dir_ / "bin").string();
  // No colon is added for an empty old PATH, because an empty entry would mean the current
  // directory.
  if (keepSystemPath && !oldPath_.empty()) path += ":" + oldPath_;
  ::setenv("PATH", path.c_str(), 1);
}

FakePath::~FakePath() {
  if (hadPath_) {
    ::setenv("PATH", oldPath_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
}

void FakePath::add(const std::string& name, const std::string& script) {
  const std::string log = (dir_ / (name + ".calls")).string();
  dir_.write("bin/" + name, "#!/bin/sh\nLOG='" + log + "'\n" + script + "\n",
             fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void FakePath::addRecorder(const std::string& name, const std::string& output, int exitCode) {
  dir_.write(name + ".out", output);
  // The output is printed from a file, so it needs no shell quoting.
  add(name, "echo \"$*\" >> \"$LOG\"\ncat '" + (dir_ / (name + ".out")).string() + "'\nexit " +
                std::to_string(exitCode));
}

std::string FakePath::calls(const std::string& name) const {
  return readFile(dir_ / (name + ".calls"));
}

}  // namespace testkit
