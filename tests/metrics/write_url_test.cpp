/*
 * Checks how writeTarget turns a configured URL and a database name into the URL for writes, with
 * the socket path, user and password split off from it. Results come in three grades: an error for
 * a URL that cannot be read or has an unsupported scheme, a target whose `usable` status holds a
 * complaint, and a target ready for use. Further cases keep passwords out of the error texts and
 * pin down how quotedText escapes bytes.
 */
#include "metrics/write_url.h"

#include <gtest/gtest.h>

namespace metrics {
namespace {

TEST(WriteTarget, ReadsTheConfiguredUrl) {
  struct Case {
    const char* url;
    const char* want;  // target URL, or the error text
    const char* socket = "";
    // Null means the URL names no user at all, which is different from a user without a password:
    // `only@db` gives the user "only" and an empty password.
    const char* user = nullptr;
    const char* password = "";
    const char* unusable = "";
  } cases[] = {
      {"http://db:8086", "http://db:8086/write?db=korvalinx"},
      {"http://db:8086/", "http://db:8086/write?db=korvalinx"},
      {"https://db/influx", "https://db/influx/write?db=korvalinx"},
      {"https://db/influx/?u=x&p=y&db=other#frag", "https://db/influx/write?db=korvalinx"},
      {"HTTP://db//a/./b/../c", "http://db/a/c/write?db=korvalinx"},
      {"http://db/a%20b/%3F", "http://db/a%20b/%3F/write?db=korvalinx"},
      {"http://[::1]:8086/x", "http://[::1]:8086/x/write?db=korvalinx"},
      {"http://u:p%40ss@db:8086", "http://db:8086/write?db=korvalinx", "", "u", "p@ss"},
      {"http://only@db", "http://db/write?db=korvalinx", "", "only", ""},
      {"unix:///var/run/influxdb.sock", "http://127.0.0.1/write?db=korvalinx",
       "/var/run/influxdb.sock"},
      {"unix:/tmp/a%20b.sock?db=x", "http://127.0.0.1/write?db=korvalinx", "/tmp/a b.sock"},
      {"unix://u:p@/tmp/s.sock", "http://127.0.0.1/write?db=korvalinx", "/tmp/s.sock", "u", "p"},
      {"unix://", "http://127.0.0.1/write?db=korvalinx", "", nullptr, "",
       "no socket path in the URL"},
      {"http:db", "http:///write?db=korvalinx", "", nullptr, "", "no host in the URL"},
      {"http:///write", "http:///write/write?db=korvalinx", "", nullptr, "", "no host in the URL"},
      {"ftp://db", "unsupported scheme \"ftp\""},
      {"", "unsupported scheme \"\""},
      {"/just/a/path", "unsupported scheme \"\""},
      {"localhost:8086", "unsupported scheme \"localhost\""},
      {"127.0.0.1:8086",
       "parse \"127.0.0.1:8086\": first path segment in URL cannot contain colon"},
      {"://db", "parse \"://db\": missing protocol scheme"},
      {"http://db:80a", "parse \"http://db:80a\": invalid port \":80a\" after host"},
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://d b", "parse \"http://d b\": invalid character \" \" in host name"},
      {"http://db/%zz", "parse \"http://db/%zz\": invalid URL escape \"%zz\""},
      {"http://db\n", "parse \"http://db\\n\": invalid control character in URL"},
      {"http://u:secret@db:x", "parse \"http://***@db:x\": invalid port \":x\" after host"},
      {"ht\xffp://db", "parse \"ht\\xffp://db\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : cases) {
    auto t = writeTarget(c.url, "korvalinx");
    if (!t) {
      // On failure `want` is the error text, and there is no target to look into, so the remaining
      // checks are skipped.
      EXPECT_EQ(t.error().message, c.want) << c.url;
      continue;
    }
    EXPECT_EQ(t->url, c.want) << c.url;
    EXPECT_EQ(t->unixSocket, c.socket) << c.url;
    EXPECT_EQ(t->user.value_or("<none>"), c.user ? c.user : "<none>") << c.url;
    EXPECT_EQ(t->password, c.password) << c.url;
    EXPECT_EQ(t->usable.ok() ? "" : t->usable.error().message, c.unusable) << c.url;
  }
}

// A password that breaks the URL must not leak through the error that says
// so. The passwords' letters appear nowhere else in the URLs or the error
// texts, so any of them in an error is a piece of the password.
TEST(WriteTarget, AnUnreadableUrlShowsNoPieceOfItsPassword) {
  const char* passwords[] = {"JQ/XZ", "JQ#XZ", "JQ?XZ",  "JQ%XZ",   "JQ%2",
                             "JQ@XZ", "J/Q@Z", "JQ:X/Z", "J%zQ/XZ", "JQ/X?Z#W@V"};
  const char* forms[] = {"https://admin:@@@influx.example:8086",
                         "https://admin:@@@influx.example:8086/db",
                         "http://admin:@@@influx.example", "unix://admin:@@@/run/s.sock",
                         "https:admin:@@@influx.example"};
  for (const std::string password : passwords) {
    for (std::string url : forms) {
      // The marker gives way to the password and the "@" that ends it, so the forms themselves
      // hold no separator there.
      url.replace(url.find("@@@"), 3, password + "@");
      const auto t = writeTarget(url, "korvalinx");
      if (t.ok()) continue;  // read whole: the password went to basic authentication
      const std::string& text = t.error().message;
      EXPECT_EQ(text.find_first_of("JQXZWV"), std::string::npos) << url << " -> " << text;
    }
  }
  // Other port errors quote the port, but here that would be `s3cr`, a piece of the password. The
  // text therefore leaves the port out and puts *** for all that stands before the "@".
  const auto reproduced = writeTarget("https://admin:s3cr/t@influx.example:8086", "korvalinx");
  ASSERT_FALSE(reproduced.ok());
  EXPECT_EQ(reproduced.error().message,
            "parse \"https://***@influx.example:8086\": invalid port after host");
}

TEST(QuotedText, EscapesWhatWouldNotReadBack) {
  EXPECT_EQ(quotedText(""), "\"\"");
  EXPECT_EQ(quotedText("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quotedText("\t\n\r\a\b\f\v"), "\"\\t\\n\\r\\a\\b\\f\\v\"");
  // The length is given because the text ends in a zero byte, at which a plain C string would
  // stop.
  EXPECT_EQ(quotedText(std::string("\x01\x7f\0", 3)), "\"\\x01\\x7f\\x00\"");
  EXPECT_EQ(quotedText("h\xc3\xa9 \xe2\x82\xac"),
            "\"h\xc3\xa9 \xe2\x82\xac\"");  // valid UTF-8 stays
  // 0xff never occurs in UTF-8 and 0xc3 lacks its second byte, so both are written as escapes.
  EXPECT_EQ(quotedText("\xff\xc3"), "\"\\xff\\xc3\"");
  EXPECT_EQ(quotedText("\xed\xa0\x80"), "\"\\xed\\xa0\\x80\"");  // a surrogate is not text
}

}  // namespace
}  // namespace metrics
