#include "config/json_form.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono_literals;

config::Config sample() {
  config::Config c;
  c.Token = "tok-1234";
  c.UUID = *platform::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  c.Debug = true;
  c.Interval = {3h, 10min, 30s};
  c.URL = {"https://api.example.test", "https://metrics.example.test"};
  return c;
}

TEST(ConfigJson, WritesEveryKeyInOrderWithNanoseconds) {
  EXPECT_EQ(
      config::toJson(sample()),
      R"({"token":"tok-1234","uuid":"6ba7b810-9dad-11d1-80b4-00c04fd430c8",)"
      R"("supervisor":false,"metrics":false,"disable_auto_update":false,"debug":true,)"
      R"("interval":{"update":10800000000000,"inventory":600000000000,)"
      R"("metrics":30000000000},)"
      R"("url":{"api":"https://api.example.test","metrics":"https://metrics.example.test"}})");
  // And it reads back into the same record.
  auto back = config::fromJson(config::Config{}, config::toJson(sample()));
  ASSERT_TRUE(back.ok()) << back.error().message;
  EXPECT_EQ(*back, sample());
}

TEST(ConfigJson, ReadsOnlyWhatTheServerSets) {
  struct Case {
    const char* name;
    const char* json;
    void (*change)(config::Config&);
  } cases[] = {
      {"empty object", "{}", [](config::Config&) {}},
      {"null document", "null", [](config::Config&) {}},
      {"only debug", R"({"debug":false})", [](config::Config& c) { c.Debug = false; }},
      {"null keeps the value", R"({"token":null,"interval":null,"url":{"api":null}})",
       [](config::Config&) {}},
      {"case-insensitive keys", R"({"TOKEN":"t2","Interval":{"MeTrIcS":5000000000}})",
       [](config::Config& c) {
         c.Token = "t2";
         c.Interval.Metrics = 5s;
       }},
      {"an exact match wins over another spelling", R"({"Token":"loose","token":"exact"})",
       [](config::Config& c) { c.Token = "exact"; }},
      {"the first loose spelling wins", R"({"Token":"first","TOKEN":"second"})",
       [](config::Config& c) { c.Token = "first"; }},
      {"unknown keys are ignored", R"({"color":"blue","url":{"extra":1}})", [](config::Config&) {}},
      {"new identity and token",
       R"({"uuid":"{00000000-0000-4000-8000-000000000001}","token":"new"})",
       [](config::Config& c) {
         c.UUID = *platform::Uuid::parse("00000000-0000-4000-8000-000000000001");
         c.Token = "new";
       }},
      {"negative interval is kept for check to replace", R"({"interval":{"update":-1}})",
       [](config::Config& c) { c.Interval.Update = -1ns; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    config::Config want = sample();
    k.change(want);
    auto got = config::fromJson(sample(), k.json);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, want);
  }
}

TEST(ConfigJson, WrongTypesAndBadIdentitiesFailTheRead) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"interval":{"update":"3h"}})",
       "config: \"interval.update\" must be a whole number of nanoseconds, not string"},
      {R"({"interval":{"metrics":1.5}})",
       "config: \"interval.metrics\" must be a whole number of nanoseconds, not number"},
      {R"({"interval":{"update":18446744073709551615}})",
       "config: \"interval.update\" is out of range"},
      {R"({"debug":"yes"})", "config: \"debug\" must be a boolean, not string"},
      {R"({"token":5})", "config: \"token\" must be a string, not number"},
      {R"({"url":"https://x"})", "config: \"url\" must be an object, not string"},
      {R"([1,2])", "config: \"configuration\" must be an object, not array"},
      {"{not json", "config: the answer is not valid JSON"},
      {"", "config: the answer is not valid JSON"},
  };
  for (const auto& k : cases) {
    auto got = config::fromJson(sample(), k.json);
    ASSERT_FALSE(got.ok()) << k.json;
    EXPECT_EQ(got.error().message, k.want) << k.json;
  }
  for (const char* bad : {R"({"uuid":""})", R"({"uuid":"not-a-uuid"})", R"({"uuid":7})"}) {
    EXPECT_FALSE(config::fromJson(sample(), bad).ok()) << bad;
  }
}

TEST(ConfigJson, DiffSeesEveryField) {
  void (*changes[])(config::Config&) = {
      [](config::Config& c) { c.Token += "x"; },
      [](config::Config& c) { c.UUID.bytes[15] ^= 1; },
      [](config::Config& c) { c.Supervisor = !c.Supervisor; },
      [](config::Config& c) { c.Metrics = !c.Metrics; },
      [](config::Config& c) { c.AutoUpdateDisabled = !c.AutoUpdateDisabled; },
      [](config::Config& c) { c.Debug = !c.Debug; },
      [](config::Config& c) { c.Interval.Update += 1ns; },
      [](config::Config& c) { c.Interval.Inventory += 1ns; },
      [](config::Config& c) { c.Interval.Metrics += 1ns; },
      [](config::Config& c) { c.URL.API += "/"; },
      [](config::Config& c) { c.URL.Metrics = "HTTPS://metrics.example.test"; },
  };
  EXPECT_FALSE(config::Diff(sample(), sample()));
  int i = 0;
  for (auto change : changes) {
    config::Config other = sample();
    change(other);
    EXPECT_TRUE(config::Diff(sample(), other)) << "change " << i;
    EXPECT_TRUE(config::Diff(other, sample())) << "change " << i;
    ++i;
  }
}

}  // namespace
