#include "platform/snmp/snmp_client.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/net/resolver.h"
#include "platform/snmp/netsnmp_api.h"

namespace platform::snmp {
namespace {

// net-snmp keeps process-wide state (its USM user table, engine times, the
// session list); every call that may touch it runs under this lock. It is
// held while the library builds, sends and decodes, never while a request
// waits for its answer, so clients on several threads wait side by side.
// The exception is the engine probe of an SNMPv3 session, which the library
// makes inside snmp_sess_open when it is not given the engine ID: for a
// target named by a host name, or whose answer to our discovery we could
// not read.
std::mutex& libraryLock() {
  static std::mutex m;
  return m;
}

// The library's table. Called only where a session exists or connect() has
// just loaded it, so the load has succeeded.
const NetSnmpApi& lib() { return *netSnmpApi().value(); }

using Arcs = std::vector<oid>;

// A key derived from a passphrase (RFC 3414's password to key): a million
// bytes hashed, several milliseconds of CPU for each of the two keys of an
// authPriv user, and a session is opened for every scrape. The keys of the
// passphrases in use are kept for the next scrape: they are worth no more
// than the passphrases the settings already hold in memory. A handful of
// users at most; the oldest goes past kKeptKeys.
struct DerivedKey {
  AuthProtocol hash;
  std::string passphrase;
  std::vector<u_char> key;
};

std::vector<DerivedKey>& derivedKeys() {
  static std::vector<DerivedKey> keys;
  return keys;
}

constexpr size_t kKeptKeys = 16;

// generate_Ku, or the key it gave for the same hash and passphrase before.
// Under libraryLock().
bool passphraseKey(AuthProtocol hash, const oid* proto, size_t protoLen,
                   const std::string& passphrase, u_char* key, size_t* keyLen) {
  auto& kept = derivedKeys();
  for (const DerivedKey& k : kept) {
    if (k.hash == hash && k.passphrase == passphrase && k.key.size() <= *keyLen) {
      std::copy(k.key.begin(), k.key.end(), key);
      *keyLen = k.key.size();
      return true;
    }
  }
  if (lib().generate_Ku(proto, protoLen, reinterpret_cast<const u_char*>(passphrase.data()),
                        passphrase.size(), key, keyLen) != SNMPERR_SUCCESS) {
    return false;
  }
  if (kept.size() >= kKeptKeys) kept.erase(kept.begin());
  kept.push_back({hash, passphrase, std::vector<u_char>(key, key + *keyLen)});
  return true;
}

std::string dotted(const oid* arcs, size_t n) {
  std::string s;
  s.reserve(n * 4);
  for (size_t i = 0; i < n; ++i) {
    s += '.';
    s += std::to_string(arcs[i]);
  }
  return s;
}

Result<Arcs> toArcs(std::string_view text) {
  auto parsed = parseOid(text);
  if (!parsed.ok()) return parsed.error();
  return Arcs(parsed->begin(), parsed->end());
}

bool inSubtree(const Arcs& root, const oid* name, size_t len) {
  return len > root.size() && std::equal(root.begin(), root.end(), name);
}

struct Decoded {
  Binding binding;
  Arcs arcs;
};

Decoded decode(const netsnmp_variable_list* v) {
  Decoded d;
  d.arcs.assign(v->name, v->name + v->name_length);
  d.binding.name = dotted(v->name, v->name_length);
  d.binding.type = static_cast<Asn1Type>(v->type);
  Value& out = d.binding.value;
  switch (v->type) {
    case ASN_INTEGER: out = static_cast<std::int64_t>(*v->val.integer); break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER:
      // The library keeps 32-bit unsigned values in a long.
      out = static_cast<std::uint64_t>(static_cast<unsigned long>(*v->val.integer) & 0xffffffffUL);
      break;
    case ASN_COUNTER64:
      out = (static_cast<std::uint64_t>(v->val.counter64->high) << 32) |
            (static_cast<std::uint64_t>(v->val.counter64->low) & 0xffffffffULL);
      break;
    case ASN_OCTET_STR:
    case ASN_BIT_STR:
    case ASN_NSAP:
      out = std::string(reinterpret_cast<const char*>(v->val.string), v->val_len);
      break;
    case ASN_OBJECT_ID: out = dotted(v->val.objid, v->val_len / sizeof(oid)); break;
    case ASN_IPADDRESS:
      if (v->val_len == 4) {
        const u_char* b = v->val.string;
        out = std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
              std::to_string(b[3]);
      }
      break;
#ifdef NETSNMP_WITH_OPAQUE_SPECIAL_TYPES
    case ASN_OPAQUE_FLOAT: out = static_cast<double>(*v->val.floatVal); break;
    case ASN_OPAQUE_DOUBLE: out = *v->val.doubleVal; break;
#endif
    default: break;  // NULL, exceptions, raw Opaque: no value
  }
  return d;
}

// What a walk's limit in bytes counts for one binding.
size_t bindingBytes(const Binding& b) {
  if (const auto* text = std::get_if<std::string>(&b.value)) return b.name.size() + text->size();
  return b.name.size() + 8;
}

// How long one exchange may wait for its answer, in the library's unit: the
// time-out, or what is left of the deadline when that is less. Nothing once
// the deadline has passed.
std::optional<long> exchangeWaitUs(std::chrono::nanoseconds timeout,
                                   std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return std::nullopt;
  const auto wait = std::min<std::chrono::nanoseconds>(timeout, deadline - now);
  return std::max<long>(1, std::chrono::duration_cast<std::chrono::microseconds>(wait).count());
}

bool isException(u_char type) {
  return type == SNMP_NOSUCHOBJECT || type == SNMP_NOSUCHINSTANCE || type == SNMP_ENDOFMIBVIEW;
}

const oid* authOid(AuthProtocol p, size_t& len) {
  len = USM_AUTH_PROTO_SHA_LEN;
  switch (p) {
#ifndef NETSNMP_DISABLE_MD5
    case AuthProtocol::MD5: return lib().usmHMACMD5AuthProtocol;
#endif
    case AuthProtocol::SHA: return lib().usmHMACSHA1AuthProtocol;
    case AuthProtocol::SHA224: return lib().usmHMAC128SHA224AuthProtocol;
    case AuthProtocol::SHA256: return lib().usmHMAC192SHA256AuthProtocol;
    case AuthProtocol::SHA384: return lib().usmHMAC256SHA384AuthProtocol;
    case AuthProtocol::SHA512: return lib().usmHMAC384SHA512AuthProtocol;
    default: return nullptr;
  }
}

const oid* privOid(PrivProtocol p, size_t& len) {
  switch (p) {
#ifndef NETSNMP_DISABLE_DES
    case PrivProtocol::DES: len = USM_PRIV_PROTO_DES_LEN; return lib().usmDESPrivProtocol;
#endif
    case PrivProtocol::AES: len = USM_PRIV_PROTO_AES_LEN; return lib().usmAESPrivProtocol;
#ifdef NETSNMP_DRAFT_BLUMENTHAL_AES_04
    case PrivProtocol::AES192:
      len = OID_LENGTH(usmAES192PrivProtocol);
      return lib().usmAES192PrivProtocol;
    case PrivProtocol::AES256:
      len = OID_LENGTH(usmAES256PrivProtocol);
      return lib().usmAES256PrivProtocol;
    case PrivProtocol::AES192C:
      len = OID_LENGTH(usmAES192CiscoPrivProtocol);
      return lib().usmAES192CiscoPrivProtocol;
    case PrivProtocol::AES256C:
      len = OID_LENGTH(usmAES256CiscoPrivProtocol);
      return lib().usmAES256CiscoPrivProtocol;
#endif
    default: return nullptr;
  }
}

const char* privName(PrivProtocol p) {
  switch (p) {
    case PrivProtocol::DES: return "DES";
    case PrivProtocol::AES: return "AES";
    case PrivProtocol::AES192: return "AES192";
    case PrivProtocol::AES256: return "AES256";
    case PrivProtocol::AES192C: return "AES192C";
    case PrivProtocol::AES256C: return "AES256C";
    default: return "none";
  }
}

// The text net-snmp keeps for the last failure of a session struct.
std::string sessionErrorText(netsnmp_session* s) {
  int liberr = 0, syserr = 0;
  char* text = nullptr;
  lib().snmp_error(s, &liberr, &syserr, &text);
  std::string out = text ? text : "unknown SNMP library error";
  free(text);  // NOLINT(cppcoreguidelines-no-malloc): the library's allocation
  return out;
}

std::string handleErrorText(void* handle) {
  int liberr = 0, syserr = 0;
  char* text = nullptr;
  lib().snmp_sess_error(handle, &liberr, &syserr, &text);
  std::string out = text ? text : "unknown SNMP library error";
  free(text);  // NOLINT(cppcoreguidelines-no-malloc): the library's allocation
  return out;
}

// The USM users the library holds for `engine` (every engine when empty)
// by the name `name`. Under libraryLock().
void forgetUsmUser(const std::string& engine, const std::string& name) {
  for (usmUser* u = lib().usm_get_userList(); u != nullptr;) {
    usmUser* next = u->next;
    const bool sameEngine =
        engine.empty() ||
        (u->engineID != nullptr &&
         engine == std::string_view(reinterpret_cast<const char*>(u->engineID), u->engineIDLen));
    if (u->name != nullptr && name == u->name && sameEngine) {
      (void)lib().usm_remove_user(u);  // returns the list's head, not `u`
      lib().usm_free_user(u);
    }
    u = next;
  }
}

// What the keys of a USM user are made from.
std::string usmFingerprint(const Settings& s) {
  std::string f;
  for (const std::string* part : {&s.usm.userName, &s.usm.authPassphrase, &s.usm.privPassphrase}) {
    f += *part;
    f.push_back('\0');
  }
  f += std::to_string(static_cast<int>(s.usm.authProtocol)) + "/" +
       std::to_string(static_cast<int>(s.usm.privProtocol)) + "/" +
       std::to_string(static_cast<int>(s.msgFlags));
  return f;
}

// By engine ID and user name, the settings the library's user was made
// from. Under libraryLock(); a few entries per device at most, and past
// kKnownUsers it starts again (an entry then missing only costs a reopen).
std::map<std::string, std::string>& usmUsersMade() {
  static auto* made = new std::map<std::string, std::string>;
  return *made;
}
constexpr size_t kKnownUsers = 10'000;

// The library matches answers by request id alone, from whatever address
// they come. Connecting its UDP socket to the agent makes the kernel drop
// datagrams from anyone else, so a forged answer needs the agent's address.
void pinPeer(void* handle) {
  netsnmp_transport* t = lib().snmp_sess_transport(handle);
  if (t == nullptr || t->sock < 0 || t->data == nullptr ||
      t->data_length < static_cast<int>(sizeof(netsnmp_indexed_addr_pair)))
    return;
  const auto* pair = static_cast<const netsnmp_indexed_addr_pair*>(t->data);
  const sockaddr* sa = &pair->remote_addr.sa;
  socklen_t len = 0;
  if (sa->sa_family == AF_INET)
    len = sizeof(sockaddr_in);
  else if (sa->sa_family == AF_INET6)
    len = sizeof(sockaddr_in6);
  else
    return;
  // Best effort: unconnected, the session still works as the library meant.
  (void)::connect(t->sock, sa, len);
}

// How long a wait for an answer sleeps at most before it looks at the
// caller's cancellation again.
constexpr std::chrono::milliseconds kCancelCheck{100};

// An SNMPv3 discovery request (RFC 3414, 4): no engine, no user, no
// varbind, reportable; msgID and request-id are filled in at offsets 9 and
// 52. Any agent answers it with a report.
constexpr unsigned char kDiscovery[] = {
    0x30, 0x3e, 0x02, 0x01, 0x03, 0x30, 0x11, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00,
    0xff, 0xe3, 0x04, 0x01, 0x04, 0x02, 0x01, 0x03, 0x04, 0x10, 0x30, 0x0e, 0x04, 0x00, 0x02, 0x01,
    0x00, 0x02, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00, 0x04, 0x00, 0x30, 0x14, 0x04, 0x00, 0x04, 0x00,
    0xa0, 0x0e, 0x02, 0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x00};

// One BER element of `in` at `at`: its tag, and its content in `content`;
// `at` moves past it. False when `in` ends first or uses a form we do not
// read.
bool berElement(std::string_view in, size_t& at, unsigned char& tag, std::string_view& content) {
  if (at + 2 > in.size()) return false;
  tag = static_cast<unsigned char>(in[at]);
  size_t len = static_cast<unsigned char>(in[at + 1]);
  at += 2;
  if (len & 0x80) {
    const size_t bytes = len & 0x7f;
    if (bytes == 0 || bytes > 2 || at + bytes > in.size()) return false;
    len = 0;
    for (size_t i = 0; i < bytes; ++i) len = (len << 8) | static_cast<unsigned char>(in[at++]);
  }
  if (at + len > in.size()) return false;
  content = in.substr(at, len);
  at += len;
  return true;
}

// The authoritative engine ID of an SNMPv3 message (RFC 3414, 2.4): the
// first field of its security parameters; empty when it cannot be read.
std::string reportedEngine(std::string_view message) {
  unsigned char tag = 0;
  std::string_view content, field;
  size_t at = 0;
  if (!berElement(message, at, tag, content) || tag != 0x30) return {};
  size_t in = 0;
  // version, header, then the security parameters as an OCTET STRING
  for (int i = 0; i < 3; ++i)
    if (!berElement(content, in, tag, field)) return {};
  if (tag != 0x04) return {};
  size_t p = 0;
  std::string_view params, engine;
  if (!berElement(field, p, tag, params) || tag != 0x30) return {};
  size_t e = 0;
  if (!berElement(params, e, tag, engine) || tag != 0x04) return {};
  return std::string(engine);
}

// Whether an SNMPv3 agent at the numeric address `host` answers at all,
// asked with our own discovery request and without libraryLock(): the
// library would learn the engine ID inside snmp_sess_open, under the lock,
// and a silent agent would hold every other client for its time-out (and
// any agent, for its round trip). A host that
// is a name is left to the library. Packets go through the hooks. The
// agent's engine ID when it answered (empty for a name, or an answer we
// cannot read).
Result<std::string> agentAnswers(const Settings& s, std::chrono::nanoseconds timeout) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  const std::uint16_t port = htons(s.port == 0 ? kDefaultPort : s.port);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  if (::inet_pton(AF_INET, s.host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = port;
    len = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, s.host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = port;
    len = sizeof(sockaddr_in6);
  } else {
    return std::string();
  }
  const int fd = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();  // the library will say what is wrong
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) return std::string();

  unsigned char probe[sizeof kDiscovery];
  std::copy(std::begin(kDiscovery), std::end(kDiscovery), probe);
  // Four-byte ids without a leading zero byte, as BER wants them.
  static std::atomic<std::uint32_t> next{0x10000000};
  const std::uint32_t id = 0x10000000 | (next.fetch_add(1) & 0x6fffffff);
  for (int at : {9, 52})
    for (int i = 0; i < 4; ++i) probe[at + i] = static_cast<unsigned char>(id >> (24 - 8 * i));

  const int retries = std::max(0, s.retries);
  for (int attempt = 0; attempt <= retries; ++attempt) {
    if (s.cancel.stop_requested()) return Error(kCanceled);
    const std::optional<long> waitUs = exchangeWaitUs(timeout, s.deadline);
    if (!waitUs) return Error(kDeadlinePassed);
    if (attempt > 0 && s.hooks.onRetry) s.hooks.onRetry();
    if (s.hooks.onSend) s.hooks.onSend();
    (void)::send(fd, probe, sizeof probe, MSG_NOSIGNAL);
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(*waitUs);
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
      if (s.cancel.stop_requested()) return Error(kCanceled);
      const auto slice = std::min<std::chrono::nanoseconds>(end - now, kCancelCheck);
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1,
                 static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count())) <=
          0)
        continue;
      unsigned char answer[2048];
      if (const ssize_t n = ::recv(fd, answer, sizeof answer, MSG_DONTWAIT); n >= 0) {
        if (s.hooks.onRecv) s.hooks.onRecv();
        return reportedEngine(
            std::string_view(reinterpret_cast<const char*>(answer), static_cast<size_t>(n)));
      }
      if (errno == ECONNREFUSED) return Error("connection refused (nothing listens on the port)");
    }
  }
  if (std::chrono::steady_clock::now() >= s.deadline) return Error(kDeadlinePassed);
  return Error("request timeout (after " + std::to_string(retries) + " retries)");
}

}  // namespace

const char* asn1TypeName(Asn1Type type) {
  switch (type) {
    case Asn1Type::Integer: return "Integer";
    case Asn1Type::BitString: return "BitString";
    case Asn1Type::OctetString: return "OctetString";
    case Asn1Type::Null: return "Null";
    case Asn1Type::ObjectIdentifier: return "ObjectIdentifier";
    case Asn1Type::IpAddress: return "IPAddress";
    case Asn1Type::Counter32: return "Counter32";
    case Asn1Type::Gauge32: return "Gauge32";
    case Asn1Type::TimeTicks: return "TimeTicks";
    case Asn1Type::Opaque: return "Opaque";
    case Asn1Type::NsapAddress: return "NsapAddress";
    case Asn1Type::Counter64: return "Counter64";
    case Asn1Type::Uinteger32: return "Uinteger32";
    case Asn1Type::OpaqueFloat: return "OpaqueFloat";
    case Asn1Type::OpaqueDouble: return "OpaqueDouble";
    case Asn1Type::NoSuchObject: return "NoSuchObject";
    case Asn1Type::NoSuchInstance: return "NoSuchInstance";
    case Asn1Type::EndOfMibView: return "EndOfMibView";
  }
  return "Unknown";
}

bool isCanceled(const Error& e) { return e.message == kCanceled; }
bool isDeadlinePassed(const Error& e) { return e.message == kDeadlinePassed; }

Result<std::vector<std::uint32_t>> parseOid(std::string_view text) {
  const std::string shown(text);
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  std::vector<std::uint32_t> arcs;
  while (!text.empty()) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    std::uint32_t arc = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), arc);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size())
      return Error("invalid OID \"" + shown + "\"");
    arcs.push_back(arc);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
    if (text.empty()) return Error("invalid OID \"" + shown + "\"");
  }
  // BER needs two arcs; MAX_OID_LEN is the library's own ceiling.
  if (arcs.size() < 2 || arcs.size() > MAX_OID_LEN) return Error("invalid OID \"" + shown + "\"");
  return arcs;
}

// What the library's callback learnt about the request in flight. Written
// only inside the library's calls, under libraryLock(), on the thread that
// owns the session.
struct Pending {
  std::vector<int> reqids;  // of every attempt: a late answer to one is as good
  bool done = false;
  int status = STAT_TIMEOUT;
  netsnmp_pdu* answer = nullptr;  // ours to free
};

// The session's callback, in the manner of the library's own synchronous
// wait, so that the wait itself can happen outside libraryLock().
int onMessage(int op, netsnmp_session* session, int reqid, netsnmp_pdu* pdu, void* magic) {
  auto* p = static_cast<Pending*>(magic);
  // The library telling that it sends the request again (with the agent's
  // time, after a report): the wait goes on.
  if (op == NETSNMP_CALLBACK_OP_RESEND) return 1;
  const bool ours = std::find(p->reqids.begin(), p->reqids.end(), reqid) != p->reqids.end();
  if (p->done || (!ours && !(pdu != nullptr && pdu->command == SNMP_MSG_REPORT))) return 1;
  p->done = true;
  // A report comes as a received message, or, when the agent's report says
  // our security parameters are wrong, as a security error: its type is
  // the cause either way.
  const bool message =
      op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE ||
      (op == NETSNMP_CALLBACK_OP_SEC_ERROR && pdu != nullptr && pdu->command == SNMP_MSG_REPORT);
  if (message && pdu != nullptr) {
    if (pdu->command == SNMP_MSG_REPORT) {
      const int report = lib().snmpv3_get_report_type(pdu);
      // The library sends again with the agent's boots and time itself.
      if (report == SNMPERR_NOT_IN_TIME_WINDOW) p->done = false;
      p->status = STAT_ERROR;
      session->s_snmp_errno = report;
    } else if (pdu->command == SNMP_MSG_RESPONSE) {
      p->answer = lib().snmp_clone_pdu(pdu);
      p->status = p->answer != nullptr ? STAT_SUCCESS : STAT_ERROR;
      session->s_snmp_errno = p->answer != nullptr ? SNMPERR_SUCCESS : SNMPERR_MALLOC;
    } else {
      p->status = STAT_ERROR;
      session->s_snmp_errno = SNMPERR_PROTOCOL;
    }
  } else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
    p->status = STAT_TIMEOUT;
  } else {
    // A security failure or a failed send: the library has noted its cause.
    p->status = STAT_ERROR;
    if (session->s_snmp_errno == SNMPERR_SUCCESS) session->s_snmp_errno = SNMPERR_ABORT;
  }
  return 1;
}

struct SnmpClient::Session {
  void* handle = nullptr;
  int fd = -1;  // the session's UDP socket
  Settings s;   // as they were at connect
  Pending pending;

  ~Session() {
    if (pending.answer != nullptr) lib().snmp_free_pdu(pending.answer);
  }

  // One exchange: sends `copy` (the library's to free) and waits up to
  // `waitUs` for its answer. libraryLock() is held only while the library
  // works, never during the wait: requests to other agents go on meanwhile.
  // STAT_SUCCESS with pending.answer set, STAT_TIMEOUT, or STAT_ERROR with
  // the failure's text in `failure`.
  int exchange(netsnmp_pdu* copy, long waitUs, std::string& failure) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(waitUs);
    {
      std::lock_guard lock(libraryLock());
      // The library gives up on a request after the session's time-out.
      lib().snmp_sess_session(handle)->timeout = waitUs;
      const int reqid = lib().snmp_sess_send(handle, copy);
      if (reqid == 0) {
        failure = handleErrorText(handle);
        lib().snmp_free_pdu(copy);  // not taken on failure
        return STAT_ERROR;
      }
      pending.reqids.push_back(reqid);
    }
    while (!pending.done) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) {
        std::lock_guard lock(libraryLock());
        // Drops the expired request (and calls back with a time-out).
        lib().snmp_sess_timeout(handle);
        if (!pending.done) {
          pending.done = true;
          pending.status = STAT_TIMEOUT;
        }
        break;
      }
      if (s.cancel.stop_requested()) {
        failure = kCanceled;
        return STAT_ERROR;
      }
      const auto slice = std::min<std::chrono::nanoseconds>(end - now, kCancelCheck);
      pollfd p{fd, POLLIN, 0};
      const int ready = ::poll(
          &p, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
      if (ready < 0 && errno != EINTR) {
        failure = std::string("waiting for the answer: ") + std::strerror(errno);
        return STAT_ERROR;
      }
      if (ready <= 0) continue;
      if ((p.revents & POLLERR) != 0) {
        // The kernel's word that nothing listens on the agent's port (the
        // socket is connected to it): waiting longer would not change it.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == ECONNREFUSED) {
          failure = "connection refused (nothing listens on the port)";
          return STAT_ERROR;
        }
      }
      if ((p.revents & POLLIN) == 0) continue;
      std::lock_guard lock(libraryLock());
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(fd, &fds);
      (void)lib().snmp_sess_read(handle, &fds);
    }
    if (pending.status == STAT_ERROR && failure.empty()) failure = handleErrorText(handle);
    return pending.status;
  }

  // Sends `pdu` (owned here) until an answer comes, the retries run out or
  // the client is cancelled. The answer is the caller's to free.
  Result<netsnmp_pdu*> request(netsnmp_pdu* pdu) {
    const int retries = std::max(0, s.retries);
    pending = Pending{};
    for (int attempt = 0; attempt <= retries; ++attempt) {
      if (s.cancel.stop_requested()) {
        lib().snmp_free_pdu(pdu);
        return Error(kCanceled);
      }
      const std::optional<long> waitUs = exchangeWaitUs(s.timeout, s.deadline);
      if (!waitUs) {
        lib().snmp_free_pdu(pdu);
        return Error(kDeadlinePassed);
      }
      if (attempt > 0 && s.hooks.onRetry) s.hooks.onRetry();
      // The library frees the PDU it sends, whatever the outcome.
      netsnmp_pdu* copy = lib().snmp_clone_pdu(pdu);
      if (copy == nullptr) {
        lib().snmp_free_pdu(pdu);
        return Error("cannot build the SNMP request");
      }
      if (s.hooks.onSend) s.hooks.onSend();
      std::string failure;
      const int status = exchange(copy, *waitUs, failure);
      if (status == STAT_SUCCESS) {
        if (s.hooks.onRecv) s.hooks.onRecv();
        lib().snmp_free_pdu(pdu);
        netsnmp_pdu* answer = pending.answer;
        pending.answer = nullptr;
        return answer;
      }
      if (status != STAT_TIMEOUT) {
        lib().snmp_free_pdu(pdu);
        return Error(failure.empty() ? "SNMP request failed" : failure);
      }
      // The next attempt is a new request: the one in flight is forgotten.
      pending.done = false;
    }
    lib().snmp_free_pdu(pdu);
    if (std::chrono::steady_clock::now() >= s.deadline) return Error(kDeadlinePassed);
    return Error("request timeout (after " + std::to_string(retries) + " retries)");
  }
};

namespace {

// A session's settings as the library takes them, made step by step, with
// the strings they point into: those must live until the session is open.
// The protocol identifiers it copies are freed with it, whatever step
// failed.
class SessionSetup {
 public:
  SessionSetup() { lib().snmp_sess_init(&in_); }
  ~SessionSetup() {
    SNMP_FREE(in_.securityAuthProto);
    SNMP_FREE(in_.securityPrivProto);
  }
  SessionSetup(const SessionSetup&) = delete;
  SessionSetup& operator=(const SessionSetup&) = delete;

  Status setPeer(const Settings& s);
  Status setTiming(Settings& s);
  void setVersion(const Settings& s);
  Status setUsm(const Settings& s);
  void setEngine(const std::string& engine);
  Result<void*> open(const Settings& s, const std::string& engine, Pending& pending);

 private:
  Status setAuth(const Settings& s);
  Status setPriv(const Settings& s);
  Status addKey(const Settings& s, int level, const oid* proto, size_t len,
                const std::string& passphrase, const char* failure);

  netsnmp_session in_;
  std::string peer_;
  std::string community_;
  std::string user_;
  std::string context_;
  std::string engine_;
};

// The engine ID our discovery learnt is handed to the library, which then
// does not ask for it again inside snmp_sess_open: that exchange would run
// under libraryLock(), and a device's round trip there would hold every
// other scrape. The session's first authenticated request learns the
// engine's time from the agent's report, and the library sends it again.
void SessionSetup::setEngine(const std::string& engine) {
  engine_ = engine;
  in_.securityEngineID = reinterpret_cast<u_char*>(engine_.data());
  in_.securityEngineIDLen = engine_.size();
  in_.contextEngineID = in_.securityEngineID;
  in_.contextEngineIDLen = in_.securityEngineIDLen;
  in_.flags |= SNMP_FLAGS_DONT_PROBE;
}

// The library is handed an address, never a name: it resolves nothing
// itself (see netsnmp_names.cpp), the resolver does, within the deadline.
Status SessionSetup::setPeer(const Settings& s) {
  std::string address = s.host;
  if (!isIpLiteral(address)) {
    std::optional<std::chrono::steady_clock::time_point> by;
    if (s.deadline != std::chrono::steady_clock::time_point::max()) by = s.deadline;
    auto found = resolveHost(s.host, "0", by);
    if (by && std::chrono::steady_clock::now() >= *by) return Error(kDeadlinePassed);
    if (!found.ok()) return Error("resolving " + s.host + ": " + found.error().message);
    address = found->front().address().to_string();
  }
  // Appended piece by piece: g++ 12 at -O3 misreads "literal" + string + ...
  // as an overlapping copy.
  const bool v6 = address.find(':') != std::string::npos;
  peer_ = v6 ? "udp6:[" : "udp:";
  peer_.append(address);
  if (v6) peer_.push_back(']');
  peer_.push_back(':');
  peer_.append(std::to_string(s.port == 0 ? kDefaultPort : s.port));
  in_.peername = peer_.data();
  return {};
}

// Settles the time-out in `s` too: the session's requests take it from
// there.
Status SessionSetup::setTiming(Settings& s) {
  const auto timeout = s.timeout > std::chrono::nanoseconds::zero()
                           ? s.timeout
                           : std::chrono::nanoseconds(kDefaultTimeout);
  // An SNMPv3 session learns the agent's engine ID on opening, with this
  // time-out; requests set their own.
  const std::optional<long> waitUs = exchangeWaitUs(timeout, s.deadline);
  if (!waitUs) return Error(kDeadlinePassed);
  in_.timeout = *waitUs;
  s.timeout = timeout;
  // The library would retry on its own inside each exchange; Session::request
  // retries instead, so that every packet passes through the hooks.
  in_.retries = 0;
  return {};
}

void SessionSetup::setVersion(const Settings& s) {
  switch (s.version) {
    case Version::V1: in_.version = SNMP_VERSION_1; break;
    case Version::V2c: in_.version = SNMP_VERSION_2c; break;
    case Version::V3: in_.version = SNMP_VERSION_3; break;
  }
  community_ = s.community;
  in_.community = reinterpret_cast<u_char*>(community_.data());
  in_.community_len = community_.size();
}

// The user, its context and its security level, with the keys the level
// needs.
Status SessionSetup::setUsm(const Settings& s) {
  user_ = s.usm.userName;
  context_ = s.contextName;
  if (s.version != Version::V3) return {};
  if (s.securityModel != SecurityModel::Usm) return Error("SNMPv3 needs the USM security model");
  if (user_.empty()) return Error("SNMPv3 needs a user name");
  in_.securityModel = SNMP_SEC_MODEL_USM;
  in_.securityName = user_.data();
  in_.securityNameLen = user_.size();
  in_.contextName = context_.data();
  in_.contextNameLen = context_.size();
  in_.securityLevel = SNMP_SEC_LEVEL_NOAUTH;
  if (s.msgFlags != MsgFlags::NoAuthNoPriv) {
    if (auto auth = setAuth(s); !auth.ok()) return auth;
  }
  if (s.msgFlags == MsgFlags::AuthPriv) return setPriv(s);
  return {};
}

Status SessionSetup::setAuth(const Settings& s) {
  size_t len = 0;
  const oid* proto = authOid(s.usm.authProtocol, len);
  if (proto == nullptr) return Error("authentication protocol not set or not supported");
  if (s.usm.authPassphrase.empty()) return Error("authentication passphrase missing");
  return addKey(s, SNMP_SEC_LEVEL_AUTHNOPRIV, proto, len, s.usm.authPassphrase,
                "cannot derive the authentication key (passphrases need 8 characters)");
}

Status SessionSetup::setPriv(const Settings& s) {
  size_t len = 0;
  const oid* proto = privOid(s.usm.privProtocol, len);
  if (proto == nullptr) {
    if (s.usm.privProtocol == PrivProtocol::None)
      return Error("privacy protocol not set or not supported");
    // Never fall back to sending in clear what was meant to be secret.
    return Error(std::string("privacy protocol ") + privName(s.usm.privProtocol) +
                 " is not supported by this build of the SNMP library");
  }
  if (s.usm.privPassphrase.empty()) return Error("privacy passphrase missing");
  return addKey(s, SNMP_SEC_LEVEL_AUTHPRIV, proto, len, s.usm.privPassphrase,
                "cannot derive the privacy key (passphrases need 8 characters)");
}

// Raises the session to `level` (authentication, or privacy too) with what
// that level adds: a copy of the protocol's identifier, and the key derived
// from the passphrase. The privacy key too is derived with the
// authentication hash (RFC 3414).
Status SessionSetup::addKey(const Settings& s, int level, const oid* proto, size_t len,
                            const std::string& passphrase, const char* failure) {
  const bool priv = level == SNMP_SEC_LEVEL_AUTHPRIV;
  in_.securityLevel = level;
  (priv ? in_.securityPrivProto : in_.securityAuthProto) = lib().snmp_duplicate_objid(proto, len);
  (priv ? in_.securityPrivProtoLen : in_.securityAuthProtoLen) = len;
  size_t& keyLen = priv ? in_.securityPrivKeyLen : in_.securityAuthKeyLen;
  keyLen = priv ? USM_PRIV_KU_LEN : USM_AUTH_KU_LEN;
  std::lock_guard lock(libraryLock());
  if (!passphraseKey(s.usm.authProtocol, in_.securityAuthProto, in_.securityAuthProtoLen,
                     passphrase, priv ? in_.securityPrivKey : in_.securityAuthKey, &keyLen))
    return Error(failure);
  return {};
}

// Opens the session, its answers reaching `pending` through the callback
// (see Session::exchange). `engine` is the one the agent answered our
// discovery with, empty when it did not.
Result<void*> SessionSetup::open(const Settings& s, const std::string& engine, Pending& pending) {
  in_.callback = onMessage;
  in_.callback_magic = &pending;
  std::lock_guard lock(libraryLock());
  // The library keeps the keys of every USM user it has met, by engine and
  // name, made when a session first meets them, and would reuse them for a
  // later session of the same name even when its passphrases or protocols
  // changed. When they did, the user is forgotten, and this session makes
  // it anew from its settings. Only then: the sessions of other scrapes
  // use the same user meanwhile. The engine is known when the agent
  // answered our discovery; otherwise the name stands for every engine.
  std::string key, fingerprint;
  if (s.version == Version::V3) {
    auto& made = usmUsersMade();
    if (made.size() >= kKnownUsers) made.clear();
    key = engine + '\0' + user_;
    fingerprint = usmFingerprint(s);
    const auto known = made.find(key);
    if (known != made.end() && known->second != fingerprint) forgetUsmUser(engine, user_);
  }
  void* handle = lib().snmp_sess_open(&in_);
  if (handle == nullptr) return Error(sessionErrorText(&in_));
  if (!key.empty()) usmUsersMade()[key] = fingerprint;
  return handle;
}

// The open session's socket, its peer pinned first (see pinPeer); -1 when
// the library names none.
int sessionSocket(void* handle) {
  std::lock_guard lock(libraryLock());
  pinPeer(handle);
  const netsnmp_transport* t = lib().snmp_sess_transport(handle);
  return t != nullptr ? t->sock : -1;
}

}  // namespace

// The library's loading and one-time set-up (slow in a sanitized build) are
// done here, before a caller starts the clock of a deadline; a failure shows
// at connect().
SnmpClient::SnmpClient() { (void)netSnmpApi(); }
SnmpClient::~SnmpClient() { close(); }

Status SnmpClient::connect() {
  close();
  if (auto api = netSnmpApi(); !api.ok()) return api.error();
  Settings s = settings;
  if (s.cancel.stop_requested()) return Error(kCanceled);

  SessionSetup setup;
  if (auto st = setup.setPeer(s); !st.ok()) return st;
  if (auto st = setup.setTiming(s); !st.ok()) return st;
  setup.setVersion(s);
  if (auto st = setup.setUsm(s); !st.ok()) return st;

  std::string engine;
  if (s.version == Version::V3) {
    auto answers = agentAnswers(s, s.timeout);
    if (!answers.ok()) return answers.error();
    engine = std::move(*answers);
  }

  if (!engine.empty()) setup.setEngine(engine);
  auto session = std::make_unique<Session>();
  auto handle = setup.open(s, engine, session->pending);
  if (!handle) return handle.error();
  const int fd = sessionSocket(*handle);
  session->handle = *handle;
  session->fd = fd;
  session->s = std::move(s);
  session_ = std::move(session);
  if (fd < 0 || fd >= FD_SETSIZE) {
    // The library reads only from a socket given in an fd_set.
    close();
    return Error("the SNMP socket's number does not fit an fd_set");
  }
  return {};
}

void SnmpClient::close() {
  if (!session_) return;
  {
    std::lock_guard lock(libraryLock());
    lib().snmp_sess_close(session_->handle);
  }
  session_.reset();
}

Result<Response> SnmpClient::get(const std::vector<std::string>& oids) {
  if (!session_) return Error("not connected");
  if (oids.size() > kMaxOidsPerGet)
    return Error("oid count (" + std::to_string(oids.size()) + ") is greater than MaxOids (" +
                 std::to_string(kMaxOidsPerGet) + ")");
  netsnmp_pdu* pdu = lib().snmp_pdu_create(SNMP_MSG_GET);
  for (const std::string& text : oids) {
    auto arcs = toArcs(text);
    if (!arcs.ok()) {
      lib().snmp_free_pdu(pdu);
      return arcs.error();
    }
    lib().snmp_add_null_var(pdu, arcs->data(), arcs->size());
  }
  auto answer = session_->request(pdu);
  if (!answer.ok()) return answer.error();
  Response r;
  r.errorStatus = (*answer)->errstat;
  r.errorIndex = (*answer)->errindex;
  for (const netsnmp_variable_list* v = (*answer)->variables; v; v = v->next_variable)
    r.bindings.push_back(decode(v).binding);
  lib().snmp_free_pdu(*answer);
  return r;
}

Result<std::vector<Binding>> SnmpClient::walk(const std::string& root) {
  return walkWith(root, false);
}

Result<std::vector<Binding>> SnmpClient::bulkWalk(const std::string& root) {
  return walkWith(root, true);
}

Result<std::vector<Binding>> SnmpClient::walkWith(const std::string& root, bool bulk) {
  if (!session_) return Error("not connected");
  auto rootArcs = toArcs(root);
  if (!rootArcs.ok()) return rootArcs.error();
  const std::string rootText = dotted(rootArcs->data(), rootArcs->size());

  std::vector<Binding> out;
  size_t bytes = 0;
  const Settings& limits = session_->s;
  Arcs last = *rootArcs;  // the name each answer must go beyond
  for (bool first = true;; first = false) {
    netsnmp_pdu* pdu = lib().snmp_pdu_create(bulk ? SNMP_MSG_GETBULK : SNMP_MSG_GETNEXT);
    if (bulk) {
      pdu->non_repeaters = 0;
      const std::uint32_t n = session_->s.maxRepetitions;
      pdu->max_repetitions = static_cast<long>(n == 0 ? kDefaultMaxRepetitions : n);
    }
    lib().snmp_add_null_var(pdu, last.data(), last.size());
    auto answer = session_->request(pdu);
    if (!answer.ok()) return answer.error();
    netsnmp_pdu* a = *answer;
    bool done = a->errstat != SNMP_ERR_NOERROR || a->variables == nullptr;
    bool rootIsLeaf = false;
    std::string failure;
    size_t i = 0;
    for (const netsnmp_variable_list* v = a->variables; v && !done; v = v->next_variable, ++i) {
      if (isException(v->type)) {
        done = true;
      } else if (!inSubtree(*rootArcs, v->name, v->name_length)) {
        // A walk of a leaf: the first name after it is already elsewhere.
        rootIsLeaf = first && i == 0;
        done = true;
      } else if (lib().snmp_oid_compare(v->name, v->name_length, last.data(), last.size()) <= 0) {
        failure = "OID not increasing: " + dotted(v->name, v->name_length);
        done = true;
      } else if (out.size() >= limits.maxWalkBindings) {
        failure = "walk of " + rootText + " passed its limit of " +
                  std::to_string(limits.maxWalkBindings) + " bindings";
        done = true;
      } else {
        Decoded d = decode(v);
        bytes += bindingBytes(d.binding);
        if (bytes > limits.maxWalkBytes) {
          failure = "walk of " + rootText + " passed its limit of " +
                    std::to_string(limits.maxWalkBytes) + " bytes";
          done = true;
        } else {
          last = std::move(d.arcs);
          out.push_back(std::move(d.binding));
        }
      }
    }
    lib().snmp_free_pdu(a);
    if (!failure.empty()) return Error(failure);
    if (rootIsLeaf) {
      auto leaf = get({rootText});
      if (!leaf.ok()) return leaf.error();
      if (leaf->errorStatus == SNMP_ERR_NOERROR) {
        for (Binding& b : leaf->bindings)
          if (!isException(static_cast<u_char>(b.type)) && b.type != Asn1Type::Null)
            out.push_back(std::move(b));
      }
    }
    if (done) return out;
  }
}

}  // namespace platform::snmp
