#pragma once
// The agent's whole configuration: one record, kept in config.yml beside the
// executable.
//
// Thread contract: a Config is a plain value; nothing here takes a lock. Code
// that shares one between threads publishes a new record whole instead of
// editing one that others read.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/duration_text.h"
#include "platform/result.h"
#include "platform/uuid.h"

namespace config {

// What check() enforces. A value below its minimum is replaced by the
// default, not raised to the minimum; a value equal to the minimum stays.
inline constexpr platform::Duration kMinUpdateInterval = std::chrono::minutes(15);
inline constexpr platform::Duration kDefaultUpdateInterval = std::chrono::hours(3);
inline constexpr platform::Duration kMinInventoryInterval = std::chrono::minutes(1);
inline constexpr platform::Duration kDefaultInventoryInterval = std::chrono::minutes(10);
inline constexpr platform::Duration kMinMetricsInterval = std::chrono::seconds(5);
inline constexpr platform::Duration kDefaultMetricsInterval = std::chrono::seconds(30);

// config.yml is a few hundred bytes; anything near this is not a configuration
// and is refused before the YAML reader spends time and memory on it.
inline constexpr size_t kMaxFileSize = 1 << 20;
// The record nests two levels; unknown keys may nest deeper, but not without bound.
inline constexpr int kMaxNesting = 64;

struct Config {
  struct Intervals {
    platform::Duration Update{0};
    platform::Duration Inventory{0};
    platform::Duration Metrics{0};
    friend bool operator==(const Intervals&, const Intervals&) = default;
  };
  struct Urls {
    std::string API;  // no trailing "/": API paths are appended directly
    std::string Metrics;
    friend bool operator==(const Urls&, const Urls&) = default;
  };

  std::string Token;
  platform::Uuid UUID;
  bool Supervisor = false;
  bool Metrics = false;
  bool AutoUpdateDisabled = false;
  bool Debug = false;
  Intervals Interval;
  Urls URL;

  // Completes the record: a random identity for a nil UUID, defaults for
  // intervals below their minimum and for empty URLs. If the system's random
  // source fails the UUID stays nil (see completeRecord).
  void check();

  // check() that also reports why the UUID is still nil, so a caller never
  // stores a nil identity.
  platform::Status completeRecord();

  // Reads the file into the record (fields of absent keys keep their values),
  // completes it and writes it back. A file that cannot be read or decoded
  // leaves both the record and the file untouched.
  platform::Status ReadLocal(const std::string& path);

  // Replaces the file with yamlText(), atomically; 0600 for a new file, an
  // existing file keeps its mode and owner.
  bool WriteLocal(const std::string& path) const;

  // The file's thirteen lines.
  std::string yamlText() const;

  // Decodes config.yml's text into the record. On an error the record is
  // unchanged and the error names the line.
  platform::Status fromYaml(std::string_view text);

  friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace config
