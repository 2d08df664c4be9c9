#include "platform/text_form.h"

#include <gtest/gtest.h>

using namespace platform;
using namespace std::chrono_literals;

TEST(TextForm, ConsoleLineSeparatesEveryPart) {
  EXPECT_EQ(consoleLine("Service", "agent", "already stop, nothing to do."),
            "Service agent already stop, nothing to do.");
  EXPECT_EQ(consoleLine("only (1) one argument needed, you provide:",
                        std::vector<std::string>{"install", "now"}),
            "only (1) one argument needed, you provide: [install now]");
  EXPECT_EQ(consoleLine("a", 1, true), "a 1 true");
  EXPECT_EQ(consoleLine(), "");
}

TEST(TextForm, LogTextSpacesOnlyBetweenNonTexts) {
  EXPECT_EQ(logText("[HEALTH] ", "count=", 5), "[HEALTH] count=5");
  EXPECT_EQ(logText(5, 6), "5 6");
  EXPECT_EQ(logText(5, "x", 6), "5x6");
  EXPECT_EQ(logText(Error("boom"), 2), "boom 2");
  EXPECT_EQ(logText("took ", 1500ms, 3), "took 1.5s 3");
  EXPECT_EQ(logText(std::string("a"), std::string_view("b"), "c"), "abc");
}

TEST(TextForm, FormatFillsV) {
  EXPECT_EQ(formatText("error bad status code '%d' returned by '%v'", 500, "http://x/y"),
            "error bad status code '500' returned by 'http://x/y'");
  EXPECT_EQ(formatText("next in %v", 10s), "next in 10s");
  EXPECT_EQ(formatText("100%% %v"), "100% %!v(MISSING)");
}

TEST(TextForm, MaskToken) {
  EXPECT_EQ(maskToken(""), "****");
  EXPECT_EQ(maskToken("12345678"), "****");
  EXPECT_EQ(maskToken("123456789"), "****6789");
  EXPECT_EQ(maskToken("secret-token-abcd"), "****abcd");
}
