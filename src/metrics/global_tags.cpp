#include "metrics/global_tags.h"

#include "platform/guarded.h"

namespace metrics {
namespace {

platform::Guarded<Tags>& table() {
  static platform::Guarded<Tags> t;
  return t;
}

}  // namespace

Tags GlobalTags() { return table().get(); }

void setGlobalTag(const std::string& key, const std::string& value) {
  table().with([&](Tags& tags) { tags[key] = value; });
}

}  // namespace metrics
