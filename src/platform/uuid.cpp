#include "platform/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "platform/strings.h"

namespace platform {

bool Uuid::isNil() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

std::string Uuid::text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

Result<Uuid> Uuid::parse(std::string_view s) {
  const Error badFormat("invalid UUID format");
  switch (s.size()) {
    case 36: break;
    case 38:
      if (s.front() != '{' || s.back() != '}') return badFormat;
      s = s.substr(1, 36);
      break;
    case 45: {
      constexpr std::string_view kUrn = "urn:uuid:";
      if (!equalsIgnoreCase(s.substr(0, kUrn.size()), kUrn)) {
        return Error("invalid urn prefix: \"" + std::string(s.substr(0, 9)) + "\"");
      }
      s.remove_prefix(kUrn.size());
      break;
    }
    case 32: {
      Uuid u;
      for (size_t i = 0; i < 16; ++i) {
        const int hi = hexDigitValue(s[2 * i]);
        const int lo = hexDigitValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return badFormat;
        u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return u;
    }
    default: return Error("invalid UUID length: " + std::to_string(s.size()));
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return badFormat;
  Uuid u;
  size_t pos = 0;
  for (size_t i = 0; i < 16; ++i) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) ++pos;
    const int hi = hexDigitValue(s[pos]);
    const int lo = hexDigitValue(s[pos + 1]);
    if (hi < 0 || lo < 0) return badFormat;
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return u;
}

Result<Uuid> Uuid::random() {
  Uuid u;
  size_t got = 0;
  while (got < u.bytes.size()) {
    const ssize_t n = getrandom(u.bytes.data() + got, u.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("cannot read the system's random source: ") + std::strerror(errno));
    }
    got += static_cast<size_t>(n);
  }
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0f) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return u;
}

}  // namespace platform
