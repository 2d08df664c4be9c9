/*
 * Keeps one process-wide tag map behind a mutex, built on first use.
 */
#include "metro/global_tags.h"

#include <mutex>

namespace metro {
namespace {

struct Table {
  std::mutex mutex;
  Tags tags;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

Tags GlobalTags() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // The copy is complete before the lock is released, so callers read theirs without locking.
  return t.tags;
}

void setGlobalTag(const std::string& key, const std::string& value) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.tags[key] = value;
}

void clearGlobalTags() {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.tags.clear();
}

}  // namespace metro
