#pragma once
// A UDP socket on 127.0.0.1 that reads SNMPv1/v2c requests and answers what
// the test says, byte for byte: what a real agent would never send (error
// statuses on demand, OIDs that go backwards, huge or broken answers,
// answers with another request id or from another port).
//
// Threads: the handler runs on the responder's own thread; requests() may be
// read from the test's thread at any time.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testkit {

using Arcs = std::vector<std::uint32_t>;

struct SnmpRequest {
  long version = 0;  // 0 = v1, 1 = v2c
  std::string community;
  std::uint8_t pduType = 0;  // 0xA0 GET, 0xA1 GETNEXT, 0xA5 GETBULK
  long requestId = 0;
  long nonRepeaters = 0;    // GETBULK only
  long maxRepetitions = 0;  // GETBULK only
  std::vector<Arcs> oids;
};

struct SnmpVarBind {
  Arcs oid;
  std::uint8_t tag = 0x05;
  std::string content;  // the value's encoded content octets
};

// BER pieces for building answers.
std::string berInteger(long v);  // a whole INTEGER TLV
std::string berTlv(std::uint8_t tag, const std::string& content);
std::string berOidContent(const Arcs& arcs);
SnmpVarBind intBind(const Arcs& oid, long v);
SnmpVarBind stringBind(const Arcs& oid, const std::string& s);
// A GetResponse message to `req` (its version, community and request id).
std::string snmpResponse(const SnmpRequest& req, long errorStatus, long errorIndex,
                         const std::vector<SnmpVarBind>& binds);

class SnmpResponder {
 public:
  // Datagrams to send back for one request, in order (none: stay silent).
  using Handler = std::function<std::vector<std::string>(const SnmpRequest&)>;

  explicit SnmpResponder(Handler handler);
  ~SnmpResponder();
  SnmpResponder(const SnmpResponder&) = delete;
  SnmpResponder& operator=(const SnmpResponder&) = delete;

  std::uint16_t port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<SnmpRequest> requests() const;

  // When set, answers leave from a second socket (another port).
  void answerFromOtherPort(bool on) { otherPort_ = on; }

 private:
  void serve();

  Handler handler_;
  int fd_ = -1, otherFd_ = -1, wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> otherPort_{false};
  mutable std::mutex mutex_;
  std::vector<SnmpRequest> requests_;
  std::thread thread_;
};

}  // namespace testkit
