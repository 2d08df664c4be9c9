#pragma once
// SHA-256 over data that arrives in pieces, for checking a download against
// the digest the server announced.

#include <memory>
#include <string>
#include <string_view>

namespace platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void add(std::string_view data);
  // The digest of everything added, as 64 lower-case hexadecimal digits.
  // Call once.
  std::string hexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256Hex(std::string_view data);

// Whether `text` is a digest as written: 64 hexadecimal digits, either case.
bool isSha256Hex(std::string_view text);

}  // namespace platform
