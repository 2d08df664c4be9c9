#include "metrics/snmp.h"

#include <algorithm>
#include <charconv>

#include "metrics/snmp_registry.h"
#include "platform/clock.h"
#include "platform/duration_text.h"

namespace metrics {
namespace {

namespace snmp = platform::snmp;

std::vector<double> makeBuckets() {
  std::vector<double> b;
  for (int k = 0; k < 15; ++k) b.push_back(0.0001 * static_cast<double>(1 << k));
  return b;
}

// Made at start-up, before any scrape can run, so a scrape never pays for
// the registry's lookup.
Histogram& snmpDuration = Registry::process().histogram(
    "snmp", "packet_duration_seconds", "A histogram of latencies for SNMP packets.", snmpBuckets());
Counter& snmpPackets = Registry::process().counter(
    "snmp", "packets_total", "Number of SNMP packet sent, including retries.");
Counter& snmpRetries =
    Registry::process().counter("snmp", "packet_retries_total", "Number of SNMP packet retries.");

// "host:port" or "[address]:port"; false when the text has no single colon
// outside brackets to split at.
bool splitTarget(const std::string& target, std::string& host, std::string& port) {
  if (!target.empty() && target.front() == '[') {
    const size_t close = target.find(']');
    if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':')
      return false;
    host = target.substr(1, close - 1);
    port = target.substr(close + 2);
    return true;
  }
  const size_t colon = target.find(':');
  if (colon == std::string::npos || target.find(':', colon + 1) != std::string::npos) return false;
  host = target.substr(0, colon);
  port = target.substr(colon + 1);
  return true;
}

platform::Result<std::uint16_t> parsePort(const std::string& text) {
  int value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size())
    return platform::Error("parsing \"" + text + "\": invalid syntax");
  if (ec == std::errc::result_out_of_range || value < 0 || value > 65535)
    return platform::Error("parsing \"" + text + "\": value out of range");
  return static_cast<std::uint16_t>(value);
}

constexpr std::chrono::milliseconds kRequestWork{100};

bool isDropped(snmp::Asn1Type t) {
  return t == snmp::Asn1Type::NoSuchObject || t == snmp::Asn1Type::NoSuchInstance;
}

// The error of a failed step ("connecting", "getting", "walking"), told apart
// by its cause: the caller's cancellation, the scrape's deadline, or the
// target's own failure.
platform::Error stepError(const platform::Error& e, const char* step, const std::string& host,
                          const std::string& shownTarget, std::chrono::nanoseconds budget) {
  if (snmp::isCanceled(e))
    return platform::Error(std::string("scrape canceled (possible timeout) ") + step + " target " +
                           host);
  if (snmp::isDeadlinePassed(e))
    return platform::Error("scrape deadline (" + platform::durationText(budget) + ") passed " +
                           step + " target " + host);
  return platform::Error(std::string("error ") + step + " target " + shownTarget + ": " +
                         e.message);
}

}  // namespace

const std::vector<double>& snmpBuckets() {
  static const std::vector<double> buckets = makeBuckets();
  return buckets;
}

void ConfigureSNMP(const WalkParams& c, snmp::Settings& client) {
  switch (c.Version) {
    case 1: client.version = snmp::Version::V1; break;
    case 2: client.version = snmp::Version::V2c; break;
    case 3: client.version = snmp::Version::V3; break;
    default: client.version = snmp::Version::V1; break;
  }
  client.community = c.Auth.Community.value;
  client.contextName = c.Auth.ContextName;
  client.securityModel = snmp::SecurityModel::Usm;

  snmp::UsmParams usm;
  usm.userName = c.Auth.Username;
  bool auth = false, priv = false;
  if (c.Auth.SecurityLevel == "authPriv") {
    client.msgFlags = snmp::MsgFlags::AuthPriv;
    auth = priv = true;
  } else if (c.Auth.SecurityLevel == "authNoPriv") {
    client.msgFlags = snmp::MsgFlags::AuthNoPriv;
    auth = true;
  } else {
    client.msgFlags = snmp::MsgFlags::NoAuthNoPriv;
  }
  if (auth) {
    usm.authPassphrase = c.Auth.Password.value;
    const std::string& p = c.Auth.AuthProtocol;
    if (p == "MD5")
      usm.authProtocol = snmp::AuthProtocol::MD5;
    else if (p == "SHA")
      usm.authProtocol = snmp::AuthProtocol::SHA;
    else if (p == "SHA224")
      usm.authProtocol = snmp::AuthProtocol::SHA224;
    else if (p == "SHA256")
      usm.authProtocol = snmp::AuthProtocol::SHA256;
    else if (p == "SHA384")
      usm.authProtocol = snmp::AuthProtocol::SHA384;
    else if (p == "SHA512")
      usm.authProtocol = snmp::AuthProtocol::SHA512;
  }
  if (priv) {
    usm.privPassphrase = c.Auth.PrivPassword.value;
    const std::string& p = c.Auth.PrivProtocol;
    if (p == "DES")
      usm.privProtocol = snmp::PrivProtocol::DES;
    else if (p == "AES")
      usm.privProtocol = snmp::PrivProtocol::AES;
    else if (p == "AES192")
      usm.privProtocol = snmp::PrivProtocol::AES192;
    else if (p == "AES256")
      usm.privProtocol = snmp::PrivProtocol::AES256;
    else if (p == "AES192C")
      usm.privProtocol = snmp::PrivProtocol::AES192C;
    else if (p == "AES256C")
      usm.privProtocol = snmp::PrivProtocol::AES256C;
  }
  client.usm = std::move(usm);
}

std::chrono::nanoseconds scrapeBudget(const Module& config, const ScrapeLimits& limits) {
  const WalkParams& params = config.WalkParams;
  // In double seconds: a walk's share is large enough to overflow nanoseconds.
  using Seconds = std::chrono::duration<double>;
  const Seconds timeout = params.Timeout > std::chrono::nanoseconds::zero()
                              ? Seconds(params.Timeout)
                              : Seconds(snmp::kDefaultTimeout);
  // Beside its waits, a request needs a little time for the work around
  // them; without it, the sum would end the last wait a hair early and the
  // deadline would take the place of the target's own time-out.
  const Seconds perRequest = timeout * (std::max(0, params.Retries) + 1) + kRequestWork;
  size_t perGet = params.MaxRepetitions;
  if (perGet == 0 || params.Version == 1) perGet = 1;
  const double gets = static_cast<double>((config.Get.size() + perGet - 1) / perGet);
  // An agent may answer a GETBULK with one binding at a time.
  const double walks =
      static_cast<double>(config.Walk.size()) * (static_cast<double>(limits.maxWalkBindings) + 2.0);
  // Connecting counts as one: SNMPv3 derives its keys and asks the engine ID.
  const Seconds budget = perRequest * (1.0 + gets + walks);
  if (limits.within > std::chrono::nanoseconds::zero() && Seconds(limits.within) < budget)
    return limits.within;
  // Beyond a year is no bound anyone waits for; it also keeps the cast sane.
  const Seconds year = std::chrono::hours(24 * 365);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(budget, year));
}

namespace {

// The client's limits for one scrape, which ends by its deadline: `budget`
// from the run's start (or from now, for a scrape on its own).
void setLimits(snmp::Settings& s, std::stop_token ctx, const WalkParams& params,
               const ScrapeLimits& limits, std::chrono::nanoseconds budget) {
  s.cancel = std::move(ctx);
  s.maxRepetitions = params.MaxRepetitions;
  s.retries = params.Retries;
  s.timeout = params.Timeout;
  s.deadline =
      (limits.from == platform::SteadyTime{} ? platform::systemClock().now() : limits.from) +
      budget;
  s.maxWalkBindings = limits.maxWalkBindings;
  s.maxWalkBytes = limits.maxWalkBytes;
}

// Counts every request packet, retry and answer's wait, both into the
// process's instruments and into the scrape's own counts (its snmp_scrape
// point). `lastSent` must live as long as the client.
void countPackets(snmp::Settings& s, ScrapeResults& results, platform::SteadyTime& lastSent) {
  // The requests wait on real sockets: their times are the real clock's.
  const platform::Clock& clock = platform::systemClock();
  s.hooks.onSend = [&results, &lastSent, &clock] {
    lastSent = clock.now();
    snmpPackets.add();
    ++results.packets;
  };
  s.hooks.onRecv = [&lastSent, &clock] {
    snmpDuration.observe(std::chrono::duration<double>(clock.now() - lastSent).count());
  };
  s.hooks.onRetry = [&results] {
    snmpRetries.add();
    ++results.retries;
  };
}

// "host:port", or a host alone on the standard port.
platform::Status setPeer(snmp::Settings& s, const std::string& target) {
  std::string host, portText;
  if (!splitTarget(target, host, portText)) {
    s.host = target;
    s.port = snmp::kDefaultPort;
    return {};
  }
  auto port = parsePort(portText);
  if (!port.ok()) {
    return platform::Error("error converting port number to int for target " + target + ": " +
                           port.error().message);
  }
  s.host = host;
  s.port = *port;
  return {};
}

// The values of config.Get, asked for in batches of max_repetitions, into
// `pdus`. Version 1 answers a whole request with noSuchName when one OID is
// missing, so it asks for one at a time and skips only that one.
platform::Status getValues(snmp::SnmpClient& client, const Module& config,
                           std::chrono::nanoseconds budget, std::vector<snmp::Binding>& pdus) {
  const WalkParams& params = config.WalkParams;
  const std::string& host = client.settings.host;
  size_t n = params.MaxRepetitions;
  if (n == 0 || params.Version == 1) n = 1;
  const std::vector<std::string>& oids = config.Get;
  for (size_t at = 0; at < oids.size();) {
    const size_t count = std::min(n, oids.size() - at);
    const std::vector<std::string> batch(oids.begin() + at, oids.begin() + at + count);
    auto answer = client.get(batch);
    if (!answer.ok()) return stepError(answer.error(), "getting", host, host, budget);
    if (answer->errorStatus == 2 && params.Version == 1) {
      at += count;
      continue;
    }
    if (answer->errorStatus != 0) {
      return platform::Error("error reported by target " + host + ": Error Status " +
                             std::to_string(answer->errorStatus));
    }
    for (snmp::Binding& b : answer->bindings)
      if (!isDropped(b.type)) pdus.push_back(std::move(b));
    at += count;
  }
  return {};
}

// Every subtree of config.Walk, in order, into `pdus`.
platform::Status walkSubtrees(snmp::SnmpClient& client, const Module& config,
                              std::chrono::nanoseconds budget, std::vector<snmp::Binding>& pdus) {
  const std::string& host = client.settings.host;
  for (const std::string& subtree : config.Walk) {
    auto walked = config.WalkParams.Version == 1 ? client.walk(subtree) : client.bulkWalk(subtree);
    if (!walked.ok()) return stepError(walked.error(), "walking", host, host, budget);
    for (snmp::Binding& b : *walked) pdus.push_back(std::move(b));
  }
  return {};
}

}  // namespace

Scrape ScrapeTarget(std::stop_token ctx, const std::string& target, const Module& config,
                    const ScrapeLimits& limits) {
  const std::chrono::nanoseconds budget = scrapeBudget(config, limits);
  Scrape out;
  platform::SteadyTime lastSent{};
  snmp::SnmpClient client;
  snmp::Settings& s = client.settings;
  setLimits(s, std::move(ctx), config.WalkParams, limits, budget);
  countPackets(s, out.results, lastSent);
  if (auto st = setPeer(s, target); !st.ok()) {
    out.err = std::move(st);
    return out;
  }
  ConfigureSNMP(config.WalkParams, s);

  if (auto st = client.connect(); !st.ok()) {
    out.err = stepError(st.error(), "connecting to", s.host, target, budget);
    return out;
  }
  if (auto st = getValues(client, config, budget, out.results.pdus); !st.ok()) {
    out.err = std::move(st);
    return out;
  }
  out.err = walkSubtrees(client, config, budget, out.results.pdus);
  return out;
}

}  // namespace metrics
