#pragma once
// A time zone for one test, whatever the machine's own.

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace testkit {

// Sets TZ for this process, and so for the programs it starts, for the life
// of the object. POSIX rule strings ("CET-1", "IST-5:30") need no time-zone
// database, so the test runs the same on every machine.
class ZoneForTest {
 public:
  explicit ZoneForTest(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ZoneForTest() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

}  // namespace testkit
