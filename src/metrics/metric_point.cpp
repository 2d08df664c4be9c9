#include "metrics/metric_point.h"

#include <algorithm>

namespace metrics {

MetricPoint::MetricPoint(std::string measurement, const Tags& tags, std::vector<Field> fields,
                         Time time)
    : measurement_(std::move(measurement)), fields_(std::move(fields)), time_(time) {
  // Room for the few tags a module adds after the global ones, so adding
  // them does not move the list each time.
  constexpr std::size_t kModuleTags = 3;
  tags_.reserve(tags.size() + kModuleTags);
  tags_.assign(tags.begin(), tags.end());  // a std::map is already sorted and unique
}

MetricPoint::MetricPoint(std::string measurement, TagList tags, std::vector<Field> fields,
                         Time time)
    : measurement_(std::move(measurement)), fields_(std::move(fields)), time_(time) {
  tags_.reserve(tags.size());
  // Later entries of a repeated key win, as if each were added in turn.
  for (auto& [key, value] : tags) addTag(std::move(key), std::move(value));
}

void MetricPoint::addTag(std::string key, std::string value) {
  auto at = std::lower_bound(tags_.begin(), tags_.end(), key,
                             [](const auto& tag, const std::string& k) { return tag.first < k; });
  if (at != tags_.end() && at->first == key) {
    at->second = std::move(value);
  } else {
    tags_.emplace(at, std::move(key), std::move(value));
  }
}

}  // namespace metrics
