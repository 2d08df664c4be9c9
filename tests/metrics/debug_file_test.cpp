#include "metrics/debug_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "testkit/temp_dir.h"

namespace metrics {
namespace {

TEST(DebugFile, FloatsTakeTheShortestGeneralForm) {
  const std::pair<double, const char*> cases[] = {
      {23.5, "23.5"},
      {97.25, "97.25"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {100000.0, "100000"},
      {123456.7, "123456.7"},
      {999999.5, "999999.5"},
      {3.2e-5, "3.2e-05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {-2.5e-7, "-2.5e-07"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(shortFloatText(value), want) << want;
}

TEST(DebugFile, OneLinePerFieldWithoutTheToken) {
  const Tags tags{{"host", "web01"}, {"id", "abc"}, {"os_type", "server"}, {"token", "secret"}};
  MetricPoint cpu("cpu", tags, {field("usage_idle", 97.25), field("usage_user", 1e6)}, Time{});
  cpu.addTag("cpu", "cpu-total");
  const std::vector<MetricPoint> points{
      cpu,
      MetricPoint("mem", tags,
                  {field("total", std::uint64_t{18446744073709551615u}), field("delta", -3),
                   field("name", "a b"), field("ok", true)},
                  Time{}),
      MetricPoint("bare", TagList{{"token", "secret"}}, {field("v", false)}, Time{}),
      MetricPoint("nofields", tags, {}, Time{}),
  };
  EXPECT_EQ(debugText(points),
            "cpu_usage_idle{cpu:cpu-total,host:web01,id:abc,os_type:server,} 97.25\n"
            "cpu_usage_user{cpu:cpu-total,host:web01,id:abc,os_type:server,} 1e+06\n"
            "mem_total{host:web01,id:abc,os_type:server,} 18446744073709551615\n"
            "mem_delta{host:web01,id:abc,os_type:server,} -3\n"
            "mem_name{host:web01,id:abc,os_type:server,} a b\n"
            "mem_ok{host:web01,id:abc,os_type:server,} true\n"
            "bare_v{} false");
  EXPECT_EQ(debugText({}), "");
}

TEST(DebugFile, ReplacesTheFileWithModeFromTheCreationMask) {
  testkit::TempDir dir;
  const std::string path = (dir / "metrics.txt").string();
  const std::vector<MetricPoint> points{MetricPoint("m", Tags{}, {field("v", 1)}, Time{})};
  const mode_t saved = ::umask(027);
  const auto first = WriteDebugFile(points, path);
  ::umask(saved);
  ASSERT_TRUE(first.ok()) << first->message;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  dir.write("metrics.txt", std::string(1000, 'x'));
  ASSERT_TRUE(WriteDebugFile(points, path).ok());
  EXPECT_EQ(testkit::readFile(path), "m_v{} 1");

  const auto failed = WriteDebugFile(points, (dir / "absent" / "metrics.txt").string());
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed->message.find("absent/metrics.txt"), std::string::npos) << failed->message;
}

}  // namespace
}  // namespace metrics
