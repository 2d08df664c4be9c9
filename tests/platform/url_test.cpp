#include "platform/net/url.h"

#include <gtest/gtest.h>

#include "platform/net/ws_client.h"

namespace {

TEST(Url, SplitsByTheGenericSyntax) {
  struct Case {
    const char* name;
    std::string url;
    std::string scheme;
    bool hasAuthority;
    std::optional<std::string> userInfo;
    std::string hostPort, path, query;
  } cases[] = {
      {"everything", "https://u:p@h:8/a/b?q=1#f", "https", true, "u:p", "h:8", "/a/b", "?q=1"},
      {"password with an @", "http://u:p@ss@h/x", "http", true, "u:p@ss", "h", "/x", ""},
      {"query right after the host", "ws://h?x=1", "ws", true, std::nullopt, "h", "", "?x=1"},
      {"IPv6 literal", "wss://[::1]:8443", "wss", true, std::nullopt, "[::1]:8443", "", ""},
      {"scheme without //", "unix:/run/x.sock", "unix", false, std::nullopt, "", "/run/x.sock", ""},
      {"no scheme: all path", "//h/x?y", "", false, std::nullopt, "", "//h/x", "?y"},
      {"digit first: no scheme", "1http://h", "", false, std::nullopt, "", "1http://h", ""},
      {"fragment only", "#f", "", false, std::nullopt, "", "", ""},
  };
  for (const auto& c : cases) {
    const auto p = platform::splitUrl(c.url);
    EXPECT_EQ(p.scheme, c.scheme) << c.name;
    EXPECT_EQ(p.hasAuthority, c.hasAuthority) << c.name;
    EXPECT_EQ(p.userInfo, c.userInfo) << c.name;
    EXPECT_EQ(p.hostPort, c.hostPort) << c.name;
    EXPECT_EQ(p.path, c.path) << c.name;
    EXPECT_EQ(p.query, c.query) << c.name;
  }
}

TEST(Url, PercentEscapes) {
  EXPECT_EQ(platform::percentDecoded("a%2Fb%40c"), "a/b@c");
  struct Case {
    const char* text;
    std::size_t badAt;
  } bad[] = {{"ab%", 2}, {"%4", 0}, {"x%zz", 1}, {"%41%g1", 3}};
  for (const auto& c : bad) {
    std::size_t at = 99;
    EXPECT_FALSE(platform::percentDecoded(c.text, &at)) << c.text;
    EXPECT_EQ(at, c.badAt) << c.text;
  }
}

// One rule for every error and log line that shows a URL: the whole user
// information goes, whatever it holds.
TEST(Url, RedactionHidesTheUserInformation) {
  struct Case {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://h/p", "https://h/p"},
      {"https://user:secret@h/p", "https://***@h/p"},
      {"https://user@h", "https://***@h"},
      {"http://u:pa/ss@h/x", "http://***@h/x"},
      {"http://u:p@ss@h", "http://***@h"},
      {"mailto:me@h", "mailto:***"},
      {"u:p@h", "u:***"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::redactedUrl(c.url), c.shown) << c.url;

  const auto ws = platform::parseWsUrl("wss://agent:secret@h:notaport/");
  ASSERT_FALSE(ws.ok());
  EXPECT_EQ(ws.error().message, "websocket: bad URL \"wss://***@h:notaport/\": invalid port");
}

}  // namespace
