#pragma once
// A wait for a condition that other threads or processes bring about: what a
// test uses instead of a sleep of a guessed length.

#include <chrono>
#include <thread>

namespace testkit {

// Polls `pred` until it holds or `limit` passes; whether it held.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace testkit
