#pragma once
// The agent UUID that tests write into config.yml and expect in requests;
// any valid UUID would do, but one shared value keeps fixtures comparable.

#include <string>

namespace testkit {

inline const std::string kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

}  // namespace testkit
