#include "metrics/metric_point.h"

#include <gtest/gtest.h>

namespace metrics {
namespace {

TEST(MetricPoint, TagsStaySortedAndUniqueAndFieldsAreNormalised) {
  MetricPoint p("cpu", TagList{{"z", "1"}, {"a", "2"}, {"z", "3"}},
                {field("i8", std::int8_t{-3}), field("u16", std::uint16_t{7}), field("f", 1.5f),
                 field("s", "text"), field("b", true)},
                Time{});
  p.addTag("m", "4");
  p.addTag("a", "5");
  EXPECT_EQ(p.tags(), (TagList{{"a", "5"}, {"m", "4"}, {"z", "3"}}));
  EXPECT_EQ(p.fields()[0].value, FieldValue(std::int64_t{-3}));
  EXPECT_EQ(p.fields()[1].value, FieldValue(std::uint64_t{7}));
  EXPECT_EQ(p.fields()[2].value, FieldValue(1.5));
  EXPECT_EQ(p.fields()[3].value, FieldValue(std::string("text")));
  EXPECT_EQ(p.fields()[4].value, FieldValue(true));
}

}  // namespace
}  // namespace metrics
