#include "platform/result.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using platform::Error;
using platform::Result;
using platform::Status;

// Asking a success for its error is the caller's fault; both shapes say so
// the same way, in every build, instead of reading an empty slot.
TEST(Result, BothShapesRefuseTheErrorOfASuccess) {
  const Status ok;
  EXPECT_THROW((void)ok.error(), std::logic_error);
  EXPECT_THROW((void)ok->message, std::logic_error);
  EXPECT_THROW((void)Status{}.error(), std::logic_error);
  const Result<int> value(3);
  EXPECT_THROW((void)value.error(), std::logic_error);

  const Status failed(Error("no", "because"));
  EXPECT_EQ(failed->cause, "because");
  const Result<std::string> refused(Error("refused"));
  EXPECT_EQ(refused.error().message, "refused");
  EXPECT_EQ(refused.status().error(), Error("refused"));
  EXPECT_TRUE(value.status().ok());
}
