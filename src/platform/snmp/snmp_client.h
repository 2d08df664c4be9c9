#pragma once
// A small SNMP v1/v2c/v3 client over UDP: GET, and walks of a subtree with
// GETNEXT or GETBULK. The scraper in metrics/ talks to SNMP agents only through
// this, so net-snmp stays behind this header. The library is linked in and
// set up at the first client (see loadLibrary).
//
// Thread contract: one SnmpClient is used by one thread at a time. Several
// clients may run on different threads at once; the library's process-wide
// state (its USM user table, engine-time cache) is guarded inside.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace platform::snmp {

enum class Version { V1, V2c, V3 };
enum class SecurityModel { None, Usm };

// Message flags of SNMPv3: what the messages carry.
enum class MsgFlags { NoAuthNoPriv, AuthNoPriv, AuthPriv };

enum class AuthProtocol { None, MD5, SHA, SHA224, SHA256, SHA384, SHA512 };
// AES192/AES256 extend the localized key as draft-blumenthal-aes-usm-04 does,
// AES192C/AES256C as draft-reeder-snmpv3-usm-3desede does.
enum class PrivProtocol { None, DES, AES, AES192, AES256, AES192C, AES256C };

struct UsmParams {
  std::string userName;
  AuthProtocol authProtocol = AuthProtocol::None;
  std::string authPassphrase;
  PrivProtocol privProtocol = PrivProtocol::None;
  std::string privPassphrase;
};

// The ASN.1 BER tag of a value, as it arrives in a variable binding. Floats
// carried in Opaque come with the tags the library gives them once unwrapped.
enum class Asn1Type : std::uint8_t {
  Integer = 0x02,
  BitString = 0x03,
  OctetString = 0x04,
  Null = 0x05,
  ObjectIdentifier = 0x06,
  IpAddress = 0x40,
  Counter32 = 0x41,
  Gauge32 = 0x42,
  TimeTicks = 0x43,
  Opaque = 0x44,
  NsapAddress = 0x45,
  Counter64 = 0x46,
  Uinteger32 = 0x47,
  OpaqueFloat = 0x78,
  OpaqueDouble = 0x79,
  NoSuchObject = 0x80,
  NoSuchInstance = 0x81,
  EndOfMibView = 0x82,
};

// The ASN.1 name of a tag ("Counter32", "OctetString"); "Unknown" for others.
const char* asn1TypeName(Asn1Type type);

// A decoded value: signed for Integer, unsigned for the counters, gauges and
// ticks, text for octet strings (their bytes) and dotted OIDs and addresses,
// double for Opaque floats; nothing for NULL and the exception values.
using Value = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string>;

struct Binding {
  std::string name;  // dotted, with a leading "."
  Asn1Type type = Asn1Type::Null;
  Value value;
  friend bool operator==(const Binding&, const Binding&) = default;
};

struct Response {
  long errorStatus = 0;
  long errorIndex = 0;
  std::vector<Binding> bindings;
};

// Called on the thread running the request.
struct Hooks {
  std::function<void()> onSend;   // after each request packet, retries included
  std::function<void()> onRecv;   // after each answer
  std::function<void()> onRetry;  // before each retry
};

// GET requests carry at most this many OIDs; more is refused before sending.
inline constexpr size_t kMaxOidsPerGet = 60;
inline constexpr std::uint16_t kDefaultPort = 161;
// A Timeout of zero or less means this.
inline constexpr std::chrono::milliseconds kDefaultTimeout{1000};
// Max-repetitions of GETBULK when MaxRepetitions is 0.
inline constexpr std::uint32_t kDefaultMaxRepetitions = 50;
// What one walk may bring before it stops with an error: a peer that keeps
// answering with ever larger OIDs would otherwise be followed for ever. A
// real table of a large switch holds tens of thousands of rows.
inline constexpr size_t kDefaultMaxWalkBindings = 100'000;
inline constexpr size_t kDefaultMaxWalkBytes = size_t{16} << 20;  // names and values

struct Settings {
  std::string host;
  std::uint16_t port = 0;  // 0: kDefaultPort
  std::stop_token cancel;  // checked before each packet and while waiting
  std::uint32_t maxRepetitions = 0;
  int retries = 0;  // negative counts as 0
  std::chrono::nanoseconds timeout{0};
  Version version = Version::V1;
  std::string community;
  std::string contextName;
  SecurityModel securityModel = SecurityModel::None;
  MsgFlags msgFlags = MsgFlags::NoAuthNoPriv;
  UsmParams usm;
  Hooks hooks;
  // The end of all this client does: a packet is not sent past it, and the
  // wait for an answer ends at it (the library's own probe at connect
  // included). The default leaves only the time-outs and retries.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // A walk past either limit fails. Bytes count the bindings' dotted names
  // and their values (text as its length, numbers as eight).
  size_t maxWalkBindings = kDefaultMaxWalkBindings;
  size_t maxWalkBytes = kDefaultMaxWalkBytes;
};

// The message of every error caused by the cancellation of Settings::cancel.
inline constexpr const char* kCanceled = "request canceled";
bool isCanceled(const Error& e);
// The message of every error caused by Settings::deadline.
inline constexpr const char* kDeadlinePassed = "deadline passed";
bool isDeadlinePassed(const Error& e);

// Sets the library up on the first call (a client's construction does too);
// every call gives that set-up's outcome.
Status loadLibrary();

// Parses dotted-decimal OID text ("1.3.6.1", ".1.3.6.1") into its arcs.
Result<std::vector<std::uint32_t>> parseOid(std::string_view text);

class SnmpClient {
 public:
  SnmpClient();
  ~SnmpClient();
  SnmpClient(const SnmpClient&) = delete;
  SnmpClient& operator=(const SnmpClient&) = delete;

  Settings settings;

  // Checks the settings (for SNMPv3: protocols, user name and passphrases
  // the level needs, keys derived from the passphrases) and opens the UDP
  // socket. SNMPv3 learns the agent's engine ID with the first request. The
  // settings are read here; later edits do not count.
  Status connect();
  // One GET for all `oids`, with the retries and time-out of the settings.
  Result<Response> get(const std::vector<std::string>& oids);
  // Every binding under `root`, by GETNEXT requests.
  Result<std::vector<Binding>> walk(const std::string& root);
  // Every binding under `root`, by GETBULK requests (non-repeaters 0).
  Result<std::vector<Binding>> bulkWalk(const std::string& root);
  // Closes the socket; also done by the destructor.
  void close();

 private:
  struct Session;
  Result<std::vector<Binding>> walkWith(const std::string& root, bool bulk);
  std::unique_ptr<Session> session_;
};

}  // namespace platform::snmp
