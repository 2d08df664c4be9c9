#include "metrics/line_protocol.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

namespace metrics {
namespace {

const Time kTime{std::chrono::nanoseconds(1700000000123456789)};
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Case {
  const char* name;
  MetricPoint point;
  const char* want;  // the whole line, "" for none
};

MetricPoint point(std::string measurement, TagList tags, std::vector<Field> fields,
                  Time time = kTime) {
  return MetricPoint(std::move(measurement), std::move(tags), std::move(fields), time);
}

TEST(LineProtocol, WritesEachPointAsTheServerReadsIt) {
  const Case cases[] = {
      {"plain point",
       point("cpu", {{"host", "web01"}, {"cpu", "cpu-total"}}, {field("usage_idle", 97.25)}),
       "cpu,cpu=cpu-total,host=web01 usage_idle=97.25 1700000000123456789\n"},
      {"measurement escapes blanks, commas and control characters but keeps =",
       point("a b,c=d\te\nf\fg\rh\\i", {}, {field("v", 1)}),
       "a\\ b\\,c=d\\te\\nf\\fg\\rh\\i v=1i 1700000000123456789\n"},
      {"tag keys and values also escape =", point("m", {{"my key", "a,b=c d"}}, {field("v", true)}),
       "m,my\\ key=a\\,b\\=c\\ d v=true 1700000000123456789\n"},
      {"trailing backslashes of tags go, inner ones stay",
       point("m", {{"k\\", "C:\\dir\\"}, {"x", "a\\b"}}, {field("v", false)}),
       "m,k=C:\\dir,x=a\\b v=false 1700000000123456789\n"},
      {"a tag left empty is dropped",
       point("m", {{"", "v"}, {"a", ""}, {"b", "\\\\"}, {"\\", "x"}, {"c", "1"}}, {field("v", 1)}),
       "m,c=1 v=1i 1700000000123456789\n"},
      {"field keys escape like tag keys",
       point("m", {}, {field("a b=c,d\\", 1), field("", 2), field("\\", 3), field("z", 4)}),
       "m a\\ b\\=c\\,d=1i,z=4i 1700000000123456789\n"},
      {"a backslash the server would read as an escape goes",
       point("m\\ x\\,\\", {{"k", "a\\ b\\,c"}}, {field("f\\,g\\\"", 1)}),
       "m\\ x\\,,k=a\\ b\\\\,c f\\,g\"=1i 1700000000123456789\n"},
      {"a tag key that comes out twice is written once",
       point("m", {{"k", "1"}, {"k\\", "2"}}, {field("v", 1)}), "m,k=1 v=1i 1700000000123456789\n"},
      {"a line the server would skip or read as a comment is not written",
       point("#m", {}, {field("v", 1)}), ""},
      {"floats are plain decimal",
       point("m", {},
             {field("a", 23.5), field("b", 1e6), field("c", 3.2e-5), field("d", 0.1),
              field("e", -0.5), field("f", 0.0), field("g", 1e21), field("h", 123456789.125),
              field("i", 100.0)}),
       "m a=23.5,b=1000000,c=0.000032,d=0.1,e=-0.5,f=0,g=1000000000000000000000,"
       "h=123456789.125,i=100 1700000000123456789\n"},
      {"not-a-number and infinities are left out",
       point("m", {},
             {field("nan", kNaN), field("ok", 1.5), field("inf", kInf), field("ninf", -kInf)}),
       "m ok=1.5 1700000000123456789\n"},
      {"signed integers",
       point("m", {},
             {field("a", -42), field("b", std::numeric_limits<std::int64_t>::min()),
              field("c", std::int64_t{0})}),
       "m a=-42i,b=-9223372036854775808i,c=0i 1700000000123456789\n"},
      {"unsigned integers are signed on the wire, clamped at the largest",
       point("m", {},
             {field("a", std::uint64_t{42}), field("b", std::uint64_t{9223372036854775807u}),
              field("c", std::uint64_t{9223372036854775808u}),
              field("d", std::numeric_limits<std::uint64_t>::max())}),
       "m a=42i,b=9223372036854775807i,c=9223372036854775807i,d=9223372036854775807i "
       "1700000000123456789\n"},
      {"strings are quoted with quotes and backslashes escaped",
       point("m", {}, {field("s", "say \"hi\" \\ a,b=c d"), field("e", "")}),
       "m s=\"say \\\"hi\\\" \\\\ a,b=c d\",e=\"\" 1700000000123456789\n"},
      {"fields keep their order", point("m", {}, {field("z", 1), field("a", 2)}),
       "m z=1i,a=2i 1700000000123456789\n"},
      {"time at the epoch", point("m", {}, {field("v", 1)}, Time{}), "m v=1i 0\n"},
      {"empty measurement makes no line", point("", {{"a", "b"}}, {field("v", 1)}), ""},
      {"no field makes no line", point("m", {{"a", "b"}}, {}), ""},
      {"no field left makes no line", point("m", {}, {field("x", kNaN), field("", 1)}), ""},
  };
  for (const auto& c : cases) {
    std::string out = "before\n";
    const bool wrote = appendLine(out, c.point);
    EXPECT_EQ(out, std::string("before\n") + c.want) << c.name;
    EXPECT_EQ(wrote, std::string(c.want) != "") << c.name;
  }
}

TEST(LineProtocol, OneLinePerWritablePointInListOrder) {
  const std::vector<MetricPoint> points{
      point("a", {}, {field("v", 1)}),
      point("", {}, {field("v", 2)}),
      point("b", {}, {field("v", kNaN)}),
      point("c", {}, {field("v", 3)}),
  };
  EXPECT_EQ(lineProtocol(points), "a v=1i 1700000000123456789\nc v=3i 1700000000123456789\n");
  EXPECT_EQ(lineProtocol({}), "");
}

// The plain form must read back exactly, for every magnitude a double has.
TEST(LineProtocol, PlainFloatsReadBackToTheSameValue) {
  std::mt19937_64 random(20261215);
  std::vector<double> values{std::numeric_limits<double>::max(),
                             std::numeric_limits<double>::min(),
                             std::numeric_limits<double>::denorm_min(),
                             -std::numeric_limits<double>::max(),
                             0.1 + 0.2,
                             5e-324,
                             9007199254740993.0};
  for (int i = 0; i < 20000; ++i) {
    const auto v = std::bit_cast<double>(static_cast<std::uint64_t>(random()));
    if (std::isfinite(v)) values.push_back(v);
  }
  for (const double v : values) {
    std::string text;
    appendPlainFloat(text, v);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
  }
}

}  // namespace
}  // namespace metrics
