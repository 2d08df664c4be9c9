#pragma once
// The one mutex and condition variable behind every signal and wait of
// sync_events.h, shared with the manual clock (clock.cpp), whose bookkeeping
// of sleeping waits must move under the same lock as the waits themselves.
// Internal to src/platform: nothing else locks them.

#include <condition_variable>
#include <mutex>

namespace platform {

std::mutex& hubMutex();
std::condition_variable& hubCv();

}  // namespace platform
