#pragma once
// Fake outside programs (systemctl, sh, dmidecode, ...) as small shell
// scripts in a temp dir put first on PATH for the life of the object.

#include <string>

#include "testkit/temp_dir.h"

namespace testkit {

class FakePath {
 public:
  // keepSystemPath: when false, PATH holds only the fake directory, so a
  // program that is not faked is missing.
  explicit FakePath(bool keepSystemPath = true);
  ~FakePath();

  // Adds a program whose body is a /bin/sh script. `$LOG` in the script is a
  // file where it may append what it was called with; see calls().
  void add(const std::string& name, const std::string& script);
  // A program that records its arguments (one call per line, arguments
  // joined by spaces), prints `output` and exits with `exitCode`.
  void addRecorder(const std::string& name, const std::string& output = {}, int exitCode = 0);
  // Every recorded call of `name`, one line each.
  std::string calls(const std::string& name) const;

  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::string oldPath_;
  bool hadPath_ = false;
};

}  // namespace testkit
