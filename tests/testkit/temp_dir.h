#pragma once
// A fresh directory under $TMPDIR, removed with everything in it when the
// object goes away.

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace testkit {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes a file below the directory (parents created) and returns its path.
  std::filesystem::path write(const std::string& name, const std::string& content,
                              std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write);

 private:
  std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);

// The permission bits of a file, links followed; a file that cannot be
// examined fails the test and gives 0.
mode_t modeOf(const std::filesystem::path& path);

}  // namespace testkit
