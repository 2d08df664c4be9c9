#pragma once
// What the inventory tests share: fixtures by name, and printers so a
// failed comparison of records shows their fields.

#include <ostream>
#include <string>

#include "inventory/report_types.h"
#include "testkit/temp_dir.h"

namespace inventory {

inline void PrintTo(const RAM& r, std::ostream* os) {
  *os << "{" << r.Vendor << " | " << r.Model << " | " << r.Serial << " | " << r.Frequency << " | "
      << r.Capacity << "}";
}
inline void PrintTo(const CPU& c, std::ostream* os) {
  *os << "{" << c.Model << " | " << c.Frequency << " | " << c.PhysicalCores << " | "
      << c.LogicalCores << "}";
}
inline void PrintTo(const Disk& d, std::ostream* os) {
  *os << "{" << d.Status << " | " << d.Capacity << " | " << d.Model << " | " << d.Serial << " | "
      << d.PartsCount << "}";
}

inline std::string fixturePath(const std::string& name) {
  return std::string(TARVELO_SOURCE_DIR) + "/tests/inventory/fixtures/" + name;
}

inline std::string fixtureText(const std::string& name) {
  return testkit::readFile(fixturePath(name));
}

}  // namespace inventory
