// The logger's masking of registered secrets: what is found, what stands in
// its place, and that every logger form applies it.
#include "platform/log_secrets.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "platform/service/line_logger.h"
#include "platform/service/service_logger.h"
#include "testkit/log_recorder.h"

namespace {

using platform::SecretKind;

class LogSecrets : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto kind : {SecretKind::Token, SecretKind::Snmp, SecretKind::UrlPassword})
      platform::setLogSecrets(kind, {});
  }
};

TEST_F(LogSecrets, NothingRegisteredLeavesEntriesAlone) {
  EXPECT_FALSE(platform::anyLogSecrets());
  EXPECT_EQ(platform::maskSecrets("token=abcdef0123456789"), "token=abcdef0123456789");
}

TEST_F(LogSecrets, EveryFormOfEverySecretIsMasked) {
  platform::setLogSecrets(SecretKind::Token, platform::tokenSecrets("tok,en 0123456789"));
  platform::setLogSecrets(SecretKind::Snmp, {{"c0mmunity", "****"}, {"ab", "****"}});
  platform::setLogSecrets(SecretKind::UrlPassword,
                          platform::urlPasswordSecrets("https://admin:pa%2Fss/w#rd@host:8086/x"));
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"token twice", "a tok,en 0123456789 b tok,en 0123456789", "a ****6789 b ****6789"},
      {"token as a line-protocol tag", "unable to parse 'disk,token=tok\\,en\\ 0123456789 x=1'",
       "unable to parse 'disk,token=****6789 x=1'"},
      {"community", "bad community c0mmunity", "bad community ****"},
      {"too short to look for", "ab cd", "ab cd"},
      {"password as written", "parse https://admin:pa%2Fss/w#rd@host",
       "parse https://admin:****@host"},
      {"password decoded", "auth pa/ss/w#rd refused", "auth **** refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::maskSecrets(c.in), c.want) << c.name;
}

TEST_F(LogSecrets, ALongerSecretHoldingAShorterOneIsHiddenWhole) {
  platform::setLogSecrets(SecretKind::Snmp, {{"secret", "[s]"}, {"secret-passphrase", "[p]"}});
  EXPECT_EQ(platform::maskSecrets("x secret-passphrase y secret"), "x [p] y [s]");
}

TEST_F(LogSecrets, ARegistrationReplacesOnlyItsKind) {
  platform::setLogSecrets(SecretKind::Token, platform::tokenSecrets("first-token-1111"));
  platform::setLogSecrets(SecretKind::Snmp, {{"community", "****"}});
  platform::setLogSecrets(SecretKind::Token, platform::tokenSecrets("second-token-2222"));
  EXPECT_EQ(platform::maskSecrets("first-token-1111 second-token-2222 community"),
            "first-token-1111 ****2222 ****");
  platform::setLogSecrets(SecretKind::Token, {});
  platform::setLogSecrets(SecretKind::Snmp, {});
  EXPECT_FALSE(platform::anyLogSecrets());
}

TEST_F(LogSecrets, UrlPasswordsRunToTheLastAt) {
  struct Case {
    const char* url;
    std::vector<std::string> want;
  } cases[] = {
      {"https://admin:s3cr/t@influx:8086", {"s3cr/t"}},
      {"https://admin:a@b?c#d@influx/x", {"a@b?c#d"}},
      {"https://admin:p%40ss@influx", {"p%40ss", "p@ss"}},
      {"https://admin@influx", {}},
      {"https://influx:8086/db", {}},
      {"unix:///run/influx.sock", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& s : platform::urlPasswordSecrets(c.url)) got.push_back(s.value);
    EXPECT_EQ(got, c.want) << c.url;
  }
}

TEST_F(LogSecrets, EveryLoggerMasksWhatItIsHanded) {
  platform::setLogSecrets(SecretKind::Token, platform::tokenSecrets("abcdefgh-12345678"));
  testkit::LogRecorder recorder;
  recorder.errorOf("[METRICS] ", "failed: token=", "abcdefgh-12345678");
  recorder.warningOf("abcdefgh-", "12345678");
  EXPECT_EQ(recorder.copy(),
            (std::vector<std::string>{"E [METRICS] failed: token=****5678", "W ****5678"}));

  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  platform::makeConsoleLogger(out)->info("sent abcdefgh-12345678");
  std::rewind(out);
  char buf[256] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  std::fclose(out);
  EXPECT_TRUE(std::string(buf, n).ends_with(" sent ****5678\n")) << buf;
}

// Entries come from many threads while the configuration is replaced.
TEST_F(LogSecrets, RegisteringAndMaskingRunTogether) {
  platform::setLogSecrets(SecretKind::Token, platform::tokenSecrets("odd-token-1111"));
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i)
      platform::setLogSecrets(SecretKind::Token,
                              platform::tokenSecrets(i % 2 ? "odd-token-1111" : "even-token-2222"));
  });
  std::thread reader([] {
    for (int i = 0; i < 2000; ++i) {
      const std::string out = platform::maskSecrets("x odd-token-1111 even-token-2222");
      EXPECT_TRUE(out.find("****") != std::string::npos) << out;
    }
  });
  writer.join();
  reader.join();
}

}  // namespace
