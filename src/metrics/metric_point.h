#pragma once
// One measurement at one instant: what the collectors produce and the
// line-protocol writer and the debug dump consume.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "metrics/global_tags.h"

namespace metrics {

// Field values are kept in five kinds only; everything a collector hands in
// is normalised to one of them when the field is made (see field()).
using FieldValue = std::variant<std::uint64_t, std::int64_t, double, std::string, bool>;

struct Field {
  std::string name;
  FieldValue value;
  friend bool operator==(const Field&, const Field&) = default;
};

// Nanosecond resolution on every libstdc++ we build with.
using Time = std::chrono::system_clock::time_point;

// Integers of any width become 64-bit of the same signedness, floats become
// double, byte strings and text become std::string.
template <typename T>
Field field(std::string name, T value) {
  if constexpr (std::same_as<T, bool>) {
    return {std::move(name), FieldValue(value)};
  } else if constexpr (std::signed_integral<T>) {
    return {std::move(name), FieldValue(static_cast<std::int64_t>(value))};
  } else if constexpr (std::unsigned_integral<T>) {
    return {std::move(name), FieldValue(static_cast<std::uint64_t>(value))};
  } else if constexpr (std::floating_point<T>) {
    return {std::move(name), FieldValue(static_cast<double>(value))};
  } else {
    static_assert(std::convertible_to<T, std::string_view>, "unsupported field value");
    return {std::move(name), FieldValue(std::string(std::string_view(value)))};
  }
}

using TagList = std::vector<std::pair<std::string, std::string>>;

class MetricPoint {
 public:
  MetricPoint() = default;
  // Copies the tags, keeps them sorted by key and unique.
  MetricPoint(std::string measurement, const Tags& tags, std::vector<Field> fields, Time time);
  MetricPoint(std::string measurement, TagList tags, std::vector<Field> fields, Time time);

  // Inserts at the sorted place; an existing key gets the new value.
  void addTag(std::string key, std::string value);

  const std::string& measurement() const { return measurement_; }
  const TagList& tags() const { return tags_; }
  const std::vector<Field>& fields() const { return fields_; }
  Time time() const { return time_; }

  friend bool operator==(const MetricPoint&, const MetricPoint&) = default;

 private:
  std::string measurement_;
  TagList tags_;  // sorted by key, keys unique
  std::vector<Field> fields_;
  Time time_{};
};

}  // namespace metrics
