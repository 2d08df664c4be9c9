#pragma once
// How a judged call ended, one word per way, for the tables of the GET and
// POST tests.

#include <ostream>

#include "webreq/call_outcome.h"

enum class Ended { Success, Unauthorized, Failure };

inline Ended endOf(const webreq::CallOutcome& outcome) {
  if (outcome.ok()) return Ended::Success;
  return outcome.error().unauthorized ? Ended::Unauthorized : Ended::Failure;
}

inline std::ostream& operator<<(std::ostream& os, Ended e) {
  if (e == Ended::Success) return os << "success";
  return os << (e == Ended::Unauthorized ? "unauthorized" : "failure");
}
