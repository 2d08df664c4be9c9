// The executable's OpenSSL is its own: a host's openssl.cnf (here one that
// names a provider module that does not exist, which OpenSSL takes for a
// fatal error) changes nothing of the agent's TLS.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/net/http_client.h"
#include "platform/net/tls_context.h"
#include "testkit/http_server.h"
#include "testkit/temp_dir.h"

namespace {

TEST(TlsLibrary, TheHostsOpenSslConfigurationIsNotRead) {
  testkit::TempDir dir;
  const auto conf = dir.write("openssl.cnf",
                              "config_diagnostics = 1\n"
                              "openssl_conf = init\n"
                              "[init]\n"
                              "providers = providers\n"
                              "[providers]\n"
                              "broken = broken\n"
                              "[broken]\n"
                              "module = /nonexistent/broken-provider.so\n"
                              "activate = 1\n");
  // Before OpenSSL is first used in this process (each test has one).
  ::setenv("OPENSSL_CONF", conf.c_str(), 1);
  ::setenv("OPENSSL_MODULES", dir.str().c_str(), 1);
  platform::initTlsLibrary();

  testkit::HttpsServer server(
      [](const testkit::RecordedRequest&) { return testkit::Reply::json("{\"tls\":1}"); });
  platform::HttpRequest req;
  req.url = server.url() + "/";
  req.caFile = dir.write("ca.pem", server.identity().certificatePem).string();
  const auto answer = platform::httpRequest(req);
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  EXPECT_EQ(answer->body, "{\"tls\":1}");
}

}  // namespace
