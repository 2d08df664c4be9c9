#pragma once
// SNMP scraping: one scrape of one agent (GETs of single OIDs, then walks of
// subtrees) with version 1, 2c or 3, and the settings that describe it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/snmp/snmp_client.h"

namespace metrics {

// A community or passphrase. It has no text form on purpose: nothing that
// logs or prints a settings record can show it by accident.
struct Secret {
  std::string value;
  friend bool operator==(const Secret&, const Secret&) = default;
};

struct Auth {
  Secret Community;
  std::string SecurityLevel;  // "noAuthNoPriv", "authNoPriv", "authPriv"
  std::string Username;
  Secret Password;
  std::string AuthProtocol;  // "MD5", "SHA", "SHA224", "SHA256", "SHA384", "SHA512"
  std::string PrivProtocol;  // "DES", "AES", "AES192", "AES256", "AES192C", "AES256C"
  Secret PrivPassword;
  std::string ContextName;
  friend bool operator==(const Auth&, const Auth&) = default;
};

struct WalkParams {
  int Version = 2;  // 1, 2 (2c) or 3
  std::uint32_t MaxRepetitions = 25;
  int Retries = 3;
  std::chrono::nanoseconds Timeout = std::chrono::seconds(5);
  struct Auth Auth;
  friend bool operator==(const WalkParams&, const WalkParams&) = default;
};

struct Module {
  std::vector<std::string> Walk;  // subtrees, dotted
  std::vector<std::string> Get;   // single OIDs, dotted
  struct WalkParams WalkParams;
  friend bool operator==(const Module&, const Module&) = default;
};

struct ScrapeResults {
  std::vector<platform::snmp::Binding> pdus;
  std::uint64_t packets = 0;  // request packets sent, retries included
  std::uint64_t retries = 0;
};

// What a scrape gathered, and why it stopped early when it did.
struct Scrape {
  ScrapeResults results;
  platform::Status err;
};

// Sets the client's version, community, context name, security model, the
// message flags and the USM parameters from `c`. Level and protocol names
// are compared exactly; an unknown one leaves its setting unset.
void ConfigureSNMP(const WalkParams& c, platform::snmp::Settings& client);

// How far one scrape may go. Every scrape has a deadline: the sum of what
// its requests may take (Timeout x (Retries + 1) and 100 ms of work each;
// connecting counts as one, and a walk as many as its limit has bindings,
// plus the one that ends it and the GET of a leaf), and at most `within`
// when that is set. The metrics routine passes its interval, so a scrape
// never runs into the next run.
struct ScrapeLimits {
  std::chrono::nanoseconds within{0};  // zero: no cap beyond the requests' sum
  // Where the deadline counts from; unset: the scrape's own start. A run of
  // many targets counts them all from its start, so that one queued behind
  // others still ends with the run.
  std::chrono::steady_clock::time_point from{};
  size_t maxWalkBindings = platform::snmp::kDefaultMaxWalkBindings;
  size_t maxWalkBytes = platform::snmp::kDefaultMaxWalkBytes;
};

// The deadline's length for a scrape of `config` under `limits`.
std::chrono::nanoseconds scrapeBudget(const Module& config, const ScrapeLimits& limits);

// One scrape of `target` ("host:port" or "[v6 address]:port"; a target that
// does not split that way is taken whole as the host, on port 161). Runs on
// the calling thread; `ctx` is checked before each packet. Past its deadline
// the scrape stops with "scrape deadline (<length>) passed <step> target
// <host>".
Scrape ScrapeTarget(std::stop_token ctx, const std::string& target, const Module& config,
                    const ScrapeLimits& limits = {});

// A target and module the "snmp" collection module scrapes.
struct SnmpTarget {
  std::string target;  // as written in snmp.yml
  std::shared_ptr<const Module> mod;
};
using SnmpTargets = std::vector<SnmpTarget>;

// Histogram bounds in seconds: 0.0001 * 2^k for k = 0..14.
const std::vector<double>& snmpBuckets();

}  // namespace metrics
