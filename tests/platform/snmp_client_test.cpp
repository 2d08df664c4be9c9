// The SNMP client against a real snmpd on loopback: every version and USM
// level it speaks, GET and both kinds of walk, and how it fails; and the
// library's loading at the first client, or its absence. CTest runs each test
// in its own process, so each loads (or fails to load) the library afresh.

#include "platform/snmp/snmp_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testkit/snmpd.h"

namespace platform::snmp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSysDescr0 = ".1.3.6.1.2.1.1.1.0";

// One user per security setting the table below tries. The AES-192/256
// users authenticate with SHA-1, whose 20-byte key is shorter than their
// ciphers' keys: only then is the key extended, and only then do the two
// extension methods give different keys.
const char* const kUsers =
    "createUser noauthuser\n"
    "createUser md5user MD5 md5password1\n"
    "createUser shauser SHA shapassword1\n"
    "createUser sha256user SHA-256 sha256password1\n"
    "createUser sha512user SHA-512 sha512password1\n"
    "createUser desuser SHA-256 authpassword1 DES privpassword1\n"
    "createUser aesuser SHA-256 authpassword1 AES privpassword1\n"
    "createUser aes192user SHA authpassword1 AES192 privpassword1\n"
    "createUser aes256user SHA authpassword1 AES256 privpassword1\n"
    "createUser aes192cuser SHA authpassword1 AES192C privpassword1\n"
    "createUser aes256cuser SHA authpassword1 AES256C privpassword1\n"
    "rouser noauthuser noauth\n"
    "rouser md5user auth\n"
    "rouser shauser auth\n"
    "rouser sha256user auth\n"
    "rouser sha512user auth\n"
    "rouser desuser priv\n"
    "rouser aesuser priv\n"
    "rouser aes192user priv\n"
    "rouser aes256user priv\n"
    "rouser aes192cuser priv\n"
    "rouser aes256cuser priv\n";

class SnmpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testkit::SnmpDaemon::unavailable()) GTEST_SKIP() << *why;
    daemon_ = std::make_unique<testkit::SnmpDaemon>(kUsers);
    ASSERT_TRUE(daemon_->running());
  }

  // A v2c client of the daemon with short waits, its packets counted.
  void v2c(SnmpClient& c) {
    c.settings.host = "127.0.0.1";
    c.settings.port = daemon_->port();
    c.settings.version = Version::V2c;
    c.settings.community = "public";
    c.settings.timeout = 500ms;
    c.settings.hooks = {[this] { ++sent_; }, [this] { ++received_; }, [this] { ++retried_; }};
  }

  std::unique_ptr<testkit::SnmpDaemon> daemon_;
  int sent_ = 0, received_ = 0, retried_ = 0;
};

struct SecurityCase {
  const char* name;
  Version version;
  MsgFlags flags;
  const char* user;
  AuthProtocol auth;
  const char* authPass;
  PrivProtocol priv;
  const char* privPass;
};

TEST_F(SnmpClientTest, EveryVersionAndSecurityLevelReadsSysDescr) {
  const SecurityCase cases[] = {
      {"v1", Version::V1, MsgFlags::NoAuthNoPriv, "", AuthProtocol::None, "", PrivProtocol::None,
       ""},
      {"v2c", Version::V2c, MsgFlags::NoAuthNoPriv, "", AuthProtocol::None, "", PrivProtocol::None,
       ""},
      {"v3 noAuthNoPriv", Version::V3, MsgFlags::NoAuthNoPriv, "noauthuser", AuthProtocol::None, "",
       PrivProtocol::None, ""},
      {"v3 MD5", Version::V3, MsgFlags::AuthNoPriv, "md5user", AuthProtocol::MD5, "md5password1",
       PrivProtocol::None, ""},
      {"v3 SHA", Version::V3, MsgFlags::AuthNoPriv, "shauser", AuthProtocol::SHA, "shapassword1",
       PrivProtocol::None, ""},
      {"v3 SHA256", Version::V3, MsgFlags::AuthNoPriv, "sha256user", AuthProtocol::SHA256,
       "sha256password1", PrivProtocol::None, ""},
      {"v3 SHA512", Version::V3, MsgFlags::AuthNoPriv, "sha512user", AuthProtocol::SHA512,
       "sha512password1", PrivProtocol::None, ""},
      {"v3 SHA256+DES", Version::V3, MsgFlags::AuthPriv, "desuser", AuthProtocol::SHA256,
       "authpassword1", PrivProtocol::DES, "privpassword1"},
      {"v3 SHA256+AES", Version::V3, MsgFlags::AuthPriv, "aesuser", AuthProtocol::SHA256,
       "authpassword1", PrivProtocol::AES, "privpassword1"},
      {"v3 SHA+AES192", Version::V3, MsgFlags::AuthPriv, "aes192user", AuthProtocol::SHA,
       "authpassword1", PrivProtocol::AES192, "privpassword1"},
      {"v3 SHA+AES256", Version::V3, MsgFlags::AuthPriv, "aes256user", AuthProtocol::SHA,
       "authpassword1", PrivProtocol::AES256, "privpassword1"},
      {"v3 SHA+AES192C", Version::V3, MsgFlags::AuthPriv, "aes192cuser", AuthProtocol::SHA,
       "authpassword1", PrivProtocol::AES192C, "privpassword1"},
      {"v3 SHA+AES256C", Version::V3, MsgFlags::AuthPriv, "aes256cuser", AuthProtocol::SHA,
       "authpassword1", PrivProtocol::AES256C, "privpassword1"},
  };
  for (const SecurityCase& c : cases) {
    SCOPED_TRACE(c.name);
    SnmpClient client;
    v2c(client);
    client.settings.version = c.version;
    client.settings.securityModel = SecurityModel::Usm;
    client.settings.msgFlags = c.flags;
    client.settings.usm = {c.user, c.auth, c.authPass, c.priv, c.privPass};
    ASSERT_TRUE(client.connect().ok()) << daemon_->logTail();
    auto r = client.get({kSysDescr0});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->errorStatus, 0);
    ASSERT_EQ(r->bindings.size(), 1u);
    EXPECT_EQ(r->bindings[0],
              (Binding{kSysDescr0, Asn1Type::OctetString, testkit::SnmpDaemon::kSysDescr}));
  }
}

// The key extensions really differ: a client using another variant than the
// user's is refused, so no variant silently stands in for another.
TEST_F(SnmpClientTest, APrivacyVariantOtherThanTheUsersFails) {
  const std::pair<const char*, PrivProtocol> cases[] = {
      {"aes192user", PrivProtocol::AES192C}, {"aes256user", PrivProtocol::AES256C},
      {"aes256cuser", PrivProtocol::AES256}, {"aesuser", PrivProtocol::DES},
      {"aes192user", PrivProtocol::AES},     {"aes192user", PrivProtocol::AES256},
  };
  for (const auto& [user, priv] : cases) {
    SCOPED_TRACE(user);
    SnmpClient client;
    v2c(client);
    client.settings.timeout = 100ms;
    client.settings.version = Version::V3;
    client.settings.securityModel = SecurityModel::Usm;
    client.settings.msgFlags = MsgFlags::AuthPriv;
    const AuthProtocol auth =
        std::string(user) == "aesuser" ? AuthProtocol::SHA256 : AuthProtocol::SHA;
    client.settings.usm = {user, auth, "authpassword1", priv, "privpassword1"};
    ASSERT_TRUE(client.connect().ok());
    EXPECT_FALSE(client.get({kSysDescr0}).ok());
  }
}

TEST_F(SnmpClientTest, ConnectRefusesIncompleteUsmSettings) {
  struct Case {
    const char* name;
    MsgFlags flags;
    UsmParams usm;
    const char* want;
  };
  const Case cases[] = {
      {"no user", MsgFlags::NoAuthNoPriv, {}, "SNMPv3 needs a user name"},
      {"no auth protocol",
       MsgFlags::AuthNoPriv,
       {"u", AuthProtocol::None, "password1"},
       "authentication protocol not set or not supported"},
      {"no auth passphrase",
       MsgFlags::AuthNoPriv,
       {"u", AuthProtocol::SHA, ""},
       "authentication passphrase missing"},
      {"short passphrase",
       MsgFlags::AuthNoPriv,
       {"u", AuthProtocol::SHA, "short"},
       "cannot derive the authentication key (passphrases need 8 characters)"},
      {"no priv protocol",
       MsgFlags::AuthPriv,
       {"u", AuthProtocol::SHA, "password1", PrivProtocol::None, "password2"},
       "privacy protocol not set or not supported"},
      {"no priv passphrase",
       MsgFlags::AuthPriv,
       {"u", AuthProtocol::SHA, "password1", PrivProtocol::AES, ""},
       "privacy passphrase missing"},
      {"short priv passphrase",
       MsgFlags::AuthPriv,
       {"u", AuthProtocol::SHA, "password1", PrivProtocol::AES, "short"},
       "cannot derive the privacy key (passphrases need 8 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnmpClient client;
    v2c(client);
    client.settings.version = Version::V3;
    client.settings.securityModel = SecurityModel::Usm;
    client.settings.msgFlags = c.flags;
    client.settings.usm = c.usm;
    const Status st = client.connect();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message, c.want);
    EXPECT_EQ(sent_, 0);
  }
}

TEST_F(SnmpClientTest, GetNextAndGetBulkWalksOfSystemAgree) {
  SnmpClient client;
  v2c(client);
  client.settings.maxRepetitions = 3;  // several GETBULK rounds
  ASSERT_TRUE(client.connect().ok());
  auto next = client.walk("1.3.6.1.2.1.1");
  auto bulk = client.bulkWalk(".1.3.6.1.2.1.1");
  ASSERT_TRUE(next.ok()) << next.error().message;
  ASSERT_TRUE(bulk.ok()) << bulk.error().message;
  ASSERT_GE(next->size(), 8u);
  EXPECT_EQ(next->front(),
            (Binding{kSysDescr0, Asn1Type::OctetString, testkit::SnmpDaemon::kSysDescr}));
  // sysUpTime moves between the two walks; names and types do not.
  ASSERT_EQ(next->size(), bulk->size());
  for (size_t i = 0; i < next->size(); ++i) {
    EXPECT_EQ((*next)[i].name, (*bulk)[i].name);
    EXPECT_EQ((*next)[i].type, (*bulk)[i].type);
    EXPECT_EQ((*next)[i].name.rfind(".1.3.6.1.2.1.1.", 0), 0u);
  }
  EXPECT_EQ(sent_, received_);
  EXPECT_EQ(retried_, 0);
}

TEST_F(SnmpClientTest, TooManyOidsAndBadOidsAreRefusedBeforeSending) {
  SnmpClient client;
  v2c(client);
  ASSERT_TRUE(client.connect().ok());
  const auto tooMany = client.get(std::vector<std::string>(61, kSysDescr0));
  ASSERT_FALSE(tooMany.ok());
  EXPECT_EQ(tooMany.error().message, "oid count (61) is greater than MaxOids (60)");
  for (const char* bad : {"", ".", "1", "1..3", "1.3.", "1.x.3", "1.3.99999999999"}) {
    EXPECT_FALSE(client.get({bad}).ok()) << bad;
    EXPECT_FALSE(client.bulkWalk(bad).ok()) << bad;
  }
  EXPECT_EQ(sent_, 0);
  EXPECT_TRUE(client.get(std::vector<std::string>(60, kSysDescr0)).ok());
}

// A name is resolved before the library sees the target (it resolves
// nothing itself); one that resolves to nothing fails without a packet.
TEST_F(SnmpClientTest, ANamedTargetIsResolvedFirst) {
  SnmpClient client;
  v2c(client);
  client.settings.host = "localhost";
  ASSERT_TRUE(client.connect().ok());
  const auto answer = client.get({kSysDescr0});
  ASSERT_TRUE(answer.ok()) << answer.error().message;
  SnmpClient nowhere;
  v2c(nowhere);
  nowhere.settings.host = "snmp.example.invalid";
  const Status st = nowhere.connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message, "resolving snmp.example.invalid: Domain name not found");
  EXPECT_EQ(sent_, 1);
}

// Linked in: set up by the first client, with nothing to load or install.
TEST(SnmpLibrary, IsLinkedInAndSetUpByTheFirstClient) {
  SnmpClient client;
  EXPECT_TRUE(loadLibrary().ok());
}

}  // namespace
}  // namespace platform::snmp
