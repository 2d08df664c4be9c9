#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <set>

using platform::Uuid;

TEST(Uuid, ParsesTheFourFormsToOneValue) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (const char* in :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto u = Uuid::parse(in);
    ASSERT_TRUE(u.ok()) << in << ": " << u.error().message;
    EXPECT_EQ(u->text(), want) << in;
  }
}

TEST(Uuid, RejectsOtherTexts) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "invalid UUID length: 0"},
      {"not-a-uuid", "invalid UUID length: 10"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"[6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "invalid UUID format"},
      {"urx:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urx:uuid:\""},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto u = Uuid::parse(c.in);
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(u.error().message, c.want) << c.in;
  }
}

TEST(Uuid, NilIsAllZero) {
  EXPECT_TRUE(Uuid{}.isNil());
  EXPECT_EQ(Uuid{}.text(), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, RandomIsVersion4AndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = Uuid::random();
    ASSERT_TRUE(u.ok());
    const std::string t = u->text();
    EXPECT_EQ(t.size(), 36u);
    EXPECT_EQ(t[14], '4');
    EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
    EXPECT_TRUE(seen.insert(t).second);
  }
}
