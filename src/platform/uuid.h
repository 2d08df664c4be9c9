#pragma once
// The agent's identity: 16 bytes, written as 36 lower-case hex characters in
// groups of 8-4-4-4-12.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace platform {

struct Uuid {
  std::array<uint8_t, 16> bytes{};

  bool isNil() const;
  std::string text() const;

  // Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (either case), the same in
  // braces, with a "urn:uuid:" prefix, or as 32 bare hex digits.
  static Result<Uuid> parse(std::string_view text);

  // A version 4 UUID from the kernel's cryptographic random source. Fails
  // rather than hand out a predictable or nil identity.
  static Result<Uuid> random();

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

}  // namespace platform
